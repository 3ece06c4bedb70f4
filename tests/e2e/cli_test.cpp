// The command line as an operator meets it: the built binary run in a fresh
// working directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "process.hpp"
#include "store/store.hpp"

namespace vorlane::e2e {
namespace {
namespace fs = std::filesystem;

const fs::path kBinary = VORLANE_SERVER_BINARY;

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// GoogleTest builds a new fixture for each test, so runs within one test share dir_ and see the
// files earlier runs left, while other tests do not. Relative paths given to the binary resolve
// under dir_.
class CLI : public ::testing::Test {
 protected:
  TempDir dir_{"cli"};
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return e2e::Run(kBinary, args, dir_.path(), env);
  }
  // A database made by the server's own store code, as a first start leaves it.
  void makeDatabase(const fs::path& dataDir) {
    fs::create_directories(dataDir);
    auto db = store::Store::Open(dataDir / "vorlane.db");
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without a
    // usable database.
    ASSERT_TRUE(db) << db.error().text();
    store::BootstrapSeed seed;
    seed.Name = "test";
    seed.MaxUsers = 8;
    seed.Now = 1;
    ASSERT_TRUE((*db)->Bootstrap(store::Ctx::Background(), seed));
    ASSERT_TRUE((*db)->Close());
  }
};

TEST_F(CLI, VersionHelpAndUsageErrors) {
  const auto version = run({"-version", "token", "create"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(startsWith(version.out, "vorlane-server/0.2.0 (")) << version.out;
  // Running "token create" would have written the default configuration, so the missing file shows
  // that -version won over the words after it.
  EXPECT_FALSE(fs::exists(dir_.path() / "vorlane-server.toml")) << "-version ignores the command";
  EXPECT_EQ(run({"version"}).out, version.out);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"help"}, {"--help"}}) {
    const auto help = run(args);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(startsWith(help.out, "vorlane-server vorlane-server/0.2.0 (")) << help.out;
    EXPECT_NE(help.out.find("\nUsage:\n  vorlane-server [flags]                        run the server\n"),
              std::string::npos);
    EXPECT_NE(help.out.find("\nFlags:\n  -config string\n"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }

  const auto badFlag = run({"-bogus"});
  EXPECT_EQ(badFlag.exitCode, 2);
  EXPECT_TRUE(startsWith(badFlag.err, "flag provided but not defined: -bogus\nvorlane-server vorlane-server/"));
  EXPECT_EQ(badFlag.out, "");

  const auto unknown = run({"x"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_TRUE(startsWith(unknown.err, "unknown command \"x\"\nvorlane-server vorlane-server/")) << unknown.err;
}

TEST_F(CLI, SubcommandArgumentErrors) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"token"}, 2, "usage: vorlane-server token create [-role admin|mod]\n"},
      {{"token", "make"}, 2, "usage: vorlane-server token create [-role admin|mod]\n"},
      {{"token", "create", "-role", "user"}, 2, "invalid role \"user\" (want admin or mod)\n"},
      {{"backup"}, 2, "usage: vorlane-server backup <file>\n"},
      {{"backup", "a", "b"}, 2, "usage: vorlane-server backup <file>\n"},
      {{"backup", ""}, 2, "usage: vorlane-server backup <file>\n"},
  };
  for (const auto& c : cases) {
    const auto o = run(c.args);
    EXPECT_EQ(o.exitCode, c.code) << c.args[0];
    // Equality rather than a prefix: a subcommand's usage error prints its one line without the
    // general help. An empty backup file name counts as a missing one.
    EXPECT_EQ(o.err, c.err);
  }
  const auto help = run({"token", "create", "-h"});
  EXPECT_EQ(help.exitCode, 2);
  EXPECT_NE(help.err.find("Usage of token create:\n  -role string\n"), std::string::npos) << help.err;
}

TEST_F(CLI, SubcommandsNeverCreateADatabase) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"token", "create"}, {"backup", "copy.db"}}) {
    const auto o = run(args);
    EXPECT_EQ(o.exitCode, 1);
    const std::string db = (dir_.path() / "data" / "vorlane.db").string();
    EXPECT_TRUE(startsWith(o.err, "no database at " + db + ": ")) << o.err;
    EXPECT_NE(o.err.find("(pass the same -config and -data as the running server, or start the server once first)"),
              std::string::npos);
    // Checked after each run because opening an SQLite file normally creates it; a mistyped data
    // directory has to end in an error rather than in a new, empty database.
    EXPECT_FALSE(fs::exists(db));
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "vorlane-server.toml")) << "subcommands load (and write) the configuration";
}

TEST_F(CLI, TokenCreateAndBackupAgainstAServerDatabase) {
  makeDatabase(dir_.path() / "state");

  const auto token = run({"-data", "state", "token", "create", "-role", "mod"});
  ASSERT_EQ(token.exitCode, 0) << token.err;
  // The explanation goes to stderr and the key alone to stdout, so a script can capture the key.
  EXPECT_EQ(token.err, "One-time mod privilege key (redeem it in the client under \"Use privilege key\"):\n");
  // At least 17 characters, the newline among them, so the key itself has 16 or more; the
  // assertion also keeps back() off an empty string.
  ASSERT_GT(token.out.size(), 16u);
  EXPECT_EQ(token.out.back(), '\n');

  // Nothing creates "copies", so the system could not resolve this path as written; success and
  // the message below show that it was shortened to copy.db first.
  const auto backup = run({"-data", "state", "backup", "copies/../copy.db"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const fs::path copy = dir_.path() / "copy.db";
  EXPECT_EQ(backup.out, "database backed up to " + copy.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The copy is a working database: the key minted before the backup is in it.
  auto db = store::Store::OpenExisting(copy);
  ASSERT_TRUE(db) << db.error().text();
  std::string key = token.out;
  key.pop_back();
  auto use = (*db)->UseToken(store::Ctx::Background(), key);
  ASSERT_TRUE(use) << use.error().text();
  EXPECT_TRUE(use->Found);
  EXPECT_EQ(use->Role, "mod");
  (*db)->Close();
}

// Runs one statement on a database file behind the store's back; gives the first
// column of the last row.
std::string sqliteValue(const fs::path& db, const std::string& statement) {
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  std::string value;
  // The callback runs once per row and overwrites value, so the last row wins. A statement without
  // rows, such as setting user_version, leaves value empty, and a NULL column gives "".
  sqlite3_exec(
      c, statement.c_str(),
      [](void* out, int, char** cols, char**) {
        *static_cast<std::string*>(out) = cols[0] != nullptr ? cols[0] : "";
        return 0;
      },
      &value, nullptr);
  sqlite3_close(c);
  return value;
}

TEST_F(CLI, SubcommandsNeverUpgradeAnOlderDatabase) {
  const fs::path db = dir_.path() / "data" / "vorlane.db";
  makeDatabase(db.parent_path());
  // Only the version number changes; the tables stay those of the current schema, so the refusal
  // below rests on that number alone.
  sqliteValue(db, "PRAGMA user_version = 2");  // as an older server left it
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"token", "create"}, {"backup", "copy.db"}}) {
    const auto o = run(args);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "store: database schema version 2 is older than this program's (3): start the server to upgrade\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(sqliteValue(db, "PRAGMA user_version"), "2");
  EXPECT_FALSE(fs::exists(dir_.path() / "copy.db"));
}

// A TCP port on every interface that this test holds, so that a server asked to
// listen on it fails at once.
class HeldPort {
 public:
  HeldPort() {
    // SOCK_CLOEXEC keeps the descriptor out of the server process that a test starts, so closing
    // it here really frees the port.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off the socket takes the IPv4 side too, so a server listening on either
    // family collides with it.
    int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    // sin6_port is still zero, so bind picks a free port and getsockname writes it back into addr,
    // in network byte order. The chain stops at the first call that fails.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port_ = ntohs(addr.sin6_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CLI, FirstStartWritesCommentedDefaultsAndAServingFailureExitsOne) {
  HeldPort busy;
  // The test does not create "etc", so the binary has to. The port from the environment decides
  // where the server listens, yet the file it writes keeps the default ":9987". busy must stay
  // alive until this run has ended.
  const auto o = run({"-config", "etc/vorlane-server.toml"}, {{"VORLANE_PORT", std::to_string(busy.port())}});
  EXPECT_EQ(o.exitCode, 1);
  const fs::path cfg = dir_.path() / "etc" / "vorlane-server.toml";
  ASSERT_TRUE(fs::exists(cfg));
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(startsWith(text, "# vorlane-server configuration\n#\n"));
  EXPECT_NE(text.find("\n[network]\n# TCP address for HTTPS + WebSocket signaling and the file API.\nlisten = \":9987\"\n"),
            std::string::npos);
  EXPECT_NE(o.err.find("level=INFO msg=\"wrote default configuration\" file=etc/vorlane-server.toml"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("level=ERROR msg=\"server failed\" err=\"listen :" + std::to_string(busy.port()) + ": bind: "),
            std::string::npos)
      << o.err;
}

TEST_F(CLI, BrokenConfigurationReportsEveryProblem) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the binary reads it.
  std::ofstream(dir_.path() / "vorlane-server.toml")
      << "[server]\nmax_users = 0\n[network]\nudp_port = 0\n[log]\nformat = \"xml\"\n";
  const auto o = run({});
  EXPECT_EQ(o.exitCode, 1);
  // All three problems come out of one run, one per line, and only the first line carries the file
  // prefix.
  EXPECT_EQ(o.err,
            "config vorlane-server.toml: server.max_users: must be 1..1024, got 0\n"
            "network.udp_port: must be 1..65535, got 0\n"
            "log.format: must be text or json, got \"xml\"\n");

  // The broken file is still in place, yet the bad variable is the only complaint.
  const auto env = run({}, {{"VORLANE_PORT", "abc"}});
  EXPECT_EQ(env.err, "config: VORLANE_PORT=\"abc\" is not a valid port\n");
  EXPECT_EQ(env.exitCode, 1);
}

}  // namespace
}  // namespace vorlane::e2e
