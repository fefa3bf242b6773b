// The rule for a private key file, the same for dictserver's key and the engine's client key:
// it must be for its owner's eyes only. As the widest practice has it, a key owned by root may
// also be readable by its group (such as Debian's ssl-cert); no key may be readable by others.
#pragma once

#include <optional>
#include <string>

namespace ace {

// What is wrong with the key file that setting (such as "[TLS] Key") names: it cannot be
// examined, or others can read it; the text names the file, its mode and the chmod that fixes
// it. std::nullopt when the file is private.
std::optional<std::string> PrivateKeyFileProblem(const std::string& setting,
                                                 const std::string& file);

}  // namespace ace
