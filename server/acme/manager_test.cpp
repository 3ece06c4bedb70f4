/*
 * Exercises the certificate manager without a network: Start is never called, so what New finds in
 * the cache directory is all a handshake can be served from. The fixture gives a test an emptied
 * directory and a capturing logger. A test writes the cached certificate first, since the cache is
 * read while the manager is made, then asks for certificates and checks the answers and log lines.
 */
#include "acme/manager.hpp"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vorlane::acme {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; a directory left behind
    // under a reused id is cleared before use.
    dir_ = fs::temp_directory_path() / fmt::format("acme-manager-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A cached certificate for `host` as the manager writes it: key, then chain.
  void cache(const std::string& host) {
    auto pair = tlsutil::GenerateSelfSigned(std::vector<std::string>{host}, {}, std::chrono::system_clock::now());
    ASSERT_TRUE(pair);
    std::ofstream(dir_ / "certificate.pem") << pair->keyPEM << pair->certPEM;
  }

  Result<std::unique_ptr<Manager>> manager(std::string domain) {
    return Manager::New({.domain = std::move(domain), .cacheDir = dir_, .log = log_.logger()});
  }

  fs::path dir_;
  log::Capture log_;
};

TEST_F(ManagerTest, ServesOnlyItsDomainAndNeverWaits) {
  cache("voice.example.org");
  // The configured name is in mixed case while the cached certificate and the hello are in lower
  // case, so this also checks that the match ignores case.
  auto m = manager("Voice.Example.org");
  ASSERT_TRUE(m) << m.error().text();
  auto served = (*m)->GetCertificate({.serverName = "voice.example.org", .alpnOffered = {"http/1.1"}});
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_FALSE(log_.contains("no certificate yet"));

  struct Case {
    tlsutil::ClientHello hello;
    std::string why;
  };
  // The third hello has the right name and a certificate is held, yet it is refused: its sole
  // protocol makes it a challenge, and no order is running.
  const std::vector<Case> refused = {
      {{.serverName = "other.example.org", .alpnOffered = {}}, "no certificate for host \"other.example.org\""},
      {{.serverName = "", .alpnOffered = {}}, "the client sent no server name"},
      {{.serverName = "voice.example.org", .alpnOffered = {"acme-tls/1"}}, "no TLS-ALPN-01 challenge pending"},
  };
  for (const auto& c : refused) {
    auto r = (*m)->GetCertificate(c.hello);
    ASSERT_FALSE(r) << c.why;
    EXPECT_THAT(r.error().text(), HasSubstr(c.why));
  }
  // Offering acme-tls/1 among other protocols is an ordinary handshake.
  EXPECT_TRUE((*m)->GetCertificate({.serverName = "voice.example.org", .alpnOffered = {"http/1.1", "acme-tls/1"}}));
  EXPECT_EQ((*m)->HTTPChallenge("any"), std::nullopt);
}

TEST_F(ManagerTest, WithoutAUsableCacheHandshakesFailWithAReason) {
  cache("other.example.org");  // a certificate for another name is not used
  auto m = manager("voice.example.org");
  ASSERT_TRUE(m);
  auto r = (*m)->GetCertificate({.serverName = "voice.example.org", .alpnOffered = {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("being obtained"));
  EXPECT_TRUE(log_.contains("cached certificate not used"));
  EXPECT_TRUE(log_.contains("level=WARN msg=\"no certificate yet"));
}

TEST_F(ManagerTest, RefusesNamesThatAreNotDNSNames) {
  // The last name has a label of 64 characters, one more than the 63 DNS allows.
  const std::vector<std::string> bad = {"",           "../etc",    "a..b",     "-a.example",
                                       "a-.example", "a_b.example", "*.example", "example.",
                                       std::string(64, 'a') + ".example"};
  for (const auto& name : bad) EXPECT_FALSE(manager(name)) << name;
}

}  // namespace
}  // namespace vorlane::acme
