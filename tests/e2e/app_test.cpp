// The whole server as an operator runs it: the built binary in a temporary
// working directory, listening on a free loopback port, driven over HTTPS and
// WebSocket and stopped with signals.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstring>
#include <memory>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "https_client.hpp"
#include "process.hpp"
#include "server_process.hpp"
#include "store/store.hpp"

namespace vorlane::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = VORLANE_SERVER_BINARY;
const fs::path kE2EDir = VORLANE_E2E_DIR;

// Where text first occurs, or npos; for checking the order of log lines.
size_t at(const std::string& haystack, const std::string& needle) { return haystack.find(needle); }

std::string readAll(const fs::path& p) { return ReadFile(p); }

// Each test runs the built binary in its own temporary directory on its own port, so it starts
// without a database or key file. writeConfig comes before start, and a second start in the same
// test finds the data the first one left.
class App : public ::testing::Test {
 protected:
  TempDir dir_{"app"};
  const int port_ = FreePort();

  // The configuration: loopback only, the given extra lines appended per section.
  void writeConfig(const std::string& network = "", const std::string& rest = "") {
    // Lines in network land inside the [network] table because no other header precedes them; rest
    // has to open its own tables. Opening truncates, so a second call replaces the whole file, and
    // the temporary stream closes it at the end of the statement.
    std::ofstream(dir_.path() / "vorlane-server.toml")
        << "[network]\nlisten = \"127.0.0.1:" << port_ << "\"\nudp_port = " << port_
        << "\nlisten_ip = \"127.0.0.1\"\ninclude_loopback = true\n"
        << network << "\n"
        << rest;
  }

  std::unique_ptr<Background> start(const std::string& name = "server",
                                    const std::map<std::string, std::string>& env = {}) {
    auto s = std::make_unique<Background>(kBinary, std::vector<std::string>{}, dir_.path(), name, env);
    // Requests and log checks in the tests rely on this line having been written; when it does not
    // come, the failure is recorded and the process still returned.
    EXPECT_TRUE(s->waitErr("msg=\"vorlane-server started\"")) << s->err();
    return s;
  }

  // SIGTERM, then the orderly shutdown and exit code 0.
  void stop(Background& s) {
    s.signal(SIGTERM);
    const auto code = s.wait(60s);
    ASSERT_TRUE(code.has_value()) << "still running after SIGTERM\n" << s.err();
    EXPECT_EQ(*code, 0) << s.err();
    const std::string err = s.err();
    // Both positions have to be checked before they are compared: npos is the largest value, so a
    // missing bye would otherwise satisfy the order check.
    ASSERT_NE(at(err, "msg=\"shutting down\""), std::string::npos) << err;
    ASSERT_NE(at(err, "msg=bye"), std::string::npos) << err;
    EXPECT_LT(at(err, "msg=\"shutting down\""), at(err, "msg=bye"));
  }

  fs::path dataDir() const { return dir_.path() / "data"; }
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Must be bound before the server starts, since a datagram sent to a path without a socket is
  // lost.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // After 30 s without a message recv fails and next() returns an empty string, so a comparison
    // fails instead of the test hanging.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string next() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(App, ServesHealthAndInformationPageAndStopsInOrder) {
  writeConfig();
  NotifySocket notify(dir_.path() / "notify.sock");
  auto s = start("server", {{"NOTIFY_SOCKET", (dir_.path() / "notify.sock").string()}});
  EXPECT_EQ(notify.next(), "READY=1");

  const auto health = HTTPSGet(port_, "/healthz");
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_NE(health.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << health.head;
  EXPECT_NE(health.head.find("Cache-Control: no-store\r\n"), std::string::npos) << health.head;

  // The Host sent here is unlike the listening address, which shows that the page repeats the name
  // the client used.
  const std::string host = "voice.example.test:" + std::to_string(port_);
  const auto info = HTTPSGet(port_, "/", host);
  ASSERT_EQ(info.status, 200) << info.error;
  ASSERT_EQ(info.fingerprint.size(), 64u);
  const std::string port = std::to_string(port_);
  // The page is compared whole, with the fingerprint taken from the TLS handshake, so it cannot
  // name a certificate other than the one served.
  EXPECT_EQ(info.body, "vorlane\n\nvorlane-server 0.2.0\nUsers online: 0/64\nConnect with the vorlane desktop client to " +
                           host + " (TCP " + port + ", UDP " + port + ").\nCertificate SHA-256: " + info.fingerprint +
                           "\n");
  for (const char* h : {"Content-Type: text/plain; charset=utf-8\r\n", "X-Content-Type-Options: nosniff\r\n",
                        "Cache-Control: no-store\r\n"}) {
    EXPECT_NE(info.head.find(h), std::string::npos) << h << info.head;
  }

  // 405 is expected for a wrong method on a path that exists or on the root, 404 for an unknown
  // path; /ws/ with its trailing slash counts as unknown.
  const struct {
    std::string request;
    int status;
  } refused[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"GET /ws/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
  };
  for (const auto& r : refused) EXPECT_EQ(HTTPSRequest(port_, r.request).status, r.status) << r.request;

  // Each finished connection gives its place in the per-address count back: many
  // more than the limit (64) in a row are all served.
  for (int i = 0; i < 80; ++i) {
    const auto r = HTTPSGet(port_, "/healthz");
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.error;
  }

  // The start-up summary, and the admin key kept out of the log: standard error is
  // no terminal here, so the banner names the private key file only.
  const std::string err = s->err();
  EXPECT_NE(err.find("tls=self-signed fingerprint=" + info.fingerprint + " data=" + dataDir().string() +
                     " password=false"),
            std::string::npos)
      << err;
  // The space after the address matters: it shows that the list ends there and no second candidate
  // follows.
  EXPECT_NE(err.find("candidates=127.0.0.1 "), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"voice over TCP for UDP-blocked clients shares the signaling port"), std::string::npos);
  const fs::path keyFile = dataDir() / "admin-token.txt";
  const std::string keyText = readAll(keyFile);
  ASSERT_TRUE(keyText.starts_with("vorlane admin privilege key (one-time use, redeem it in the client):\n")) << keyText;
  // Cuts out the second line. With the text ab, newline, KEY, newline, the size is 7 and the first
  // newline at 2, so the length is 7 - 2 - 2 = 3, which leaves off the final newline.
  const std::string key = keyText.substr(keyText.find('\n') + 1, keyText.size() - keyText.find('\n') - 2);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(err.find(key), std::string::npos) << "the admin key must not reach a log";
  EXPECT_NE(err.find("ADMIN PRIVILEGE KEY: stored in " + keyFile.string()), std::string::npos) << err;
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dataDir()).permissions() & fs::perms::all, fs::perms::owner_all);

  stop(*s);
  // The datagram waits in the socket's queue, so it can be read after the server has exited.
  EXPECT_EQ(notify.next(), "STOPPING=1");
}

// Everything a program wrote to the terminal, read until `until` appears.
std::string readTerminal(int master, const std::string& until) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Polls for 100 ms at a time so that the 30 s deadline is noticed while the program is silent;
    // a blocking read would miss it.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux reading the master fails once the last slave descriptor is closed, so an exited
    // server ends the loop before the deadline.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(App, OnATerminalTheBannerShowsTheAdminKey) {
  writeConfig();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Background s(kBinary, {}, dir_.path(), "server", {}, slave);
  ::close(slave);
  // The test's own slave descriptor is closed by now; kept open, it would hide the server's exit
  // from readTerminal.
  const std::string console = readTerminal(master, "msg=\"vorlane-server started\"");
  const fs::path keyFile = dataDir() / "admin-token.txt";
  const std::string keyText = readAll(keyFile);
  const std::string key = keyText.substr(keyText.find('\n') + 1, keyText.size() - keyText.find('\n') - 2);
  ASSERT_FALSE(key.empty()) << keyText;
  const std::string rule(72, '=');
  // The terminal driver turns a newline into carriage return and newline, so the expected text has
  // both.
  EXPECT_NE(console.find(rule + "\r\n  ADMIN PRIVILEGE KEY: " + key + "\r\n  (also stored in " + keyFile.string() +
                         ")\r\n" + rule),
            std::string::npos)
      << console;
  // 21 is the length of the label with its colon and space. Equality means the key's first
  // occurrence is the one in the banner; an earlier one would give a smaller position.
  EXPECT_EQ(console.find(key), console.find("ADMIN PRIVILEGE KEY: " + key) + 21) << "the key is in the banner only";
  s.signal(SIGTERM);
  // The terminal has to be drained and kept open while the server shuts down: its writes could
  // block on a full buffer, and closing the master would hang up the terminal.
  readTerminal(master, "msg=bye");
  ::close(master);
  const auto code = s.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(App, ServerPasswordHidesUsersOnlineAndICEOffTheSharedPortDropsTheMultiplexer) {
  const int icePort = FreePort();
  // The value -1 turns ICE over TCP off, and the other case gives it a port of its own; in neither
  // does it share the signaling port.
  const struct {
    std::string network, iceTCP;  // iceTCP: the ice_tcp attribute expected, "" = none
  } cases[] = {
      {"ice_tcp_port = -1\n", ""},
      {"ice_tcp_port = " + std::to_string(icePort) + "\n", "127.0.0.1:" + std::to_string(icePort)},
  };
  for (const auto& c : cases) {
    writeConfig(c.network, "[server]\npassword = \"open sesame\"\n");
    auto s = start("server-" + std::to_string(&c - cases));
    const auto info = HTTPSGet(port_, "/", "h");
    ASSERT_EQ(info.status, 200) << info.error;
    EXPECT_EQ(info.body.find("Users online"), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("vorlane-server 0.2.0\nConnect with"), std::string::npos) << info.body;
    const std::string err = s->err();
    EXPECT_NE(err.find("password=true"), std::string::npos) << err;
    EXPECT_EQ(err.find("voice over TCP for UDP-blocked clients"), std::string::npos) << err;
    if (c.iceTCP.empty()) {
      EXPECT_EQ(err.find(" ice_tcp="), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("password=true ice_tcp=" + c.iceTCP), std::string::npos) << err;
    }
    stop(*s);
  }
}

// The openssl command, or "" when it is not installed.
std::string opensslPath(const fs::path& dir) {
  // The shell looks the command up on PATH; its output ends in a newline, which has to go before
  // the text serves as a program path.
  auto o = Run("/bin/sh", {"-c", "command -v openssl"}, dir);
  while (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
  return o.exitCode == 0 ? o.out : std::string();
}

// Certificate and key files made the way an operator makes them.
void makeCertificate(const fs::path& dir, const std::string& name) {
  // The output names are relative and land in dir, the working directory of the command. -nodes
  // leaves the key unencrypted, so the server can load it without a passphrase.
  const auto o = Run(opensslPath(dir),
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                      "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".crt"},
                     dir);
  ASSERT_EQ(o.exitCode, 0) << o.err;
}

TEST_F(App, FilesModeReloadsTheCertificateOnHangupAndKeepsTheOldOneWhenTheNewIsBroken) {
  if (opensslPath(dir_.path()).empty()) {
    GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
  }
  makeCertificate(dir_.path(), "first");
  makeCertificate(dir_.path(), "second");
  // The configuration names cert.pem and key.pem throughout; the test swaps what they contain.
  fs::copy_file(dir_.path() / "first.crt", dir_.path() / "cert.pem");
  fs::copy_file(dir_.path() / "first.key", dir_.path() / "key.pem");
  writeConfig("", "[tls]\nmode = \"files\"\ncert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n");
  auto s = start();

  const auto first = HTTPSGet(port_, "/");
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_NE(first.body.find("Certificate SHA-256: " + first.fingerprint + "\n"), std::string::npos);
  EXPECT_NE(s->err().find("tls=files fingerprint=" + first.fingerprint), std::string::npos) << s->err();

  // Replaced on disk: served after the hang-up, not before.
  fs::copy_file(dir_.path() / "second.crt", dir_.path() / "cert.pem", fs::copy_options::overwrite_existing);
  // Between the two copies the certificate and key do not match, so the server must not look at
  // them until it is told to.
  fs::copy_file(dir_.path() / "second.key", dir_.path() / "key.pem", fs::copy_options::overwrite_existing);
  EXPECT_EQ(HTTPSGet(port_, "/").fingerprint, first.fingerprint);
  s->signal(SIGHUP);
  // The signal is handled asynchronously, so the request has to wait for the log line; asked too
  // early, the server might still present the first certificate.
  ASSERT_TRUE(s->waitErr("msg=\"certificate reloaded\"")) << s->err();
  const auto second = HTTPSGet(port_, "/");
  ASSERT_EQ(second.status, 200) << second.error;
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_NE(s->err().find("msg=\"certificate reloaded\" fingerprint=" + second.fingerprint), std::string::npos);
  EXPECT_NE(second.body.find("Certificate SHA-256: " + second.fingerprint + "\n"), std::string::npos);

  // A broken replacement: the reload fails, the server keeps serving the second.
  std::ofstream(dir_.path() / "cert.pem") << "not a certificate\n";
  s->signal(SIGHUP);
  ASSERT_TRUE(s->waitErr("msg=\"certificate reload failed\"")) << s->err();
  const auto still = HTTPSGet(port_, "/");
  EXPECT_EQ(still.status, 200) << still.error;
  EXPECT_EQ(still.fingerprint, second.fingerprint);
  stop(*s);
}

TEST_F(App, LoggedInClientGetsANoticeAndGoingAwayOnTerminate) {
  if (!fs::exists(kE2EDir / "node" / "node_modules" / "ws")) {
    GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  }
  writeConfig();
  auto s = start();
  Background client("node", {(kE2EDir / "app_client.mjs").string(), std::to_string(port_), "shutdown"}, dir_.path(),
                    "client");
  // A client that has not logged in yet might miss the notice, so the stop waits for it.
  ASSERT_TRUE(client.waitOut("logged in\n", 30s)) << client.out() << "\n" << s->err();
  stop(*s);
  const auto code = client.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << client.out();
  EXPECT_NE(client.out().find("notice {"), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("closed 1001"), std::string::npos) << client.out();
}

TEST_F(App, AnAcknowledgedChatMessageSurvivesAKill) {
  if (!fs::exists(kE2EDir / "node" / "node_modules" / "ws")) {
    GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  }
  writeConfig();
  auto s = start();
  const std::string script = (kE2EDir / "app_client.mjs").string();
  Background sender("node", {script, std::to_string(port_), "chatSend"}, dir_.path(), "sender");
  // Exit code 0 stands for a message the server acknowledged; killing the server earlier would
  // prove nothing about stored messages.
  const auto sent = sender.wait(30s);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(*sent, 0) << sender.out() << "\n" << s->err();
  // SIGKILL cannot be handled, so the server flushes nothing on its way out: what it knows after
  // the restart had left the process before the kill.
  s->signal(SIGKILL);
  // Waiting for the end also frees the port and the database for the restart.
  ASSERT_TRUE(s->wait(30s).has_value());

  // "stored <id> <identity>"
  std::istringstream words(sender.out());
  std::string word, id, identity;
  words >> word >> id >> identity;
  ASSERT_EQ(word, "stored") << sender.out();
  auto again = start("restarted");
  Background reader("node", {script, std::to_string(port_), "chatAfterRestart", id, identity}, dir_.path(),
                    "reader");
  const auto read = reader.wait(30s);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 0) << reader.out() << "\n" << again->err();
  stop(*again);
}

TEST_F(App, AFullVolumeDuringAnUploadIsTheServersFaultAndLogged) {
  if (!fs::exists(kE2EDir / "node" / "node_modules" / "ws")) {
    GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  }
  // The files directory becomes a 64 KiB tmpfs in a mount namespace of the server's
  // own (a user namespace makes that possible without root), while the data
  // directory the disk guard measures keeps its ample space: the volume fills up in
  // the middle of the upload.
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user and mount namespaces here";
  writeConfig();
  // The mount needs an existing target, and the server has not run yet to create one. Both
  // directories are closed to others, as the data directory is after a normal start.
  fs::create_directories(dataDir() / "files");
  fs::permissions(dataDir(), fs::perms::owner_all);
  fs::permissions(dataDir() / "files", fs::perms::owner_all);
  // In sh -c the argument after the script becomes $0, here the server binary. exec replaces the
  // shell, and unshare has done the same before it, so stop() signals the server itself.
  Background s("unshare",
               {"-Urm", "sh", "-c", "mount -t tmpfs -o size=64k,mode=0700 tmpfs data/files && exec \"$0\"",
                kBinary.string()},
               dir_.path(), "server");
  ASSERT_TRUE(s.waitErr("msg=\"vorlane-server started\"")) << s.err();
  // 1048576 bytes are 16 times the 64 KiB volume, so the write has to fail midway.
  Background client("node", {(kE2EDir / "app_client.mjs").string(), std::to_string(port_), "upload", "1048576"},
                    dir_.path(), "client");
  const auto code = client.wait(60s);
  ASSERT_TRUE(code.has_value()) << client.out();
  EXPECT_EQ(*code, 0) << client.out() << "\n" << s.err();
  EXPECT_NE(client.out().find("UPLOAD 507 the server is out of storage space\n"), std::string::npos) << client.out();
  const std::string err = s.err();
  EXPECT_NE(err.find("level=ERROR msg=\"file upload failed\""), std::string::npos) << err;
  EXPECT_NE(err.find("write temporary file: No space left on device"), std::string::npos) << err;
  stop(s);
}

TEST_F(App, ASecondInterruptDuringAStuckShutdownExitsAtOnce) {
  writeConfig();
  auto s = start();
  // A request whose header never ends: the orderly shutdown waits for it (up to
  // its deadline of 10 s).
  std::signal(SIGPIPE, SIG_IGN);  // the connection dies with the server
  std::promise<void> sent;
  auto written = sent.get_future();
  std::thread stuck([&, port = port_] {
    HTTPSRequest(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n", "", [&] { sent.set_value(); });
  });
  // The outcomes are kept in variables and asserted after the join: an ASSERT returning earlier
  // would destroy a joinable thread, which ends the whole test program.
  const bool held = written.wait_for(30s) == std::future_status::ready;
  bool shuttingDown = false;
  if (held) {
    // A whole exchange on another connection: by its end the server has long read
    // the first line of the unfinished one.
    EXPECT_EQ(HTTPSGet(port_, "/healthz").status, 200);
    s->signal(SIGINT);
    // Waits until the first signal has been taken up; two SIGINTs pending together merge into one,
    // and the server would see no second request.
    shuttingDown = s->waitErr("msg=\"shutting down\"");
    s->signal(SIGINT);
  }
  const auto code = s->wait(30s);
  stuck.join();  // ends with the server's connection
  ASSERT_TRUE(held) << "the unfinished request was never sent";
  ASSERT_TRUE(shuttingDown) << s->err();
  ASSERT_TRUE(code.has_value()) << s->err();
  // An orderly end gives 0, as stop() checks, so 1 shows that the shutdown was cut short.
  EXPECT_EQ(*code, 1) << s->err();
  const std::string err = s->err();
  EXPECT_NE(err.find("level=ERROR msg=\"stop requested again while shutting down: exiting now\""), std::string::npos)
      << err;
  EXPECT_EQ(err.find("msg=bye"), std::string::npos) << "the orderly shutdown did not finish";
}

TEST_F(App, BootstrapKeyIsShownAgainUntilAnAdminExistsThenRemoved) {
  writeConfig();
  const fs::path keyFile = dataDir() / "admin-token.txt";
  std::string key;
  {
    auto s = start("first");
    EXPECT_NE(s->err().find("kind=new file=" + keyFile.string()), std::string::npos) << s->err();
    key = readAll(keyFile);
    stop(*s);
  }
  {
    auto s = start("second");
    EXPECT_NE(s->err().find("kind=existing file=" + keyFile.string()), std::string::npos) << s->err();
    EXPECT_EQ(readAll(keyFile), key) << "the same key until it is redeemed";
    stop(*s);
  }
  {
    // With the server stopped, the test writes an admin role straight into its database instead of
    // redeeming the key.
    auto db = store::Store::Open(dataDir() / "vorlane.db");
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->SetRole(store::Ctx::Background(), "AAAAAAAAAAAAAAAAAAAAAA", "admin"));
    // Closed before the third start, so that the server opens a database the test no longer holds.
    ASSERT_TRUE((*db)->Close());
  }
  auto s = start("third");
  const std::string err = s->err();
  EXPECT_NE(err.find("msg=\"revoked the unused bootstrap admin key (an admin exists)\""), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"removed stale admin token file\" file=" + keyFile.string()), std::string::npos) << err;
  // The banner is absent as well, so a revoked key is not offered again.
  EXPECT_EQ(err.find("ADMIN PRIVILEGE KEY"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(keyFile));
  stop(*s);
}

TEST_F(App, AnOccupiedPortFailsTheStartAndReleasesEverything) {
  writeConfig();
  auto first = start("first");
  // Same port: the second server fails at its listener and exits 1 without
  // keeping the database or anything else open.
  const auto second = e2e::Run(kBinary, {}, dir_.path());
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("level=ERROR msg=\"server failed\" err=\"listen 127.0.0.1:" + std::to_string(port_) +
                            ": bind: "),
            std::string::npos)
      << second.err;
  EXPECT_EQ(HTTPSGet(port_, "/healthz").status, 200) << "the first server still serves";
  stop(*first);
}

}  // namespace
}  // namespace vorlane::e2e
