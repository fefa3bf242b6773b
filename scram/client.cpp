/*
 * Runs the client's side of one SCRAM login as three steps on a GNU SASL session: First, Answer,
 * then Verify, in that order. Answer checks the server's challenge before GNU SASL sees it; during
 * that step GNU SASL calls ClientCallback for the salted password, which comes from the shared
 * cache or is computed. Verify puts it into the cache once the server has proved itself. The
 * session's properties carry the user, password, salt and iteration count between these steps.
 */
#include "scram/client.h"

#include <gsasl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/secret.h"
#include "scram/salted_password_cache.h"
#include "scram/sasl_session.h"

namespace scram {
namespace {

// bytes in lower-case hex, as GNU SASL takes a salted password.
base::Secret Hex(const base::Secret& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  base::Secret hex(2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The high half of each byte comes first, so 0xa5 becomes "a5".
    hex.data()[2 * i] = kDigits[bytes.bytes()[i] >> 4];
    hex.data()[2 * i + 1] = kDigits[bytes.bytes()[i] & 15];
  }
  return hex;
}

// The salted password in hex; std::nullopt leaves the work to GNU SASL.
std::optional<base::Secret> ComputeSaltedPassword(const char* password, const char* salt_base64,
                                                  unsigned iterations) {
  char* salt_raw = nullptr;
  size_t salt_size = 0;
  if (gsasl_base64_from(salt_base64, std::strlen(salt_base64), &salt_raw, &salt_size) != GSASL_OK) {
    return std::nullopt;
  }
  // GNU SASL allocated the decoded salt, so its own gsasl_free must release it, on every return
  // below.
  const std::unique_ptr<char, decltype(&gsasl_free)> salt(salt_raw, &gsasl_free);
  // The decoded salt may contain NUL bytes, so its size goes with it.
  std::optional<base::Secret> salted =
      SaltedPassword(password, std::string_view(salt.get(), salt_size), iterations);
  if (!salted) return std::nullopt;
  return Hex(*salted);
}

std::optional<unsigned> ParseIterations(const char* text) {
  unsigned value = 0;
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  // The whole text must be a positive decimal number that fits: "4096x", "+4096", "0" and an
  // overflowing value are all refused.
  if (ec != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

// GNU SASL asks the client for the salted password once the server-first message has given salt
// and iteration count; the user and password are already properties of the session.
int ClientCallback(Gsasl*, Gsasl_session* session, Gsasl_property property) {
  if (property != GSASL_SCRAM_SALTED_PASSWORD) return GSASL_NO_CALLBACK;
  // The fast getter reads only what is already set and never invokes the callback, so it cannot
  // recurse into this function.
  const char* password = gsasl_property_fast(session, GSASL_PASSWORD);
  const char* salt = gsasl_property_fast(session, GSASL_SCRAM_SALT);
  const char* iterations_text = gsasl_property_fast(session, GSASL_SCRAM_ITER);
  std::optional<unsigned> iterations = ParseIterations(iterations_text);
  if (password == nullptr || salt == nullptr || !iterations) return GSASL_NO_CALLBACK;

  SaltedPasswordCache& cache = SaltedPasswordCache::Instance();
  // The key takes the iteration count as text, just as Verify does; both must build it from the
  // same four properties or a kept password would not be found.
  const SaltedPasswordCache::Key key =
      cache.KeyOf(gsasl_property_fast(session, GSASL_AUTHID), password, salt, iterations_text);
  std::optional<base::Secret> salted = cache.Find(key);
  // A newly computed value is not cached here, because the server has not proved anything yet.
  if (!salted) salted = ComputeSaltedPassword(password, salt, *iterations);
  if (!salted) return GSASL_NO_CALLBACK;
  return gsasl_property_set(session, GSASL_SCRAM_SALTED_PASSWORD, salted->c_str());
}

// The client's own context, whose callback is the salted-password cache.
Gsasl* Context() {
  // Created once, on first use, even when several threads arrive together, and kept until the
  // process ends.
  static Gsasl* const context = NewSaslContext(ClientCallback);
  return context;
}

// The value of the attribute named name ("i", "r") in a SCRAM message, if it has one.
std::optional<std::string_view> AttributeOf(std::string_view message, char name) {
  // In "n,,n=bob,r=abc" the pieces are "n", "", "n=bob" and "r=abc", so 'r' gives "abc". The first
  // match wins, and the result points into message.
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = std::min(message.find(',', start), message.size());
    std::string_view attribute = message.substr(start, end - start);
    if (attribute.size() >= 2 && attribute[0] == name && attribute[1] == '=') {
      return attribute.substr(2);
    }
    // After the last piece this passes message.size() and ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Client::Client(std::string_view user, std::string_view password,
               const std::optional<std::string>& binding) {
  const char* mechanism = binding ? kBoundScramMechanism : kScramMechanism;
  if (gsasl_client_start(Context(), mechanism, &session_) != GSASL_OK) {
    throw std::runtime_error(std::string("GNU SASL cannot start a ") + mechanism + " client");
  }
  gsasl_property_set(session_, GSASL_AUTHID, std::string(user).c_str());
  // The session keeps its own copy of each property, so these temporaries may go at the end of the
  // statement.
  gsasl_property_set(session_, GSASL_PASSWORD, base::Secret(password).c_str());
  if (binding) {
    // GNU SASL takes channel binding data in base64.
    gsasl_property_set(session_, GSASL_CB_TLS_EXPORTER, Base64Encode(*binding).c_str());
  }
}

Client::~Client() { gsasl_finish(session_); }

std::optional<std::string> Client::First() {
  std::optional<std::string> first = SaslStep(session_, {}, GSASL_NEEDS_MORE);
  // Kept so that Answer can recognise the client's own nonce at the start of the server's.
  if (first) nonce_ = std::string(AttributeOf(*first, 'r').value_or(""));
  return first;
}

std::optional<std::string> Client::Answer(std::string_view server_first, std::string* why) {
  std::optional<std::string_view> nonce = AttributeOf(server_first, 'r');
  std::optional<std::string_view> iterations_text = AttributeOf(server_first, 'i');
  // The copy supplies the terminating NUL that ParseIterations relies on; a view into the message
  // has none.
  std::optional<unsigned> iterations =
      iterations_text ? ParseIterations(std::string(*iterations_text).c_str()) : std::nullopt;
  if (!nonce || !iterations) {
    *why = "a malformed login challenge";
    return std::nullopt;
  }
  // The server must add to the nonce: for "abc", "abcXYZ" passes, while "abc" alone and "abXYZ" do
  // not.
  if (nonce->size() <= nonce_.size() || nonce->substr(0, nonce_.size()) != nonce_) {
    *why = "a login challenge whose nonce does not extend the engine's";
    return std::nullopt;
  }
  // This has to come before SaslStep, which sets off the key derivation with the count the server
  // chose.
  if (*iterations < kMinClientIterations || *iterations > kMaxClientIterations) {
    *why = "a login challenge of " + std::to_string(*iterations) +
           " iterations, where this engine takes " + std::to_string(kMinClientIterations) + " to " +
           std::to_string(kMaxClientIterations);
    return std::nullopt;
  }
  std::optional<std::string> answer = SaslStep(session_, server_first, GSASL_NEEDS_MORE);
  if (!answer) *why = "a malformed login challenge";
  return answer;
}

bool Client::Verify(std::string_view server_final) {
  // Nothing is cached unless this step succeeds, so a mistyped password does not stay in the
  // cache.
  if (!SaslStep(session_, server_final, GSASL_OK)) return false;
  const char* salted = gsasl_property_fast(session_, GSASL_SCRAM_SALTED_PASSWORD);
  // The login is verified even when the session holds no salted password; there is just nothing to
  // keep.
  if (salted == nullptr) return true;
  SaltedPasswordCache& cache = SaltedPasswordCache::Instance();
  cache.Remember(cache.KeyOf(gsasl_property_fast(session_, GSASL_AUTHID),
                             gsasl_property_fast(session_, GSASL_PASSWORD),
                             gsasl_property_fast(session_, GSASL_SCRAM_SALT),
                             gsasl_property_fast(session_, GSASL_SCRAM_ITER)),
                 salted);
  return true;
}

}  // namespace scram
