#include "engine/remote_client.h"

#include <sys/socket.h>

#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "engine/connect_trace.h"
#include "engine/remote_session.h"
#include "engine/tls_client.h"
#include "protocol/wire.h"
#include "scram/client.h"

namespace ace {
namespace {

// Where a request goes and the path the server is asked to open: a \\host[:port]\share path
// names its server; any other path goes to the dictserver on this machine, which maps drive
// letters and absolute paths through its own roots.
std::pair<Server, std::string> TargetOf(const ConnectRequest& request, const Settings& settings) {
  const ParsedPath& parsed = request.parsed;
  if (parsed.kind == ParsedPath::Kind::kUnc) {
    if (parsed.host.empty()) {
      throw Error(AE_INVALID_ARGUMENT,
                  "\"" + request.path +
                      "\" does not name a server correctly; write \\\\host\\share\\..., "
                      "\\\\host:port\\share\\... or \\\\[IPv6 address]:port\\share\\...");
    }
    return {{parsed.host, parsed.port != 0 ? parsed.port : settings.remote_port}, request.path};
  }
  std::string path = request.path;
  if (parsed.kind == ParsedPath::Kind::kRelative) {
    path = CurrentFolder(request.path).string() + "/" + request.path;
  }
  return {{"127.0.0.1", settings.remote_port}, path};
}

// A session that a dictserver has opened; it lasts as long as this connection.
class RemoteConnection final : public Connection {
 public:
  RemoteConnection(std::pair<base::UniqueFd, std::unique_ptr<TlsClient>> opened)
      : socket_(std::move(opened.first)), tls_(std::move(opened.second)) {}
  ~RemoteConnection() override { RemoteConnection::Close(); }

  // The goodbye is a courtesy: when it cannot be sent at once (the server is gone, the socket
  // is full) the session still ends with the connection. The socket is non-blocking.
  void Close() noexcept override {
    if (!socket_.valid()) return;
    std::string goodbye = protocol::EncodeGoodbye();
    short wait = 0;
    if (tls_) {
      (void)tls_->Write(goodbye.data(), goodbye.size(), &wait);
    } else {
      (void)::send(socket_.get(), goodbye.data(), goodbye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    tls_.reset();
    socket_ = base::UniqueFd();
  }

 private:
  base::UniqueFd socket_;
  std::unique_ptr<TlsClient> tls_;
};

}  // namespace

std::unique_ptr<Connection> OpenRemote(const ConnectRequest& request, const Settings& settings) {
  auto [server, path] = TargetOf(request, settings);
  RemoteSession session(server, settings);
  session.Connect();
  bool hellos_exchanged = false;
  if (settings.tls != TlsMode::kDisable) {
    hellos_exchanged = session.NegotiateTls();
    if (!hellos_exchanged) session.Connect();  // see RemoteSession::NegotiateTls
  }

  std::optional<scram::Client> login;
  protocol::Open open{path, "", ""};
  bool bound = false;
  if (request.parsed.dictionary) {
    open.user = request.user;
    // With no user, or one SCRAM cannot carry, no login runs: the server checks the dictionary
    // and answers that the login failed.
    if (!request.user.empty()) {
      std::optional<std::string> binding = session.LoginBinding();
      bound = binding.has_value();
      login.emplace(request.user, request.password.view(), binding);
      open.sasl = login->First().value_or("");
    }
  }
  if (!hellos_exchanged) {
    // The open request goes with the hello, saving a round trip.
    session.Send(protocol::Hello() + protocol::EncodeOpen(open));
    session.ReceiveHello();
  } else {
    session.Send(protocol::EncodeOpen(open));  // the hellos went with the offer of TLS
  }
  TraceAnswer(server.Name());
  TraceTls(session.TlsVersion(), bound);

  std::string body = session.ReceiveFrame();
  EndPhase(Phase::kOpen);
  if (login && !open.sasl.empty() && protocol::TypeOf(body) == protocol::Type::kSasl) {
    std::optional<std::string> server_first = protocol::DecodeSasl(body);
    if (!server_first) throw session.Broken("a malformed login message");
    std::string why;
    std::optional<std::string> client_final = login->Answer(*server_first, &why);
    if (!client_final) throw session.Broken(why);
    session.Send(protocol::EncodeSasl(*client_final));
    body = session.ReceiveFrame();
  }
  EndPhase(Phase::kLogin);
  std::optional<protocol::Result> result = protocol::DecodeResult(body);
  if (!result) throw session.Broken("an unexpected message");
  if (result->code != AE_SUCCESS) throw session.Refused(*result);
  if (login && !open.sasl.empty() && !login->Verify(result->sasl)) {
    throw Error(AE_PROTOCOL_ERROR,
                "the server at " + server.Name() +
                    " accepted the login but could not prove that it holds the dictionary's "
                    "verifier; it may not be the real dictserver: check the host and port");
  }
  if (request.parsed.dictionary && open.sasl.empty()) throw session.Broken("a login without proof");
  return std::make_unique<RemoteConnection>(session.Release());
}

}  // namespace ace
