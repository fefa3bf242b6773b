// TLS between the engine's remote client and a real dictserver on 127.0.0.1: each client mode
// against servers with and without TLS and with good and bad certificates, relays in between,
// and what crosses the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "protocol/wire.h"
#include "testsupport/files.h"
#include "testsupport/raw_client.h"
#include "testsupport/relay.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"
#include "testsupport/test_certificates.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;
namespace protocol = ace::protocol;
using testsupport::CertificateFiles;
using testsupport::End;
using testsupport::ReadFile;
using testsupport::Relay;

namespace {

constexpr const char* kPassword = "s3cret pw";
constexpr const char* kDictionary = "D:\\data\\BRAMBLE.ADD";

// The TLS that RawExchange's client speaks.
enum class ClientTls { kLatest, kTls12, kTls12WithoutExtendedMasterSecret };

// A client of the test's own: offers TLS with flags, runs the handshake when the server takes
// it (as tls says), sends open and returns the body of the server's answer; or its answer to
// the offer when that is not TLS.
std::string RawExchange(unsigned short port, uint32_t flags, ClientTls tls,
                        const protocol::Open& open) {
  End end{testsupport::ConnectedSocket(port)};
  auto next_body = [&end] {
    const std::string header = end.ReadExactly(protocol::kFrameHeaderSize);
    return header.size() < protocol::kFrameHeaderSize
               ? std::string()
               : end.ReadExactly(protocol::BodyLength(header));
  };
  std::string answer;
  if (end.Write(protocol::Hello() + protocol::EncodeTls(flags)) &&
      end.ReadExactly(protocol::kHelloSize).size() == protocol::kHelloSize) {
    answer = next_body();
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (tls != ClientTls::kLatest) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (tls == ClientTls::kTls12WithoutExtendedMasterSecret) {
    SSL_CTX_set_options(context, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  }
  if ((protocol::DecodeTls(answer).value_or(0) & protocol::kTls) != 0) {
    end.ssl = SSL_new(context);
    SSL_set_fd(end.ssl, end.fd);
    const bool sent = SSL_connect(end.ssl) == 1 && end.Write(protocol::EncodeOpen(open));
    answer = sent ? next_body() : std::string();
  }
  SSL_free(end.ssl);
  SSL_CTX_free(context);
  close(end.fd);
  return answer;
}

// Every byte that crosses, both ways, as a recorder on the wire sees it.
class Recording {
 public:
  void Add(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    bytes_ += chunk;
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
};

// A temp folder with certificates and one served root:
//   d/data/BRAMBLE.ADD  (user bob)   served as drive D
//   d/tables/                        a folder of free tables
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    certificates_ = std::make_unique<testsupport::TestCertificates>(root_);
    fs::create_directories(root_ / "d" / "data");
    fs::create_directories(root_ / "d" / "tables");
    const std::string dictionary = (root_ / "d/data/BRAMBLE.ADD").string();
    dictionary::Dictionary::Create(dictionary);
    dictionary::Dictionary::OpenForUpdate(dictionary).AddUser("bob", kPassword);
  }

  void TearDown() override {
    server_.reset();
    unsetenv("ACE_SETTINGS");
  }

  // The server's settings: [TLS] with certificate and key (its own unless given) and
  // client_ca if given, or plain TCP only when certificate is null.
  void WriteConfig(const CertificateFiles* certificate, const fs::path& key = {},
                   const fs::path& client_ca = {}) {
    std::string tls;
    if (certificate != nullptr) {
      tls = "[TLS]\nCertificate = " + certificate->certificate.string() +
            "\nKey = " + (key.empty() ? certificate->key : key).string() + "\n";
      if (!client_ca.empty()) tls += "ClientCA = " + client_ca.string() + "\n";
    }
    std::ofstream(root_ / "dictserver.ini")
        << "[Server]\nListen = 127.0.0.1\nPort = 0\n"
        << server_settings_ << "[Roots]\nD = " << (root_ / "d").string() << "\n"
        << tls;
  }

  void StartServer(const CertificateFiles* certificate, const fs::path& client_ca = {}) {
    WriteConfig(certificate, {}, client_ca);
    server_.reset();
    fs::remove(log_);
    server_ = std::make_unique<testsupport::ServerProcess>(
        DICTSERVER_PATH, (root_ / "dictserver.ini").string(), log_.string());
    sessions_ = 0;
  }

  // The engine's settings: TLS = mode, trusting the test CA (or ca), the server at port.
  void UseClient(const std::string& mode, unsigned short port,
                 const std::string& channel_binding = "prefer", const fs::path& ca = {}) {
    std::ofstream(root_ / "ace.ini")
        << "[Remote]\nPort = " << port << "\nTLS = " << mode
        << "\nCAFile = " << (ca.empty() ? certificates_->ca : ca).string()
        << "\nChannelBinding = " << channel_binding << "\nConnectTimeout = 2\nReplyTimeout = 2\n";
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }

  struct Outcome {
    UNSIGNED32 code = AE_SUCCESS;
    std::string text;
  };

  // Opens path as bob (a dictionary) or without a login (a folder) and closes it again.
  Outcome Open(const std::string& path) {
    ADSHANDLE handle = 0;
    UNSIGNED32 result = AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, "bob", kPassword, 0, &handle);
    char text[ADS_MAX_ERROR_LEN] = "";
    UNSIGNED16 size = sizeof text;
    UNSIGNED32 code = 0;
    if (result == AE_SUCCESS) {
      AdsDisconnect(handle);
    } else {
      AdsGetLastError(&code, text, &size);
    }
    return {result, text};
  }

  // The server's log line of the next session that ends (at most 10 s).
  std::string NextSessionLine() {
    std::string found = "(no session line)";
    testsupport::WaitUntil([&] {
      std::istringstream log(ReadFile(log_));
      size_t seen = 0;
      for (std::string line; std::getline(log, line);) {
        if (line.find("peer=") < 4 && ++seen > sessions_) {  // after the severity, "<6>"
          ++sessions_;
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits (at most 10 s) for the log to hold text.
  bool LogSays(const std::string& text) { return testsupport::WaitForText(log_, text); }

  const testsupport::ScratchFolder scratch_{"tls_test"};
  const fs::path root_ = scratch_.path();
  std::string server_settings_;  // more lines of [Server]
  const fs::path log_ = root_ / "server.log";
  std::unique_ptr<testsupport::TestCertificates> certificates_;
  std::unique_ptr<testsupport::ServerProcess> server_;
  size_t sessions_ = 0;
};

TEST_F(TlsTest, EachModeAgainstEachServer) {
  const auto& c = *certificates_;
  struct Server {
    const char* name;
    const CertificateFiles* certificate;
  } const servers[] = {{"plain", nullptr},
                       {"right", &c.server},
                       {"wrong host", &c.wrong_host},
                       {"expired", &c.expired},
                       {"unknown issuer", &c.unknown_issuer}};
  const char* modes[] = {"disable", "prefer", "require", "verify-ca", "verify-full"};
  // expected[server][mode]: "tls" (connected with TLS), "plain" (connected without), or a part
  // of the refusal's text.
  const char* no_tls = "does not offer TLS, and ace.ini asks for it";
  const char* wrong_host = "is for other.invalid, not for 127.0.0.1 (wrong host";
  const char* expired = "expired on ";
  const char* unknown = "issued by \"Rogue CA\", which is not among CAFile";
  const char* expected[5][5] = {
      {"plain", "plain", no_tls, no_tls, no_tls}, {"plain", "tls", "tls", "tls", "tls"},
      {"plain", "tls", "tls", "tls", wrong_host}, {"plain", "tls", "tls", expired, expired},
      {"plain", "tls", "tls", unknown, unknown},
  };
  for (int s = 0; s < 5; ++s) {
    StartServer(servers[s].certificate);
    for (int m = 0; m < 5; ++m) {
      SCOPED_TRACE(std::string("server ") + servers[s].name + ", TLS = " + modes[m]);
      UseClient(modes[m], server_->port());
      Outcome outcome = Open(kDictionary);
      const std::string want = expected[s][m];
      if (want == "tls" || want == "plain") {
        EXPECT_EQ(outcome.code, AE_SUCCESS) << outcome.text;
        std::string line = NextSessionLine();
        EXPECT_NE(line.find(want == "tls" ? " tls=TLSv1.3 " : " tls=no "), std::string::npos)
            << line;
        EXPECT_NE(line.find("outcome=\"ok, goodbye\""), std::string::npos) << line;
      } else {
        EXPECT_EQ(outcome.code, AE_TLS_FAILED) << outcome.text;
        EXPECT_NE(outcome.text.find(want), std::string::npos) << outcome.text;
        EXPECT_NE(outcome.text.find("127.0.0.1:" + std::to_string(server_->port())),
                  std::string::npos)
            << outcome.text;
        NextSessionLine();
      }
    }
  }
}

TEST_F(TlsTest, CheckConfigAndStartCheckKeyAndCertificate) {
  const std::string config = (root_ / "dictserver.ini").string();
  const std::string output = (root_ / "check.txt").string();
  auto check = [&] {
    int status = std::system(
        (std::string(DICTSERVER_PATH) + " --check-config " + config + " >" + output + " 2>&1")
            .c_str());
    return WEXITSTATUS(status);
  };
  WriteConfig(&certificates_->expired);
  EXPECT_EQ(check(), 0) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("[TLS] Key matches Certificate; [TLS] Certificate \"" +
                                  certificates_->expired.certificate.string() +
                                  "\": for 127.0.0.1, ::1, localhost, issued by \"Test CA\", "
                                  "EXPIRED on "),
            std::string::npos)
      << ReadFile(output);

  WriteConfig(&certificates_->server, certificates_->wrong_host.key);
  EXPECT_EQ(check(), 1);
  EXPECT_NE(ReadFile(output).find("does not match Certificate"), std::string::npos)
      << ReadFile(output);

  // A key that others can read: refused by the check and at start, with the fix.
  fs::permissions(certificates_->server.key, fs::perms::others_read, fs::perm_options::add);
  WriteConfig(&certificates_->server);
  EXPECT_EQ(check(), 1);
  EXPECT_NE(ReadFile(output).find("chmod 600"), std::string::npos) << ReadFile(output);
  try {
    StartServer(&certificates_->server);
    ADD_FAILURE() << "started with a key that others can read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("can be read by other users"), std::string::npos)
        << e.what();
  }
}

TEST_F(TlsTest, SighupTakesARenewedCertificate) {
  const CertificateFiles& in_use = certificates_->expired;
  StartServer(&in_use);
  UseClient("verify-full", server_->port());
  EXPECT_EQ(Open(kDictionary).code, AE_TLS_FAILED);
  kill(server_->pid(), SIGHUP);
  ASSERT_TRUE(LogSays(" again: nothing changed\n")) << ReadFile(log_);
  // Renewed under the same names, as a certificate tool writes them; then SIGHUP.
  const auto overwrite = fs::copy_options::overwrite_existing;
  fs::copy_file(certificates_->server.certificate, in_use.certificate, overwrite);
  fs::copy_file(certificates_->server.key, in_use.key, overwrite);
  kill(server_->pid(), SIGHUP);
  ASSERT_TRUE(LogSays(" again: [TLS] Certificate renewed: expires ")) << ReadFile(log_);
  EXPECT_EQ(Open(kDictionary).code, AE_SUCCESS);
  // A renewal gone wrong (a key that others can read) keeps the certificate that works.
  fs::permissions(in_use.key, fs::perms::others_read, fs::perm_options::add);
  kill(server_->pid(), SIGHUP);
  ASSERT_TRUE(LogSays("can be read by other users")) << ReadFile(log_);
  EXPECT_EQ(Open(kDictionary).code, AE_SUCCESS);
}

TEST_F(TlsTest, VerifyFullChecksTheNameThatThePathGives) {
  StartServer(&certificates_->server);
  UseClient("verify-full", 6262);
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(Open("\\\\localhost:" + port + "\\D\\data\\BRAMBLE.ADD").code, AE_SUCCESS);
  EXPECT_EQ(Open("\\\\127.0.0.1:" + port + "\\D\\tables").code, AE_SUCCESS);
  EXPECT_EQ(Open("\\\\[::ffff:127.0.0.1]:" + port + "\\D\\tables").code, AE_TLS_FAILED)
      << "an address that the certificate does not name";
}

TEST_F(TlsTest, ASessionIsResumedOnlyUnderTheSettingsThatCheckedIt) {
  StartServer(&certificates_->server);
  const std::string port = std::to_string(server_->port());
  const std::string by_address = "\\\\127.0.0.1:" + port + "\\D\\data\\BRAMBLE.ADD";
  const std::string by_name = "\\\\localhost:" + port + "\\D\\data\\BRAMBLE.ADD";
  const fs::path other_ca = root_ / "same-ca-elsewhere.pem";
  fs::copy_file(certificates_->ca, other_ca);
  struct Step {
    const char* what;
    const char* mode;
    fs::path ca;
    std::string path;
    const char* tls;  // the session's tls= in the server's log
  } const steps[] = {
      {"the first session", "verify-full", certificates_->ca, by_address, "TLSv1.3"},
      {"the same settings again", "verify-full", certificates_->ca, by_address, "TLSv1.3,resumed"},
      {"another host name", "verify-full", certificates_->ca, by_name, "TLSv1.3"},
      {"that host name again", "verify-full", certificates_->ca, by_name, "TLSv1.3,resumed"},
      {"another CAFile", "verify-full", other_ca, by_address, "TLSv1.3"},
      {"verify-ca", "verify-ca", certificates_->ca, by_address, "TLSv1.3"},
      {"back to the first settings", "verify-full", certificates_->ca, by_address,
       "TLSv1.3,resumed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    UseClient(step.mode, 6262, "prefer", step.ca);
    // A resumed session has its own binding: the bound login passes only if it is right.
    Outcome outcome = Open(step.path);
    EXPECT_EQ(outcome.code, AE_SUCCESS) << outcome.text;
    std::string line = NextSessionLine();
    EXPECT_NE(line.find(std::string(" tls=") + step.tls + " "), std::string::npos) << line;
  }
}

// The tickets that the server gives a client, full handshake or resumed: one each time (the
// engine keeps only the latest per server). The client here is OpenSSL itself, so that every
// ticket is counted.
TEST_F(TlsTest, EachHandshakeGivesOneTicket) {
  StartServer(&certificates_->server);
  static int tickets = 0;
  static SSL_SESSION* latest = nullptr;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, [](SSL*, SSL_SESSION* session) {
    ++tickets;
    SSL_SESSION_free(latest);
    latest = session;
    return 1;  // the reference is latest's
  });
  const std::string offer = protocol::Hello() + protocol::EncodeTls(protocol::kTls);
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "full handshake");
    tickets = 0;
    End end{testsupport::ConnectedSocket(server_->port())};
    ASSERT_TRUE(end.Write(offer));
    ASSERT_EQ(end.ReadExactly(offer.size()), offer);  // binding goes only to who offers it
    end.ssl = SSL_new(context);
    SSL_set_fd(end.ssl, end.fd);
    if (resumed) SSL_set_session(end.ssl, latest);
    ASSERT_EQ(SSL_connect(end.ssl), 1);
    // The answer to a request comes after the tickets, which are read on the way.
    ASSERT_TRUE(end.Write(protocol::EncodeOpen({"D:\\tables", "", ""})));
    const std::string header = end.ReadExactly(protocol::kFrameHeaderSize);
    std::optional<protocol::Result> result =
        protocol::DecodeResult(end.ReadExactly(protocol::BodyLength(header)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, AE_SUCCESS) << result->text;
    EXPECT_EQ(SSL_session_reused(end.ssl), resumed ? 1 : 0);
    EXPECT_EQ(tickets, 1);
    SSL_shutdown(end.ssl);  // without it OpenSSL marks the session as not to be resumed
    SSL_free(end.ssl);
    close(end.fd);
  }
  SSL_SESSION_free(latest);
  SSL_CTX_free(context);
}

// A TLS 1.2 client sends its request only once it has the server's Finished, the last message
// of the server's handshake: the server must not keep it back for its first answer over TLS.
TEST_F(TlsTest, ATls12ClientIsAnswered) {
  StartServer(&certificates_->server);
  std::optional<protocol::Result> result = protocol::DecodeResult(
      RawExchange(server_->port(), protocol::kTls, ClientTls::kTls12, {"D:\\tables", "", ""}));
  if (!result) FAIL() << "no answer";
  EXPECT_EQ(result->code, AE_SUCCESS) << result->text;
  const std::string line = NextSessionLine();
  EXPECT_NE(line.find(" tls=TLSv1.2 "), std::string::npos) << line;
}

// TLS handshakes in progress from one address are bounded (a quarter of MaxSessionsPerPeer: 1
// here), other addresses are not held up by them, and a handshake that never completed is logged
// as such, never with a version.
TEST_F(TlsTest, HandshakesInProgressAreBoundedPerAddress) {
  server_settings_ = "MaxSessionsPerPeer = 4\n";
  StartServer(&certificates_->server);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const std::string offer = protocol::Hello() + protocol::EncodeTls(protocol::kTls);
  const std::string answer = protocol::Hello() + protocol::EncodeTls(protocol::kTls);
  auto offer_tls = [&](const char* source) {
    End end{testsupport::ConnectedSocket(server_->port(), source)};
    EXPECT_TRUE(end.Write(offer));
    EXPECT_EQ(end.ReadExactly(answer.size()), answer);
    end.ssl = SSL_new(context);
    SSL_set_fd(end.ssl, end.fd);
    return end;
  };

  // A handshake left after the client's hello, once the server has answered it: the hello is
  // made in memory and sent, and nothing more.
  End stalled = offer_tls("127.0.0.1");
  BIO* client_hello = BIO_new(BIO_s_mem());
  SSL_set_bio(stalled.ssl, BIO_new(BIO_s_mem()), client_hello);
  ASSERT_EQ(SSL_get_error(stalled.ssl, SSL_connect(stalled.ssl)), SSL_ERROR_WANT_READ);
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(client_hello, &bytes);
  ASSERT_EQ(send(stalled.fd, bytes, static_cast<size_t>(size), 0), size);
  pollfd server_flight{stalled.fd, POLLIN, 0};
  ASSERT_EQ(poll(&server_flight, 1, 5000), 1);

  End refused = offer_tls("127.0.0.1");
  char byte = 0;
  EXPECT_EQ(recv(refused.fd, &byte, 1, 0), 0) << "closed before its handshake";
  EXPECT_NE(NextSessionLine().find(" tls=no path=\"\" user=\"\" outcome=\"closed: TLS handshakes "
                                   "in progress from the address at their limit (1, a quarter of "
                                   "MaxSessionsPerPeer)\""),
            std::string::npos);

  End elsewhere = offer_tls("127.0.0.2");
  EXPECT_EQ(SSL_connect(elsewhere.ssl), 1);
  for (End* end : {&refused, &elsewhere}) {
    SSL_free(end->ssl);
    close(end->fd);
  }
  EXPECT_NE(NextSessionLine().find(" tls=TLSv1.3 "), std::string::npos);

  SSL_free(stalled.ssl);
  close(stalled.fd);
  const std::string unfinished = NextSessionLine();
  EXPECT_NE(unfinished.find(" tls=failed "), std::string::npos) << unfinished;
  EXPECT_NE(unfinished.find("outcome=\"closed: TLS handshake failed ("), std::string::npos)
      << unfinished;
  EXPECT_EQ(unfinished.find("TLSv1"), std::string::npos) << unfinished;
  SSL_CTX_free(context);
}

TEST_F(TlsTest, AServerWithClientCaTakesOnlyClientsWithItsCertificates) {
  StartServer(&certificates_->server, certificates_->ca);
  const CertificateFiles& ours = certificates_->server;  // issued by the CA (for clients too)
  fs::path shared_key = root_ / "shared.key";
  fs::copy_file(ours.key, shared_key);
  fs::permissions(shared_key, fs::perms::others_read, fs::perm_options::add);
  struct Case {
    const char* what;
    const CertificateFiles* certificate;  // null: none in ace.ini
    fs::path key;
    UNSIGNED32 code;
    std::string text;  // part of the error text, or the session's tls= in the server's log
  } const cases[] = {
      {"no certificate",
       nullptr,
       {},
       AE_TLS_FAILED,
       "asks for a client certificate ([TLS] ClientCA)"},
      {"a certificate of another CA", &certificates_->unknown_issuer,
       certificates_->unknown_issuer.key, AE_TLS_FAILED,
       "refused the client certificate \"" + certificates_->unknown_issuer.certificate.string()},
      {"a key that others can read", &ours, shared_key, AE_SETTINGS_ERROR,
       "can be read by other users (mode 0604); make it private: chmod 600 " + shared_key.string()},
      {"a certificate of the CA", &ours, ours.key, AE_SUCCESS, "TLSv1.3"},
      {"it again", &ours, ours.key, AE_SUCCESS, "TLSv1.3,resumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseClient("verify-full", server_->port());
    if (c.certificate != nullptr) {
      std::ofstream(root_ / "ace.ini", std::ios::app)
          << "Certificate = " << c.certificate->certificate.string() << "\nKey = " << c.key.string()
          << "\n";
    }
    Outcome outcome = Open(kDictionary);
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    if (c.code == AE_SUCCESS) {
      std::string line = NextSessionLine();
      EXPECT_NE(line.find(" tls=" + c.text + " "), std::string::npos) << line;
    } else {
      EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
      NextSessionLine();
    }
  }
}

// A relay that ends the client's TLS with a certificate of its own and opens its own TLS to the
// server, as one in the middle of a network would. old_tls: it speaks TLS 1.2 without the
// extended master secret to the client, under which the binding data would bind nothing.
Relay::Handler TerminatingTls(const CertificateFiles& own, bool old_tls = false) {
  return [&own, old_tls](End& client, End& server, const std::atomic<bool>& stop) {
    const std::string hello_and_offer =
        protocol::Hello() + protocol::EncodeTls(protocol::kTls | protocol::kChannelBinding);
    std::string offer = client.ReadExactly(hello_and_offer.size());
    if (offer.size() != hello_and_offer.size() || !client.Write(hello_and_offer)) return;
    if (!server.Write(offer) || server.ReadExactly(hello_and_offer.size()).empty()) return;
    SSL_CTX* as_server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(as_server, own.certificate.c_str());
    SSL_CTX_use_PrivateKey_file(as_server, own.key.c_str(), SSL_FILETYPE_PEM);
    if (old_tls) {
      SSL_CTX_set_max_proto_version(as_server, TLS1_2_VERSION);
      SSL_CTX_set_options(as_server, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    }
    SSL_CTX* as_client = SSL_CTX_new(TLS_client_method());
    // The server's ticket comes alone: reading it must not block the relay while the client's
    // request waits on the other side.
    SSL_CTX_clear_mode(as_client, SSL_MODE_AUTO_RETRY);
    client.ssl = SSL_new(as_server);
    server.ssl = SSL_new(as_client);
    SSL_set_fd(client.ssl, client.fd);
    SSL_set_fd(server.ssl, server.fd);
    if (SSL_accept(client.ssl) == 1 && SSL_connect(server.ssl) == 1) {
      Relay::Pump(client, server, stop);
    }
    SSL_CTX_free(as_server);
    SSL_CTX_free(as_client);
  };
}

TEST_F(TlsTest, RelayWithItsOwnCertificateGetsNoLogin) {
  StartServer(&certificates_->server);
  Relay relay(server_->port(), TerminatingTls(certificates_->unknown_issuer));

  UseClient("verify-full", relay.port());
  Outcome verified = Open(kDictionary);
  EXPECT_EQ(verified.code, AE_TLS_FAILED);
  EXPECT_NE(verified.text.find("unknown issuer"), std::string::npos) << verified.text;

  // Unverified, the relay is believed; but the login is bound to the client's TLS session and
  // the server checks it against its own: the two differ, and both ends say so, not that the
  // password was wrong.
  UseClient("prefer", relay.port());
  Outcome relayed = Open(kDictionary);
  EXPECT_EQ(relayed.code, AE_TLS_FAILED) << relayed.text;
  EXPECT_NE(relayed.text.find("bound to another TLS session"), std::string::npos) << relayed.text;
  EXPECT_NE(relayed.text.find("man in the middle"), std::string::npos) << relayed.text;
  EXPECT_TRUE(LogSays("outcome=\"failed: channel binding differs (possible man in the middle)\""))
      << ReadFile(log_);
  EXPECT_EQ(ReadFile(log_).find("outcome=\"failed: login\""), std::string::npos) << ReadFile(log_);
  // Without binding the very same relay passes the login on: what binding is for.
  UseClient("prefer", relay.port(), "disable");
  EXPECT_EQ(Open(kDictionary).code, AE_SUCCESS);
  // A folder needs no login, so under prefer its answer is the relay's to give (README).
  UseClient("prefer", relay.port());
  EXPECT_EQ(Open("D:\\tables").code, AE_SUCCESS);
}

TEST_F(TlsTest, NeitherPathNorUserCrossTheWireInClear) {
  StartServer(&certificates_->server);
  for (const char* mode : {"disable", "require"}) {
    SCOPED_TRACE(std::string("TLS = ") + mode);
    Recording recording;
    Relay relay(server_->port(), [&recording](End& client, End& server, auto& stop) {
      Relay::Pump(client, server, stop, [&](bool, std::string& chunk) { recording.Add(chunk); });
    });
    UseClient(mode, relay.port());
    ASSERT_EQ(Open(kDictionary).code, AE_SUCCESS);
    EXPECT_EQ(Open("D:\\tables").code, AE_SUCCESS);
    const std::string wire = recording.bytes();
    const bool clear = std::string(mode) == "disable";
    // Without TLS the recorder sees both (so it does record); with TLS neither.
    EXPECT_EQ(wire.find("BRAMBLE.ADD") != std::string::npos, clear);
    EXPECT_EQ(wire.find("tables") != std::string::npos, clear);
    EXPECT_EQ(wire.find("n=bob") != std::string::npos, clear);
    EXPECT_EQ(wire.find(kPassword), std::string::npos);
  }
}

TEST_F(TlsTest, EveryModeSendsItsTlsHelloWithTheOffer) {
  // What the client sends before the server's first byte, as a relay sees it.
  std::mutex mutex;
  std::string before_answer;
  auto watch = [&](End& client, End& server, auto& stop) {
    bool answered = false;
    Relay::Pump(client, server, stop, [&](bool from_server, std::string& chunk) {
      std::lock_guard lock(mutex);
      answered = answered || from_server;
      if (!answered) before_answer += chunk;
    });
  };
  const std::string offer =
      protocol::Hello() +
      protocol::EncodeTls(protocol::kTls | protocol::kChannelBinding | protocol::kEarlyTlsHello);
  StartServer(&certificates_->server);
  Relay relay(server_->port(), watch);
  for (const char* mode : {"prefer", "require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE(std::string("TLS = ") + mode);
    before_answer.clear();
    UseClient(mode, relay.port());
    EXPECT_EQ(Open(kDictionary).code, AE_SUCCESS);
    EXPECT_NE(NextSessionLine().find(" tls=TLSv1.3"), std::string::npos);
    std::lock_guard lock(mutex);
    ASSERT_EQ(before_answer.substr(0, offer.size()), offer);
    // One TLS handshake record holding a ClientHello (type 1), and nothing after it.
    const std::string rest = before_answer.substr(offer.size());
    EXPECT_TRUE(protocol::IsEarlyTlsHello(rest));
    ASSERT_GT(rest.size(), 5u);
    EXPECT_EQ(rest[5], '\x01');
  }
}

// A server without TLS drops the TLS hello that came with the offer and goes on in clear; one of
// the version before (here: a relay hides the flag that announces the hello, so the server
// acts as that version did) answers the offer, takes the TLS hello for a frame of an impossible
// size and closes, and the client starts again in clear. Neither reads the hello as a request.
TEST_F(TlsTest, AServerWithoutTlsIsNeverConfusedByTheTlsHello) {
  auto hide_flag = [](End& client, End& server, auto& stop) {
    bool first = true;
    Relay::Pump(client, server, stop, [&](bool from_server, std::string& chunk) {
      const size_t last_flag_byte = protocol::kHelloSize + protocol::kFrameHeaderSize + 4;
      if (!from_server && first && chunk.size() > last_flag_byte) {
        chunk[last_flag_byte] =
            static_cast<char>(chunk[last_flag_byte] & ~protocol::kEarlyTlsHello);
      }
      first = first && from_server;
    });
  };
  StartServer(nullptr);
  Relay previous_version(server_->port(), hide_flag);
  const std::string dropped = "outcome=\"ok, goodbye\"";
  const std::string refused = "outcome=\"closed: message of ";
  struct Case {
    const char* name;
    unsigned short port;
    const char* mode;
    UNSIGNED32 code;
    std::vector<std::string> sessions;  // the server's session lines, in order
  } const cases[] = {
      {"prefer", server_->port(), "prefer", AE_SUCCESS, {dropped}},
      {"prefer, previous version",
       previous_version.port(),
       "prefer",
       AE_SUCCESS,
       {refused, dropped}},
      {"verify-full", server_->port(), "verify-full", AE_TLS_FAILED, {" tls=no "}},
      {"verify-full, previous version",
       previous_version.port(),
       "verify-full",
       AE_TLS_FAILED,
       {refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseClient(c.mode, c.port);
    Outcome outcome = Open(kDictionary);
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    for (const std::string& part : c.sessions) {
      const std::string line = NextSessionLine();
      EXPECT_NE(line.find(part), std::string::npos) << line;
      EXPECT_NE(line.find(" tls=no "), std::string::npos) << line;
    }
  }
}

TEST_F(TlsTest, BytesSlippedInBeforeTlsAreRefused) {
  StartServer(&certificates_->server);
  // A relay that adds bytes of its own to the server's answer to the offer, which travels in
  // clear: they must not be dropped, nor be taken for the server's. The client reads that answer
  // exactly, as its TLS hello has gone out with the offer: what follows is TLS's, which refuses
  // any byte that the server did not send.
  Relay relay(server_->port(), [](End& client, End& server, auto& stop) {
    bool added = false;
    Relay::Pump(client, server, stop, [&](bool server_side, std::string& chunk) {
      if (server_side && !added) chunk += "slipped in";
      added = added || server_side;
    });
  });
  UseClient("prefer", relay.port());
  Outcome slipped = Open(kDictionary);
  EXPECT_EQ(slipped.code, AE_TLS_FAILED);
  EXPECT_NE(slipped.text.find("TLS with dictserver at 127.0.0.1:" + std::to_string(relay.port()) +
                              " failed"),
            std::string::npos)
      << slipped.text;
  EXPECT_EQ(NextSessionLine().find("outcome=\"ok"), std::string::npos);
}

TEST_F(TlsTest, ChannelBindingRemovedOnTheWayIsRefused) {
  StartServer(&certificates_->server);
  // A relay that leaves TLS alone but takes kChannelBinding out of the server's offer, which
  // travels before TLS starts.
  Relay relay(server_->port(), [](End& client, End& server, auto& stop) {
    size_t from_server = 0;
    const size_t flags_end = protocol::kHelloSize + protocol::kFrameHeaderSize + 1 + 4;
    Relay::Pump(client, server, stop, [&](bool server_side, std::string& chunk) {
      if (!server_side) return;
      if (from_server < flags_end && from_server + chunk.size() >= flags_end) {
        chunk[flags_end - 1 - from_server] &= ~static_cast<char>(protocol::kChannelBinding);
      }
      from_server += chunk.size();
    });
  });
  UseClient("verify-full", relay.port());
  Outcome stripped = Open(kDictionary);
  EXPECT_EQ(stripped.code, AE_TLS_FAILED);
  EXPECT_NE(stripped.text.find("said that it cannot bind the login"), std::string::npos)
      << stripped.text;
  UseClient("verify-full", relay.port(), "disable");
  EXPECT_EQ(Open(kDictionary).code, AE_SUCCESS);

  // ChannelBinding = require: no login without TLS to bind it to.
  StartServer(nullptr);
  UseClient("prefer", server_->port(), "require");
  Outcome unbound = Open(kDictionary);
  EXPECT_EQ(unbound.code, AE_TLS_FAILED);
  EXPECT_NE(unbound.text.find("ChannelBinding = require"), std::string::npos) << unbound.text;
  EXPECT_EQ(Open("D:\\tables").code, AE_SUCCESS) << "a folder has no login to bind";
}

TEST_F(TlsTest, ARelayThatSpeaksTls12WithoutExtendedMasterSecretGetsNothing) {
  StartServer(&certificates_->server);
  Relay relay(server_->port(), TerminatingTls(certificates_->unknown_issuer, /*old_tls=*/true));
  const struct {
    const char* tls;
    const char* channel_binding;
  } settings[] = {
      {"prefer", "prefer"}, {"require", "prefer"}, {"require", "require"}, {"prefer", "disable"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(std::string("TLS = ") + setting.tls +
                 ", ChannelBinding = " + setting.channel_binding);
    UseClient(setting.tls, relay.port(), setting.channel_binding);
    Outcome outcome = Open(kDictionary);
    EXPECT_EQ(outcome.code, AE_TLS_FAILED) << outcome.text;
    EXPECT_NE(outcome.text.find("TLS 1.2 without the extended master secret"), std::string::npos)
        << outcome.text;
    EXPECT_NE(outcome.text.find("man in the middle"), std::string::npos) << outcome.text;
  }
  EXPECT_EQ(ReadFile(log_).find("BRAMBLE"), std::string::npos) << "a path reached the server";
}

// What a client of our own gets from a server that can bind, for logins that do not fit.
TEST_F(TlsTest, AServerThatOfferedBindingRefusesLoginsThatDoNotBind) {
  StartServer(&certificates_->server);
  const uint32_t binds = protocol::kTls | protocol::kChannelBinding;
  const char* stripped = "refused: channel binding stripped (possible man in the middle)";
  const struct {
    const char* what;
    uint32_t offer;
    ClientTls tls;
    const char* client_first;
    const char* outcome;  // of the session in the server's log
  } cases[] = {
      {"n over TLS that offered binding", binds, ClientTls::kLatest, "n,,n=bob,r=abcdefghijkl",
       stripped},
      {"y over TLS that offered binding", binds, ClientTls::kLatest, "y,,n=bob,r=abcdefghijkl",
       stripped},
      {"TLS 1.2 without the extended master secret", binds,
       ClientTls::kTls12WithoutExtendedMasterSecret, "p=tls-exporter,,n=bob,r=abcdefghijkl",
       "refused: TLS 1.2 without the extended master secret (possible man in the middle)"},
      {"n from a client that offered no binding", protocol::kTls, ClientTls::kLatest,
       "n,,n=bob,r=abcdefghijkl",
       "closed: connection dropped during the handshake"},  // it was challenged, then left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body =
        RawExchange(server_->port(), c.offer, c.tls, {kDictionary, "bob", c.client_first});
    std::optional<protocol::Result> result = protocol::DecodeResult(body);
    if (std::string(c.outcome) == stripped || c.tls != ClientTls::kLatest) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->code, AE_TLS_FAILED) << result->text;
      EXPECT_NE(result->text.find("man in the middle"), std::string::npos) << result->text;
    } else {
      EXPECT_EQ(protocol::TypeOf(body), protocol::Type::kSasl);
    }
    const std::string line = NextSessionLine();
    EXPECT_NE(line.find(std::string("outcome=\"") + c.outcome + "\""), std::string::npos) << line;
  }
}

TEST_F(TlsTest, AServerWithClientCaRefusesSessionsWithoutTlsBeforeReadingAPath) {
  StartServer(&certificates_->server, certificates_->ca);
  const struct {
    const char* mode;
    const char* text;
  } cases[] = {
      {"disable",
       "takes only TLS with a client certificate ([TLS] ClientCA); in ace.ini set "
       "[Remote] TLS = verify-full, and Certificate and Key"},
      {"prefer", "asks for a client certificate ([TLS] ClientCA)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TLS = ") + c.mode);
    UseClient(c.mode, server_->port());
    Outcome outcome = Open(kDictionary);
    EXPECT_EQ(outcome.code, AE_TLS_FAILED) << outcome.text;
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
    const std::string line = NextSessionLine();
    EXPECT_NE(line.find(" path=\"\" user=\"\" "), std::string::npos) << line;
  }
  // An offer that does not ask for TLS: the same refusal, in clear.
  std::optional<protocol::Result> result = protocol::DecodeResult(RawExchange(
      server_->port(), 0, ClientTls::kLatest, {kDictionary, "bob", "n,,n=bob,r=abcdefghijkl"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, AE_TLS_FAILED);
  EXPECT_NE(result->text.find("takes only TLS with a client certificate"), std::string::npos);
  EXPECT_NE(NextSessionLine().find(" path=\"\" user=\"\" outcome=\"refused: no TLS, which ClientCA "
                                   "requires\""),
            std::string::npos);
}

TEST_F(TlsTest, ACertificatesNamesReachTextsEscaped) {
  StartServer(&certificates_->hostile);
  const std::string issuer = "issued by \"Evil\\x1b[2K\\x0d\\x0aok \\xe2\\x80\\xae CA\"";
  const struct {
    const char* mode;
    fs::path ca;
    std::string path;
    std::string shown;
  } cases[] = {
      {"verify-ca", certificates_->ca, kDictionary, issuer},
      {"verify-full", certificates_->hostile_ca,
       "\\\\localhost:" + std::to_string(server_->port()) + "\\D\\tables",
       "is for 127.0.0.1, evil\\x1b[1A\\x0dok.invalid, not for localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    UseClient(c.mode, server_->port(), "prefer", c.ca);
    Outcome outcome = Open(c.path);
    EXPECT_EQ(outcome.code, AE_TLS_FAILED) << outcome.text;
    EXPECT_NE(outcome.text.find(c.shown), std::string::npos) << outcome.text;
    for (unsigned char ch : outcome.text) EXPECT_GE(ch, 0x20) << outcome.text;
    EXPECT_EQ(outcome.text.find("\xe2\x80\xae"), std::string::npos) << outcome.text;
  }
  EXPECT_TRUE(LogSays(issuer)) << ReadFile(log_);  // dictserver's own line about its certificate
}

TEST_F(TlsTest, AFifoNamedForACertificateFailsAtOnce) {
  const fs::path fifo = root_ / "fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StartServer(&certificates_->server);
  for (const char* key : {"CAFile", "Certificate"}) {
    SCOPED_TRACE(key);
    UseClient("verify-full", server_->port(), "prefer",
              std::string(key) == "CAFile" ? fifo : certificates_->ca);
    if (std::string(key) == "Certificate") {
      std::ofstream(root_ / "ace.ini", std::ios::app)
          << "Certificate = " << fifo.string() << "\nKey = " << certificates_->server.key.string()
          << "\n";
    }
    Outcome outcome = Open(kDictionary);
    EXPECT_EQ(outcome.code, AE_SETTINGS_ERROR) << outcome.text;
    EXPECT_NE(outcome.text.find(std::string(key) + " \"" + fifo.string() + "\" ([Remote] in " +
                                (root_ / "ace.ini").string() + ": it is a FIFO, not a file)"),
              std::string::npos)
        << outcome.text;
  }
  // dictserver's [TLS] Certificate too, at --check-config as at start.
  const CertificateFiles named_fifo{fifo, certificates_->server.key};
  WriteConfig(&named_fifo);
  const std::string output = (root_ / "check.txt").string();
  const int status = std::system((std::string(DICTSERVER_PATH) + " --check-config " +
                                  (root_ / "dictserver.ini").string() + " >" + output + " 2>&1")
                                     .c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(output).find("[TLS] Certificate = \"" + fifo.string() +
                                  "\" cannot be used (it is a FIFO, not a file)"),
            std::string::npos)
      << ReadFile(output);
}

}  // namespace
