// Moderation against the server binary: a fresh server per test, its one-time
// bootstrap key handed to Node clients that log in with Ed25519 identities from
// several loopback addresses and make an admin, moderators, kicks, bans, role
// changes and settings changes (tests/e2e/node/moderation_scenarios.mjs).
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process.hpp"
#include "server_process.hpp"

namespace vorlane::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = VORLANE_SERVER_BINARY;
const fs::path kE2EDir = VORLANE_E2E_DIR;

class Moderation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kE2EDir / "node" / "node_modules" / "ws")) {
      FAIL() << "the Node test clients are missing: run scripts/install-node-deps";
    }
    std::ofstream(dir_.path() / "vorlane-server.toml")
        << "[network]\nlisten = \"127.0.0.1:" << port_ << "\"\nudp_port = " << port_
        << "\nlisten_ip = \"127.0.0.1\"\ninclude_loopback = true\nmax_conns_per_ip = 64\n";
    server_ = std::make_unique<Background>(kBinary, std::vector<std::string>{}, dir_.path(), "server");
    ASSERT_TRUE(server_->waitErr("msg=\"vorlane-server started\"")) << server_->err();
  }

  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    const auto code = server_->wait(30s);
    EXPECT_EQ(code, std::optional<int>(0)) << server_->err();
    if (HasFailure()) std::cerr << "--- server log ---\n" << server_->err() << "--- end ---\n";
  }

  // The one-time key of the bootstrap file: the line after its explanation.
  std::string bootstrapKey() const {
    std::istringstream in(ReadFile(keyFile()));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
  fs::path keyFile() const { return dir_.path() / "data" / "admin-token.txt"; }

  void scenario(const std::string& name) {
    Background client("node",
                      {(kE2EDir / "node" / "moderation_scenarios.mjs").string(), std::to_string(port_),
                       name, bootstrapKey()},
                      dir_.path(), "client-" + name);
    const auto code = client.wait(120s);
    ASSERT_TRUE(code.has_value()) << "the scenario did not finish\n" << client.out();
    EXPECT_EQ(*code, 0) << client.out() << client.err();
  }

  TempDir dir_{"moderation"};
  const int port_ = FreePort();
  std::unique_ptr<Background> server_;
};

TEST_F(Moderation, BootstrapKeyMakesTheFirstAdminOnceAndKeysGrantRoles) {
  ASSERT_FALSE(bootstrapKey().empty()) << ReadFile(keyFile());
  scenario("bootstrap");
  // Redeeming the bootstrap key removed its file; the key is never logged.
  EXPECT_FALSE(fs::exists(keyFile()));
  const std::string log = server_->err();
  EXPECT_NE(log.find("msg=\"bootstrap admin token redeemed; token file removed\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"privilege token created\" component=hub role=mod"), std::string::npos) << log;
}

TEST_F(Moderation, KicksAndBansBySessionIdentityAndAddress) {
  scenario("kickban");
  EXPECT_NE(server_->err().find("msg=\"ban added\""), std::string::npos);
}

TEST_F(Moderation, RolesMovesMutesSettingsPokesAndUserDetails) { scenario("manage"); }

}  // namespace
}  // namespace vorlane::e2e
