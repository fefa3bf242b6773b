#include "bench/tls_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

double ThreadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

Context ServerContext(const testsupport::CertificateFiles& files) {
  Context context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(context.get(), 1);
  static const unsigned char kSessionContext[] = "probe";
  SSL_CTX_set_session_id_context(context.get(), kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the probe's server cannot load its certificate");
  }
  return context;
}

Context ClientContext(const std::filesystem::path& ca) {
  Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(context.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (SSL_CTX_load_verify_locations(context.get(), ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("the probe's client cannot load the CA");
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// One handshake, resumed from *ticket when it holds one; *ticket then holds the new ticket.
void Handshake(SSL_CTX* server_context, SSL_CTX* client_context, SSL_SESSION** ticket) {
  SSL* server = SSL_new(server_context);
  SSL* client = SSL_new(client_context);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client), "127.0.0.1");
  if (*ticket != nullptr) {
    SSL_set_session(client, *ticket);
    SSL_SESSION_free(*ticket);  // used once
    *ticket = nullptr;
  }
  for (int step = 0; step < 16 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server));
       ++step) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  // The ticket comes after the handshake, as the client reads.
  char byte = 0;
  size_t done = 0;
  SSL_write_ex(server, "x", 1, &done);
  SSL_read_ex(client, &byte, 1, &done);
  if (!SSL_is_init_finished(client) || done != 1) {
    throw std::runtime_error("the probe's handshake failed");
  }
  *ticket = SSL_get1_session(client);
  SSL_shutdown(client);
  SSL_shutdown(server);
  SSL_free(client);
  SSL_free(server);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

HandshakeCost ProbeOpenSslHandshakes(const testsupport::TestCertificates& certificates,
                                     int count) {
  Context server = ServerContext(certificates.server);
  Context client = ClientContext(certificates.ca);
  std::vector<double> full, resumed;
  SSL_SESSION* ticket = nullptr;
  for (int i = 0; i < count; ++i) {
    SSL_SESSION_free(ticket);
    ticket = nullptr;
    double start = ThreadMs();
    Handshake(server.get(), client.get(), &ticket);
    full.push_back(ThreadMs() - start);
    start = ThreadMs();
    Handshake(server.get(), client.get(), &ticket);
    resumed.push_back(ThreadMs() - start);
  }
  SSL_SESSION_free(ticket);
  return {Median(full), Median(resumed)};
}

}  // namespace bench
