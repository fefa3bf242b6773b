// What the two sides of a SCRAM-SHA-256 exchange share over GNU SASL: the mechanism names, a
// context of their own, and one step of a session. client.h runs the client side, server.h the
// server side, each in its own context so that neither side's property callback is ever asked on
// behalf of the other.
#pragma once

#include <gsasl.h>

#include <optional>
#include <string>
#include <string_view>

namespace scram {

inline constexpr const char* kScramMechanism = "SCRAM-SHA-256";
inline constexpr const char* kBoundScramMechanism = "SCRAM-SHA-256-PLUS";  // over TLS

// A new GNU SASL context whose property callback, when given, is callback. Throws
// std::runtime_error when GNU SASL cannot start. A context lives as long as the process and may be shared by threads, each
// session being used by one thread at a time.
Gsasl* NewSaslContext(Gsasl_callback_function callback);

// One step of session: its output when GNU SASL returns expected, else std::nullopt.
std::optional<std::string> SaslStep(Gsasl_session* session, std::string_view input, int expected);

}  // namespace scram
