/*
 * Creates GNU SASL contexts and runs single session steps, turning the library's result codes into
 * an exception or an empty optional.
 */
#include "scram/sasl_session.h"

#include <memory>
#include <stdexcept>

namespace scram {

Gsasl* NewSaslContext(Gsasl_callback_function callback) {
  Gsasl* context = nullptr;
  if (gsasl_init(&context) != GSASL_OK) {
    throw std::runtime_error("GNU SASL cannot start; check the libgsasl installation");
  }
  if (callback != nullptr) gsasl_callback_set(context, callback);
  return context;
}

std::optional<std::string> SaslStep(Gsasl_session* session, std::string_view input, int expected) {
  char* output = nullptr;
  size_t output_size = 0;
  int rc = gsasl_step(session, input.data(), input.size(), &output, &output_size);
  // Owned before the result code is checked, so that the output buffer is freed on both returns.
  const std::unique_ptr<char, decltype(&gsasl_free)> owned(output, &gsasl_free);
  if (rc != expected) return std::nullopt;
  return std::string(output ? output : "", output_size);
}

}  // namespace scram
