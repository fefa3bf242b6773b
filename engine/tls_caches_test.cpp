// The remote client's TLS caches: tickets used once and evicted least recently used first, and
// one context per set of files however often they change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "testsupport/test_certificates.h"
#include "engine/tls_contexts.h"
#include "engine/tls_tickets.h"

namespace ace {
namespace {

namespace fs = std::filesystem;

struct FreeSession {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Taken = std::unique_ptr<SSL_SESSION, FreeSession>;

TEST(TicketStore, ATicketIsUsedOnce) {
  TicketStore store(4);
  SSL_SESSION* ticket = SSL_SESSION_new();
  store.Keep("server", ticket);
  Taken first(store.Take("server", true));
  EXPECT_EQ(first.get(), ticket);
  EXPECT_EQ(Taken(store.Take("server", true)), nullptr);
}

TEST(TicketStore, AFullStoreDropsTheServerUsedLeastRecently) {
  TicketStore store(2);
  store.Keep("a", SSL_SESSION_new());
  store.Keep("b", SSL_SESSION_new());
  store.Keep("a", SSL_SESSION_new());  // a new ticket from a: b is now the least recent
  store.Keep("c", SSL_SESSION_new());
  EXPECT_NE(Taken(store.Take("a", false)), nullptr);
  EXPECT_EQ(Taken(store.Take("b", false)), nullptr);
  EXPECT_NE(Taken(store.Take("c", false)), nullptr);
}

TEST(ClientContexts, AChangedCaFileTakesTheOldContextsPlace) {
  char pattern[] = "/tmp/tls_caches_test.XXXXXX";
  const fs::path root(mkdtemp(pattern));
  {
    const testsupport::TestCertificates certificates(root);
    Settings settings;
    settings.tls = TlsMode::kVerifyCa;
    settings.ca_file = certificates.ca.string();
    ClientContext first = ClientContextFor(settings);
    EXPECT_EQ(ClientContextFor(settings).context, first.context);  // shared while unchanged
    const std::weak_ptr<SSL_CTX> old = first.context;
    first = {};
    for (int change = 1; change <= 3; ++change) {
      const timespec times[2] = {{change, 0}, {change, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, settings.ca_file.c_str(), times, 0), 0);
      ClientContext changed = ClientContextFor(settings);
      EXPECT_NE(changed.trust, first.trust);
      first = changed;
    }
    first = {};
    // Nothing but the cache held the old contexts: one that was replaced is gone.
    EXPECT_TRUE(old.expired());
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ace
