/*
 * Runs both halves of a SCRAM login as a series of GNU SASL steps, with checks of its own before
 * the library sees a message. The client goes First, Answer, Verify and the server Start, Finish,
 * in that order, since each step continues the state held in the session. During the client's
 * Answer, GNU SASL calls back for the salted password, which comes from a process-wide cache or is
 * computed with OpenSSL; Verify puts it in the cache once the server has proved itself. Client and
 * server sessions share one GNU SASL context.
 */
#include "engine/scram_exchange.h"

#include <gsasl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/connection.h"

namespace ace {
namespace {

// A session is started under one of these two names: the client chooses by whether it was given
// binding data, the server by the flag in the client-first message.
constexpr const char* kMechanism = "SCRAM-SHA-256";
constexpr const char* kBoundMechanism = "SCRAM-SHA-256-PLUS";
constexpr size_t kHashSize = 32;

// Buffers that GNU SASL allocates go back through gsasl_free, so the default deleter of unique_ptr
// would not do.
struct GsaslFree {
  void operator()(char* p) const { gsasl_free(p); }
};
using GsaslString = std::unique_ptr<char, GsaslFree>;

// Two lower-case digits for each byte, high half first: 0x3f gives "3f", so a 32-byte hash becomes
// 64 characters.
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Salted passwords of recent successful logins, in memory only. The key is an HMAC, under a
// random key of this process, of user, password, salt and iteration count, so the table holds
// nothing that would help to guess a password.
class SaltedPasswordCache {
 public:
  using Key = std::array<unsigned char, kHashSize>;

  // The static is built on the first call, and the language makes other threads wait for that. If
  // the constructor throws, it stays unbuilt and the next call tries again.
  static SaltedPasswordCache& Instance() {
    static SaltedPasswordCache cache;
    return cache;
  }

  Key KeyOf(const char* user, const char* password, const char* salt, const char* iterations) {
    std::string message;
    // Each part ends in a zero byte, which no C string can contain, so different logins cannot run
    // together: user "ab" with password "c" gives ab\0c\0, user "a" with password "bc" gives
    // a\0bc\0.
    for (const char* part : {user, password, salt, iterations}) {
      message.append(part ? part : "");
      message.push_back('\0');
    }
    Key key{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &size);
    // The message holds the password in clear, so it is overwritten before its memory is freed.
    OPENSSL_cleanse(message.data(), message.size());
    return key;
  }

  std::optional<std::string> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      // An empty entry has an all-zero key, so used is tested first to keep it from ever counting
      // as a match.
      if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
        // A hit renews the entry's age. The clock is raised before it is stored, so the first use
        // gets 1 and 0 stays the mark of an empty entry.
        entry.used = ++clock_;
        return entry.salted_password;
      }
    }
    return std::nullopt;
  }

  // An entry that already has the key is overwritten, so a key never takes two slots. Otherwise
  // the lowest used value gives way: empty entries, at 0, go first, and in a full table holding 9,
  // 4, 7 and higher values the entry at 4 is replaced.
  void Remember(const Key& key, const std::string& salted_password) {
    std::lock_guard lock(mutex_);
    Entry* slot = &entries_[0];
    for (Entry& entry : entries_) {
      if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
        slot = &entry;
        break;
      }
      if (entry.used < slot->used) slot = &entry;
    }
    // The old password is wiped before the assignment, which may free or only partly overwrite its
    // buffer.
    OPENSSL_cleanse(slot->salted_password.data(), slot->salted_password.size());
    slot->key = key;
    slot->salted_password = salted_password;
    slot->used = ++clock_;
  }

 private:
  struct Entry {
    Key key{};
    std::string salted_password;  // hex, as GNU SASL takes it
    unsigned long used = 0;       // 0: empty; otherwise the clock of the last use
  };

  SaltedPasswordCache() {
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
      throw Error(AE_INTERNAL_ERROR, "no random numbers for the login cache");
    }
  }

  // Guards entries_ and clock_. secret_ is written only in the constructor and read afterwards,
  // which is why KeyOf takes no lock.
  std::mutex mutex_;
  std::array<unsigned char, kHashSize> secret_{};
  std::array<Entry, 8> entries_;
  unsigned long clock_ = 0;
};

// The salted password (PBKDF2 of the prepared password) in hex, computed with OpenSSL, which is
// several times faster than GNU SASL's own; std::nullopt leaves the work to GNU SASL.
std::optional<std::string> ComputeSaltedPassword(const char* password, const char* salt_base64,
                                                 unsigned iterations) {
  // SCRAM hashes the SASLprep form of the password, so the two sides agree even when the same text
  // was typed as different Unicode sequences. A password that SASLprep refuses ends the
  // computation here.
  char* prepared_raw = nullptr;
  if (gsasl_saslprep(password, static_cast<Gsasl_saslprep_flags>(0), &prepared_raw, nullptr) !=
      GSASL_OK) {
    return std::nullopt;
  }
  GsaslString prepared(prepared_raw);
  char* salt_raw = nullptr;
  size_t salt_size = 0;
  // The session property holds the salt in base64, while PBKDF2 needs the raw bytes. These may
  // include zeros, so the length comes from salt_size and not from strlen.
  if (gsasl_base64_from(salt_base64, std::strlen(salt_base64), &salt_raw, &salt_size) != GSASL_OK) {
    return std::nullopt;
  }
  GsaslString salt(salt_raw);
  std::array<unsigned char, kHashSize> salted{};
  int ok = PKCS5_PBKDF2_HMAC(prepared.get(), static_cast<int>(std::strlen(prepared.get())),
                             reinterpret_cast<const unsigned char*>(salt.get()),
                             static_cast<int>(salt_size), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(salted.size()), salted.data());
  // Done before ok is looked at, so the prepared password is wiped whether or not PBKDF2
  // succeeded.
  OPENSSL_cleanse(prepared.get(), std::strlen(prepared.get()));
  if (ok != 1) return std::nullopt;
  std::string hex = Hex(salted.data(), salted.size());
  OPENSSL_cleanse(salted.data(), salted.size());
  return hex;
}

// Takes a whole positive decimal number and nothing else: "4096" gives 4096, while "4096x",
// "+4096", an empty text, "0" and a number too large for unsigned all give std::nullopt.
std::optional<unsigned> ParseIterations(const char* text) {
  unsigned value = 0;
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

// GNU SASL asks the client for the salted password once the server-first message has given salt
// and iteration count; the user and password are already properties of the session.
int ClientCallback(Gsasl*, Gsasl_session* session, Gsasl_property property) {
  // GSASL_NO_CALLBACK tells GNU SASL that the application has no answer for this property, here
  // and in the returns below. Server sessions share this callback.
  if (property != GSASL_SCRAM_SALTED_PASSWORD) return GSASL_NO_CALLBACK;
  const char* password = gsasl_property_fast(session, GSASL_PASSWORD);
  const char* salt = gsasl_property_fast(session, GSASL_SCRAM_SALT);
  const char* iterations_text = gsasl_property_fast(session, GSASL_SCRAM_ITER);
  std::optional<unsigned> iterations = ParseIterations(iterations_text);
  if (password == nullptr || salt == nullptr || !iterations) return GSASL_NO_CALLBACK;

  SaltedPasswordCache& cache = SaltedPasswordCache::Instance();
  // The key takes the iteration count as the text of the property, not as the parsed number.
  // Verify builds its key from the same four properties in the same order; if the two differed, no
  // lookup would ever hit.
  auto key =
      cache.KeyOf(gsasl_property_fast(session, GSASL_AUTHID), password, salt, iterations_text);
  std::optional<std::string> salted = cache.Find(key);
  if (!salted) salted = ComputeSaltedPassword(password, salt, *iterations);
  if (!salted) return GSASL_NO_CALLBACK;
  int rc = gsasl_property_set(session, GSASL_SCRAM_SALTED_PASSWORD, salted->c_str());
  // GNU SASL keeps its own copy of the property, so this one can be wiped, but only after the call
  // above has read it.
  OPENSSL_cleanse(salted->data(), salted->size());
  return rc;
}

Gsasl* Context() {
  // Built once and kept until the process ends. The callback is set before the context is
  // returned, so no session can start without it. A failed start throws and leaves the static
  // unbuilt, so a later call tries again.
  static Gsasl* context = [] {
    Gsasl* created = nullptr;
    if (gsasl_init(&created) != GSASL_OK) {
      throw Error(AE_INTERNAL_ERROR, "GNU SASL cannot start; check the libgsasl installation");
    }
    gsasl_callback_set(created, ClientCallback);
    return created;
  }();
  return context;
}

// One step of an exchange: the output when GNU SASL returns expected, else std::nullopt.
std::optional<std::string> Step(Gsasl_session* session, std::string_view input, int expected) {
  char* output = nullptr;
  size_t output_size = 0;
  int rc = gsasl_step(session, input.data(), input.size(), &output, &output_size);
  // Takes ownership before rc is tested, so the output is also freed when the step fails or ends
  // in another state than expected.
  GsaslString owned(output);
  if (rc != expected) return std::nullopt;
  return std::string(output ? output : "", output_size);
}

// The value of the attribute named name ("i", "r") in a SCRAM message, if it has one.
std::optional<std::string_view> AttributeOf(std::string_view message, char name) {
  // Walks the comma-separated parts: in "n,,n=user,r=abc" the name 'r' skips "n", an empty part
  // and "n=user", then gives "abc". The result points into message and lasts only as long as its
  // text.
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = std::min(message.find(',', start), message.size());
    std::string_view attribute = message.substr(start, end - start);
    if (attribute.size() >= 2 && attribute[0] == name && attribute[1] == '=') {
      return attribute.substr(2);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

ScramClient::ScramClient(const std::string& user, const std::string& password,
                         const std::optional<std::string>& binding) {
  const char* mechanism = binding ? kBoundMechanism : kMechanism;
  if (gsasl_client_start(Context(), mechanism, &session_) != GSASL_OK) {
    throw Error(AE_INTERNAL_ERROR, std::string("GNU SASL cannot start a ") + mechanism + " client");
  }
  // The properties are set before the first step, because First needs the user name and the
  // callback later reads the password.
  gsasl_property_set(session_, GSASL_AUTHID, user.c_str());
  gsasl_property_set(session_, GSASL_PASSWORD, password.c_str());
  if (binding) {
    gsasl_property_set(session_, GSASL_CB_TLS_EXPORTER, dictionary::Base64Encode(*binding).c_str());
  }
}

ScramClient::~ScramClient() { gsasl_finish(session_); }

std::optional<std::string> ScramClient::First() {
  std::optional<std::string> first = Step(session_, {}, GSASL_NEEDS_MORE);
  // The nonce is kept because Answer checks that the server's nonce begins with it, so First has
  // to run before Answer.
  if (first) nonce_ = std::string(AttributeOf(*first, 'r').value_or(""));
  return first;
}

std::optional<std::string> ScramClient::Answer(std::string_view server_first, std::string* why) {
  std::optional<std::string_view> nonce = AttributeOf(server_first, 'r');
  std::optional<std::string_view> iterations_text = AttributeOf(server_first, 'i');
  std::optional<unsigned> iterations =
      iterations_text ? ParseIterations(std::string(*iterations_text).c_str()) : std::nullopt;
  if (!nonce || !iterations) {
    *why = "a malformed login challenge";
    return std::nullopt;
  }
  // The server must add something of its own: for a client nonce "abc", "abcX" passes while "abc"
  // and "abX9" are refused.
  if (nonce->size() <= nonce_.size() || nonce->substr(0, nonce_.size()) != nonce_) {
    *why = "a login challenge whose nonce does not extend the engine's";
    return std::nullopt;
  }
  // This must come before the step below, during which the callback runs PBKDF2 for as many
  // iterations as the server asked.
  if (*iterations < kMinClientIterations || *iterations > kMaxClientIterations) {
    *why = "a login challenge of " + std::to_string(*iterations) +
           " iterations, where this engine takes " + std::to_string(kMinClientIterations) + " to " +
           std::to_string(kMaxClientIterations);
    return std::nullopt;
  }
  std::optional<std::string> answer = Step(session_, server_first, GSASL_NEEDS_MORE);
  if (!answer) *why = "a malformed login challenge";
  return answer;
}

bool ScramClient::Verify(std::string_view server_final) {
  // Nothing is cached until the server's proof has been checked, so the salted password of a
  // mistyped login never gets into the cache.
  if (!Step(session_, server_final, GSASL_OK)) return false;
  const char* salted = gsasl_property_fast(session_, GSASL_SCRAM_SALTED_PASSWORD);
  if (salted != nullptr) {
    SaltedPasswordCache& cache = SaltedPasswordCache::Instance();
    cache.Remember(cache.KeyOf(gsasl_property_fast(session_, GSASL_AUTHID),
                               gsasl_property_fast(session_, GSASL_PASSWORD),
                               gsasl_property_fast(session_, GSASL_SCRAM_SALT),
                               gsasl_property_fast(session_, GSASL_SCRAM_ITER)),
                   salted);
  }
  return true;
}

// The comma is part of each prefix, so a longer name such as "p=tls-exporter2," falls to kOther
// instead of passing for tls-exporter.
BindingFlag BindingFlagOf(std::string_view client_first) {
  if (client_first.starts_with("n,")) return BindingFlag::kCannot;
  if (client_first.starts_with("y,")) return BindingFlag::kCouldButNot;
  if (client_first.starts_with("p=tls-exporter,")) return BindingFlag::kTlsExporter;
  return BindingFlag::kOther;
}

ScramServer::ScramServer(const dictionary::Verifier& verifier,
                         const std::optional<std::string>& binding)
    : verifier_(verifier), binding_(binding) {}

ScramServer::~ScramServer() { gsasl_finish(session_); }

// Refusals that can be explained come first and set *why. A message of unknown form, or a second
// Start on the same object, returns std::nullopt with *why untouched.
std::optional<std::string> ScramServer::Start(std::string_view client_first, std::string* why) {
  // The GS2 header: a channel-binding flag, an authorization identity, then the message.
  const BindingFlag flag = BindingFlagOf(client_first);
  if (flag == BindingFlag::kTlsExporter && !binding_) {
    *why =
        "the login is bound to a TLS channel (p=tls-exporter), but this session has none to bind "
        "to: something between the client and this server ended the client's TLS; check the "
        "network path";
    return std::nullopt;
  }
  if (client_first.substr(0, 2) == "p=" && flag != BindingFlag::kTlsExporter) {
    *why =
        "the login asks for a channel binding (p=) other than tls-exporter over TLS, which this "
        "server does not have; check that the engine and dictserver match";
    return std::nullopt;
  }
  if (flag == BindingFlag::kCouldButNot && binding_) {
    *why =
        "the client could bind its login to TLS but was told that this server cannot, which it "
        "can: something between the two changed the server's answer; check the network path";
    return std::nullopt;
  }
  if (client_first.substr(0, 4) == "n,a=" || client_first.substr(0, 4) == "y,a=" ||
      client_first.starts_with("p=tls-exporter,a=")) {
    *why =
        "the login names an authorization identity (a=), which this server does not take: "
        "log in as the user itself";
    return std::nullopt;
  }
  if (session_ != nullptr || flag == BindingFlag::kOther) return std::nullopt;
  // A client that sends "n" is served unbound even when this session has binding data, as it says
  // that it cannot bind.
  const bool bound = flag == BindingFlag::kTlsExporter;
  if (gsasl_server_start(Context(), bound ? kBoundMechanism : kMechanism, &session_) != GSASL_OK) {
    throw Error(AE_INTERNAL_ERROR, "GNU SASL cannot start a SCRAM server");
  }
  // Given up front, so GNU SASL never needs to ask. Salt and keys are base64, as it takes them.
  gsasl_property_set(session_, GSASL_SCRAM_ITER, std::to_string(verifier_.iterations).c_str());
  gsasl_property_set(session_, GSASL_SCRAM_SALT, verifier_.salt.c_str());
  gsasl_property_set(session_, GSASL_SCRAM_SERVERKEY, verifier_.server_key.c_str());
  gsasl_property_set(session_, GSASL_SCRAM_STOREDKEY, verifier_.stored_key.c_str());
  if (bound) {
    gsasl_property_set(session_, GSASL_CB_TLS_EXPORTER,
                       dictionary::Base64Encode(*binding_).c_str());
  }
  return Step(session_, client_first, GSASL_NEEDS_MORE);
}

std::optional<std::string> ScramServer::Finish(std::string_view client_final) {
  // No session exists until Start has accepted a client-first message, so a Finish before that is
  // refused.
  if (session_ == nullptr) return std::nullopt;
  return Step(session_, client_final, GSASL_OK);
}

}  // namespace ace
