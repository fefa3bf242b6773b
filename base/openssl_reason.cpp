/*
 * The text is looked up before the queue is emptied; an error without one gives the fallback.
 */
#include "base/openssl_reason.h"

#include <openssl/err.h>

namespace base {

std::string OpenSslReason() {
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "no reason given";
}

}  // namespace base
