/*
 * Exercises the settings code from TOML text to finished Config: parsing, environment overrides,
 * path resolution, validation, and Load, which joins them on a real file. The earlier tests work
 * in memory and compare error texts largely in full, so a reworded message or a changed rule order
 * shows up here. The LoadTest fixture gives its tests an emptied directory and checks what reaches
 * the disk. Two helpers are shared: parsed turns TOML into a Config, and lookupIn stands in for
 * the process environment.
 */
#include "config/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace vorlane::config {
namespace {
namespace fs = std::filesystem;

// A parse failure is recorded without ending the test, and the caller goes on with a default
// Config. The streamed c.error() is evaluated only when the expectation fails, so it is not
// reached on a good result.
Config parsed(std::string_view text) {
  auto c = Parse(text);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : Config{};
}

// Ties the written default file to the expected settings: the text must parse, carry these values
// and pass Validate without paths being resolved first. The upload limit works out as 25 * 1048576
// = 26214400 bytes.
TEST(Config, DefaultTextParsesToDefaultsAndValidates) {
  Config c = parsed(DefaultText());
  EXPECT_EQ(c.Server.Name, "vorlane");
  EXPECT_EQ(c.Network.ExcludeInterfaces.size(), 8u);
  EXPECT_EQ(c.Network.ExcludeInterfaces.back(), "VirtualBox Host-Only*");
  EXPECT_EQ(c.Data.MaxUploadBytes(), 25 * 1048576);
  EXPECT_TRUE(c.Validate());
  EXPECT_TRUE(DefaultText().ends_with("format = \"text\"\n"));
}

TEST(Config, ParseErrors) {
  const struct { const char *text, *want; } cases[] = {
      {"[server]\nmax_user = 3\n", "unknown key(s): server.max_user"},
      {"[server]\nmax_user = 3\n[bogus]\nx = 1\n[network]\n[[network.ice_servers]]\nurl = []\n",
       "unknown key(s): bogus.x, network.ice_servers.url, server.max_user"},
      {"[server]\nmax_users = \"many\"\n",
       "line 2 column 13: server.max_users: expected integer, got string"},
      {"[network]\npublic_ips = [1]\n", "line 2 column 15: network.public_ips: expected string, got integer"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto syntax = Parse("[server\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().text().starts_with("line 1 column ")) << syntax.error().text();
}

// A list in the document replaces the eight default patterns instead of adding to them, so an
// operator who sets it must repeat the defaults worth keeping.
TEST(Config, ListsReplaceDefaults) {
  Config c = parsed("[network]\nexclude_interfaces = [\"tun*\"]\n");
  EXPECT_EQ(c.Network.ExcludeInterfaces, std::vector<std::string>{"tun*"});
}

TEST(Config, ValidationMessagesInRuleOrder) {
  const struct {
    const char* toml;
    const char* want;
  } cases[] = {
      {"[server]\nmax_users = 0\n[log]\nformat = \"xml\"\n",
       "server.max_users: must be 1..1024, got 0\nlog.format: must be text or json, got \"xml\""},
      {"[server]\nname = \"  \"\n", "server.name: must be 1..64 characters"},
      {"[server]\nafk_channel_name = \"\"\nafk_after_sec = 90000\n",
       "server.afk_after_sec: must be 0..86400, got 90000\nserver.afk_after_sec: requires server.afk_channel_name"},
      {"[network]\nlisten = \"9987\"\n", "network.listen: must be host:port or :port, got \"9987\""},
      {"[network]\nlisten = \"example.com:0\"\n",
       "network.listen: invalid port \"0\"\nnetwork.listen: host must be an IP address, got \"example.com\""},
      {"[network]\nice_tcp_port = -2\nlisten_ip = \"eth0\"\n",
       "network.ice_tcp_port: must be -1 (off), 0 (share the listen port) or 1..65535, got -2\n"
       "network.listen_ip: not an IP address: \"eth0\""},
      {"[network]\npublic_ips = [\"0.0.0.0\", \" 203.0.113.9 \", \"ff02::1\", \"x\", \"::ffff:224.0.0.1\", "
       "\"::ffff:0.0.0.0\", \"::ffff:203.0.113.9\"]\n",
       "network.public_ips: not a usable IP address: \"0.0.0.0\"\n"
       "network.public_ips: not a usable IP address: \"ff02::1\"\n"
       "network.public_ips: not a usable IP address: \"x\"\n"
       "network.public_ips: not a usable IP address: \"::ffff:224.0.0.1\"\n"
       "network.public_ips: not a usable IP address: \"::ffff:0.0.0.0\""},
      {"[network]\nexclude_interfaces = [\"eth[\", \"ok*\", \"x\\\\\"]\n",
       "network.exclude_interfaces: invalid pattern \"eth[\"\nnetwork.exclude_interfaces: invalid pattern \"x\\\\\""},
      {"[[network.ice_servers]]\nurls = []\n[[network.ice_servers]]\nurls = [\"stun:a\", \"http://b\"]\n",
       "network.ice_servers[0].urls: must not be empty\n"
       "network.ice_servers[1].urls: unsupported URL \"http://b\" (want stun:, stuns:, turn: or turns:)"},
      {"[tls]\nmode = \"files\"\ncert_file = \"a.pem\"\n", "tls: mode \"files\" requires cert_file and key_file"},
      {"[tls]\nmode = \"acme\"\nacme_http_port = 70000\n",
       "tls.acme_domain: required for mode \"acme\"\ntls.acme_http_port: must be 0..65535, got 70000"},
      {"[tls]\nmode = \"manual\"\n", "tls.mode: must be \"self-signed\", \"files\" or \"acme\", got \"manual\""},
      {"[tls]\nacme_http_port = 70000\n", nullptr},  // no port rule outside acme mode
      {"[data]\ndir = \" \"\nhistory_days = -1\nmax_upload_mb = 4097\n",
       "data.dir: must not be empty\ndata.history_days: must be 0..36500, got -1\n"
       "data.max_upload_mb: must be 0..4096, got 4097"},
      {"[limits]\nchat_per_10s = 0\nrequests_per_sec = 1001\n",
       "limits.chat_per_10s: must be 1..1000, got 0\nlimits.requests_per_sec: must be 1..1000, got 1001"},
      {"[screen]\nmax_sources_per_user = 17\nmax_kbps = -1\n",
       "screen.max_sources_per_user: must be 1..16, got 17\nscreen.max_kbps: must be 0 (no limit)..1000000, got -1"},
      {"[log]\nlevel = \"loud\"\n", "log.level: must be debug, info, warn or error, got \"loud\""},
  };
  for (const auto& c : cases) {
    Config cfg = parsed(c.toml);
    // Resolving comes first, so the blank data.dir case also requires ResolvePaths not to join " "
    // onto /base; otherwise the directory would no longer count as empty and its message would be
    // lost.
    cfg.ResolvePaths("/base");
    auto r = cfg.Validate();
    if (!c.want) {
      EXPECT_TRUE(r) << c.toml << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().text(), c.want) << c.toml;
  }
}

TEST(Config, ValidationNormalisesAndCountsCharacters) {
  Config c;
  // The replace call empties its 128-character string, so the name is 64 letters with two spaces
  // before and one after, 67 in all. It passes the limit of 64 only because Validate trims before
  // it counts, and the checks below read the trimmed values back from the same object.
  c.Server.Name = "  " + std::string(64 * 2, 'x').replace(0, 128, "") + std::string(64, 'a') + " ";
  c.Server.AFKChannelName = " Away ";
  c.Log.Level = "WARN";
  c.TLS.Mode = "acme";
  c.TLS.ACMEDomain = " voice.example.org\t";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.Server.Name, std::string(64, 'a'));
  EXPECT_EQ(c.Server.AFKChannelName, "Away");
  EXPECT_EQ(c.Log.Level, "warn");
  EXPECT_EQ(c.TLS.ACMEDomain, "voice.example.org");

  std::string nonAscii;
  for (int i = 0; i < 64; ++i) nonAscii += "\xc3\xa9";
  c.Server.Name = nonAscii;
  EXPECT_TRUE(c.Validate()) << "64 characters of two bytes each";
  c.Server.Name += "\xc3\xa9";
  EXPECT_FALSE(c.Validate());

  Config w;
  w.Server.Welcome = std::string(4097, '\x01') + std::string(4096, 'x');  // bytes count, not characters
  EXPECT_FALSE(w.Validate());
}

using Env = std::map<std::string, std::string>;
// The returned lambda holds env by reference, so the map must outlive it. Passing a temporary Env
// works below because it lives until the whole ApplyEnv expression ends; keeping such a lambda in
// a variable would leave it dangling.
auto lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
    return std::nullopt;
  };
}

TEST(Config, EnvironmentOverrides) {
  Config c;
  c.Server.Password = "file-secret";
  c.Network.PublicIPs = {"198.51.100.1"};
  // The padded port is trimmed and goes to both Listen and UDPPort, while ICETCPPort stays 0.
  // Commas, semicolons and whitespace separate addresses, and the empty pieces between them are
  // dropped, so three addresses replace the one set above.
  Env env{{"VORLANE_PORT", " 7000 "}, {"VORLANE_PUBLIC_IPS", "203.0.113.1, 203.0.113.2;;\t2001:db8::1"},
          {"VORLANE_DATA_DIR", " /srv/vorlane "}, {"VORLANE_PASSWORD", ""}, {"VORLANE_LOG_LEVEL", "  "}};
  ASSERT_TRUE(c.ApplyEnv(lookupIn(env)));
  EXPECT_EQ(c.Network.Listen, ":7000");
  EXPECT_EQ(c.Network.UDPPort, 7000);
  EXPECT_EQ(c.Network.ICETCPPort, 0);
  EXPECT_EQ(c.Network.PublicIPs, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "2001:db8::1"}));
  EXPECT_EQ(c.Data.Dir, "/srv/vorlane");
  EXPECT_EQ(c.Server.Password, "") << "set but empty removes the password";
  EXPECT_EQ(c.Log.Level, "info") << "blank is ignored";

  Config v6;
  v6.Network.Listen = "[::1]:9987";
  ASSERT_TRUE(v6.ApplyEnv(lookupIn(Env{{"VORLANE_PORT", "7000"}})));
  EXPECT_EQ(v6.Network.Listen, "[::1]:7000");

  Config unset;
  unset.Server.Password = "kept";
  ASSERT_TRUE(unset.ApplyEnv(lookupIn(Env{{"VORLANE_PUBLIC_IPS", ""}})));
  EXPECT_EQ(unset.Server.Password, "kept");
  EXPECT_TRUE(unset.Network.PublicIPs.empty());

  for (const char* bad : {"0", "abc", "65536", "-5"}) {
    Config b;
    auto r = b.ApplyEnv(lookupIn(Env{{"VORLANE_PORT", bad}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), fmt::format("config: VORLANE_PORT=\"{}\" is not a valid port", bad));
  }
}

TEST(Config, PortsAndPaths) {
  Config c;
  EXPECT_EQ(c.Network.TCPPort(), 9987);
  EXPECT_TRUE(c.Network.ICETCPShared());
  c.Network.ICETCPPort = 9987;
  EXPECT_TRUE(c.Network.ICETCPShared());
  EXPECT_EQ(c.Network.ICETCPSeparatePort(), 0);
  c.Network.ICETCPPort = 4443;
  EXPECT_FALSE(c.Network.ICETCPShared());
  EXPECT_EQ(c.Network.ICETCPSeparatePort(), 4443);
  c.Network.Listen = "nonsense";
  EXPECT_EQ(c.Network.TCPPort(), 0);

  // The certs/.. pair folds away when the path is made absolute, and the already absolute key path
  // is left as it is.
  c.TLS.CertFile = "certs/../tls/a.pem";
  c.TLS.KeyFile = "/abs/key.pem";
  c.ResolvePaths("/etc/vorlane");
  EXPECT_EQ(c.Data.Dir, "/etc/vorlane/data");
  EXPECT_EQ(c.TLS.CertFile, "/etc/vorlane/tls/a.pem");
  EXPECT_EQ(c.TLS.KeyFile, "/abs/key.pem");
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("config-load-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(LoadTest, WritesPrivateDefaultFileInMissingDirectoryOnce) {
  const fs::path path = root_ / "etc" / "nested" / "vorlane-server.toml";
  bool wrote = false;
  auto c = Load(path, wrote);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(c->Data.Dir, (root_ / "etc" / "nested" / "data").string());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner-only access matters because the file can hold the server password and TURN credentials.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, DefaultText());

  // wrote is still true from the first call, so Load must set it to false itself.
  auto again = Load(path, wrote);
  ASSERT_TRUE(again);
  EXPECT_FALSE(wrote) << "an existing file is read, never rewritten";
}

TEST_F(LoadTest, AFailedDefaultWriteLeavesNoFileBehind) {
  const fs::path path = root_ / "vorlane-server.toml";
  // A file size limit cuts the write short; it is set in a child process so that
  // the test process itself keeps writing normally.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // With SIGXFSZ ignored, going over the limit makes the write fail with an error; the default
  // action would kill the child before Load could clean up.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool wrote = true;
    auto c = Load(path, wrote);
    // The child reports through its exit status alone. _exit skips the fixture's TearDown, which
    // would otherwise delete the directory the parent still uses.
    const bool refused = !c && c.error().text().starts_with("config: write default " + path.string() + ": ");
    ::_exit(refused && !wrote && !fs::exists(path) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-off file was left or the failure not reported";

  bool wrote = false;
  auto c = Load(path, wrote);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(wrote) << "the next start writes the whole default file";
}

TEST_F(LoadTest, ReportsEveryProblemUnderTheFileName) {
  const fs::path path = root_ / "bad.toml";
  std::ofstream(path) << "[server]\nmax_users = 0\n[log]\nformat = \"xml\"\n";
  bool wrote = true;
  auto c = Load(path, wrote);
  ASSERT_FALSE(c);
  EXPECT_FALSE(wrote);
  // The file name prefixes the joined error once, not each line of it.
  EXPECT_EQ(c.error().text(), "config " + path.string() +
                                  ": server.max_users: must be 1..1024, got 0\nlog.format: must be text or json, got \"xml\"");

  std::ofstream(path) << "[server\n";
  auto syntax = Load(path, wrote);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().text().starts_with("config " + path.string() + ": line 1 column"));
}

}  // namespace
}  // namespace vorlane::config
