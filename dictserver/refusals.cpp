/*
 * Turns the reason a session ends into strings: a Refusal pairs a code and a text for the client
 * with a separate outcome for the log, and the two timeouts give an outcome alone. The functions
 * only format what they are passed; checking the condition, sending the text and closing the
 * session are left to the caller. SafeQuotes differs from the rest, as it rewrites a text that is
 * already built.
 */
#include "dictserver/refusals.h"

#include "base/text.h"
#include "protocol/wire.h"

namespace dictserver {

std::string IdleOutcome(bool login, std::chrono::milliseconds timeout) {
  // The setting in brackets is the one that governed this wait, so login must be the flag by which
  // timeout was chosen.
  return "ok, then closed: idle for " + base::Seconds(timeout) +
         (login ? " (LoginIdleTimeout)" : " (IdleTimeout)");
}

std::string UnfinishedOutcome(std::chrono::milliseconds timeout) {
  return "cut off: a message unfinished after " + base::Seconds(timeout) + " (MessageTimeout)";
}

Refusal SessionLimit(size_t limit, bool per_peer) {
  // Both cases carry the same code, so a client can tell them apart only by the text. limit must
  // be the one per_peer stands for, as the text names its setting beside the number.
  if (per_peer) {
    return {ace::code::kServerBusy,
            "the server has reached its limit of " + std::to_string(limit) +
                " sessions at once from one address (MaxSessionsPerPeer); close other sessions "
                "from this address, or ask its administrator to raise the limit",
            "refused: session limit of the address"};
  }
  return {ace::code::kServerBusy,
          "the server has reached its limit of " + std::to_string(limit) +
              " sessions at once (MaxSessions); try again later, or ask its administrator to "
              "raise the limit",
          "refused: session limit"};
}

Refusal ProtocolVersion(uint16_t theirs) {
  // Each side learns the other's number: the client reads the server's version, the log keeps the
  // one the client sent.
  return {ace::code::kProtocolError,
          "this server speaks protocol version " + std::to_string(ace::protocol::kVersion) +
              " only; install matching versions of the engine and dictserver",
          "refused: protocol version " + std::to_string(theirs)};
}

Refusal Malformed() {
  return {ace::code::kProtocolError,
          "the server received a malformed message; check that the engine and dictserver match",
          "closed: malformed message"};
}

Refusal EmptyMessage() {
  return {ace::code::kProtocolError,
          "the server received an empty message, which the protocol does not have; check that "
          "the engine and dictserver match",
          "closed: empty message"};
}

// The fields are handled in turn, each on the text as the ones before left it. A field must be
// passed raw, exactly as it stands in the text, or it is not found.
std::string SafeQuotes(std::string text, std::initializer_list<std::string> quoted) {
  for (const std::string& field : quoted) {
    const std::string safe = ace::protocol::SafeText(field, ace::protocol::kQuotedBytes);
    if (safe == field) continue;
    // Searching with the quotes included keeps a short field such as a from being replaced inside
    // other words.
    const std::string whole = "\"" + field + "\"";
    // The next search starts behind the safe text and its two quotes, so a replacement is not
    // searched again: with a match at 10 and 5 safe bytes, it resumes at 17.
    for (size_t at = text.find(whole); at != std::string::npos;
         at = text.find(whole, at + safe.size() + 2)) {
      text.replace(at, whole.size(), base::Quoted(safe));
    }
  }
  return text;
}

Refusal InvalidPath(const std::string& path, const std::string& problem) {
  // problem must read on from the quoted path as a predicate. The outcome leaves the path out.
  return {ace::code::kInvalidArgument,
          "path " + base::Quoted(path) + " " + problem + "; check the path",
          "failed: invalid path"};
}

// what opens the sentence and advice ends it; neither may be null, as both become std::string.
// With size 5000 and limit 4096 the client reads "of 5000 bytes is over this server's limit of
// 4096 bytes", while the log gets the size alone.
Refusal OverLimit(const char* what, uint32_t size, uint32_t limit, const char* advice) {
  return {ace::code::kProtocolError,
          std::string(what) + " of " + std::to_string(size) +
              " bytes is over this server's limit of " + std::to_string(limit) +
              " bytes (MaxMessage); " + advice,
          "closed: message of " + std::to_string(size) + " bytes"};
}

Refusal BudgetSpent() {
  // Busy, unlike the protocol error of OverLimit: the same message may pass once other sessions
  // have finished receiving.
  return {ace::code::kServerBusy,
          "the server is receiving too many large messages at once; try again later",
          "refused: receive budget"};
}

Refusal NoClientCertificate() {
  return {ace::code::kTlsFailed,
          "this server takes only TLS with a client certificate ([TLS] ClientCA); in ace.ini set "
          "[Remote] TLS = verify-full, and Certificate and Key to a certificate from a CA that "
          "the server trusts",
          "refused: no TLS, which ClientCA requires"};
}

Refusal NoExtendedMasterSecret() {
  // Without that secret, a relay can give two TLS 1.2 sessions the same master secret, so a
  // binding derived from it would not prove a single session.
  return {ace::code::kTlsFailed,
          "this server takes TLS 1.2 only with the extended master secret, which the engine "
          "always uses: a man in the middle may have ended the client's TLS; check the network "
          "path",
          "refused: TLS 1.2 without the extended master secret (possible man in the middle)"};
}

Refusal BindingStripped(const std::string& why) {
  // why reaches the client unchanged and is not in the outcome.
  return {ace::code::kTlsFailed, why,
          "refused: channel binding stripped (possible man in the middle)"};
}

Refusal BindingDiffers() {
  return {ace::code::kTlsFailed,
          "the login was bound to another TLS session than the one that reached this server (the "
          "password was not checked): a man in the middle may have ended the client's TLS and "
          "opened its own; check the network path, and use TLS = verify-full",
          "failed: channel binding differs (possible man in the middle)"};
}

}  // namespace dictserver
