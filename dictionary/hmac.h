// HMAC-SHA-256 through an implementation fetched from OpenSSL once per process: OpenSSL 3's
// one-shot HMAC() looks the algorithm up again on every call, which costs more than the HMAC of
// a short message itself. Thread-safe.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace dictionary {

using HmacSha256Digest = std::array<unsigned char, 32>;

// The HMAC-SHA-256 under key of the parts, one after the other; std::nullopt when OpenSSL fails.
std::optional<HmacSha256Digest> HmacSha256(std::string_view key,
                                           std::initializer_list<std::string_view> parts);

}  // namespace dictionary
