/*
 * Runs the server half of one SCRAM login on top of GNU SASL, after screening what the client asks
 * for. Start checks the binding flag and the authorization identity, opens the session, loads the
 * verifier into it and yields the first answer; Finish feeds the client's proof to that same
 * session. Start also keeps the client's first message, from which BindingDiffers rebuilds the c=
 * value it expects. Each object owns its session and ends it in the destructor, while all of them
 * share one library context.
 */
#include "scram/server.h"

#include <gsasl.h>

#include <stdexcept>

#include "scram/sasl_session.h"

namespace scram {
namespace {

// The server's own context: it is given every property up front, so it has no callback.
Gsasl* Context() {
  // Built on the first call and kept for the life of the process; C++ makes this initialization
  // happen once even when several threads log in at the same time.
  static Gsasl* const context = NewSaslContext(nullptr);
  return context;
}

}  // namespace

BindingFlag BindingFlagOf(std::string_view client_first) {
  // The comma is part of each match, so only a complete flag counts: "p=tls-exporter2," ends up as
  // kOther.
  if (client_first.starts_with("n,")) return BindingFlag::kCannot;
  if (client_first.starts_with("y,")) return BindingFlag::kCouldButNot;
  if (client_first.starts_with("p=tls-exporter,")) return BindingFlag::kTlsExporter;
  return BindingFlag::kOther;
}

Server::Server(const Verifier& verifier, const std::optional<std::string>& binding)
    : verifier_(verifier), binding_(binding) {}

Server::~Server() { gsasl_finish(session_); }

std::optional<std::string> Server::FlagMismatch(std::string_view client_first) const {
  const BindingFlag flag = BindingFlagOf(client_first);
  if (flag == BindingFlag::kTlsExporter && !binding_) {
    return "the login is bound to a TLS channel (p=tls-exporter), but this session offered none "
           "to bind to: a man in the middle may have ended the client's TLS; check the network "
           "path";
  }
  if (flag == BindingFlag::kCannot && binding_) {
    return "the login says that the client cannot bind it to TLS (n), yet it came over TLS that "
           "offered binding: a man in the middle may have ended the client's TLS and sent the "
           "login on; check the network path";
  }
  if (flag == BindingFlag::kCouldButNot && binding_) {
    return "the client could bind its login to TLS but was told that this server cannot, which "
           "it can: a man in the middle may have changed the server's answer; check the network "
           "path";
  }
  return std::nullopt;
}

bool Server::BindingDiffers(std::string_view client_final) const {
  if (!binding_ || BindingFlagOf(client_first_) != BindingFlag::kTlsExporter) return false;
  // The GS2 header ends at the second comma; c= carries it with the client's binding data.
  const std::string_view header =
      std::string_view(client_first_)
          .substr(0, client_first_.find(',', client_first_.find(',') + 1) + 1);
  // For "p=tls-exporter,,n=user" the commas are at 14 and 15, so the header is the first 16
  // characters. The raw binding bytes are appended before encoding, since c= is the base64 of both
  // together.
  const std::string expected = "c=" + Base64Encode(std::string(header) + *binding_);
  return client_final.substr(0, client_final.find(',')) != expected;
}

std::optional<std::string> Server::Start(std::string_view client_first, std::string* why) {
  // The GS2 header: a channel-binding flag, an authorization identity, then the message.
  const BindingFlag flag = BindingFlagOf(client_first);
  // Passing this check means that a tls-exporter flag comes with a value in binding_, which the
  // dereference further down relies on.
  if (std::optional<std::string> mismatch = FlagMismatch(client_first)) {
    *why = *mismatch;
    return std::nullopt;
  }
  if (client_first.substr(0, 2) == "p=" && flag != BindingFlag::kTlsExporter) {
    *why =
        "the login asks for a channel binding (p=) other than tls-exporter over TLS, which this "
        "server does not have; check that the engine and dictserver match";
    return std::nullopt;
  }
  if (client_first.substr(0, 4) == "n,a=" || client_first.substr(0, 4) == "y,a=" ||
      client_first.starts_with("p=tls-exporter,a=")) {
    *why =
        "the login names an authorization identity (a=), which this server does not take: "
        "log in as the user itself";
    return std::nullopt;
  }
  // A second Start is refused here, so a running session is never overwritten and lost. Neither
  // case sets *why.
  if (session_ != nullptr || flag == BindingFlag::kOther) return std::nullopt;
  client_first_ = client_first;
  const bool bound = flag == BindingFlag::kTlsExporter;
  if (gsasl_server_start(Context(), bound ? kBoundScramMechanism : kScramMechanism, &session_) !=
      GSASL_OK) {
    throw std::runtime_error("GNU SASL cannot start a SCRAM server");
  }
  // Given up front, so GNU SASL never needs to ask. Salt and keys are base64, as it takes them.
  gsasl_property_set(session_, GSASL_SCRAM_ITER, std::to_string(verifier_.iterations).c_str());
  gsasl_property_set(session_, GSASL_SCRAM_SALT, verifier_.salt.c_str());
  gsasl_property_set(session_, GSASL_SCRAM_SERVERKEY, verifier_.server_key.c_str());
  gsasl_property_set(session_, GSASL_SCRAM_STOREDKEY, verifier_.stored_key.c_str());
  if (bound) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): bound, so checked at the top
    gsasl_property_set(session_, GSASL_CB_TLS_EXPORTER, Base64Encode(*binding_).c_str());
  }
  // GNU SASL still awaits the client's proof after this step, hence GSASL_NEEDS_MORE here and
  // GSASL_OK in Finish.
  return SaslStep(session_, client_first, GSASL_NEEDS_MORE);
}

std::optional<std::string> Server::Finish(std::string_view client_final) {
  if (session_ == nullptr) return std::nullopt;
  return SaslStep(session_, client_final, GSASL_OK);
}

}  // namespace scram
