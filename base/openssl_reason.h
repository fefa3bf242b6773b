// The reason OpenSSL gives for the failure of the call just made on this thread, for messages.
// Thread-safe: OpenSSL keeps its errors per thread.
#pragma once

#include <string>

namespace base {

// The reason of the last error on this thread's OpenSSL error queue, or "no reason given"; the
// queue is emptied, so that an old error is never given as the reason of a later failure.
std::string OpenSslReason();

}  // namespace base
