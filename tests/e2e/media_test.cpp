// End-to-end voice tests against the real server binary: each test starts
// `vorlane-server` as a user would (its own configuration file, a temporary
// data directory, loopback ports chosen free at run time), then real WebRTC
// clients log in over the signalling WebSocket, answer the server's offers
// and talk: werift clients that send Opus RTP with our header extension and
// check every forwarded packet byte for byte, libwebrtc (@roamhq/wrtc) and
// headless Chromium that must hear each other over UDP and ICE-TCP, and a
// client that drops off the network to exercise the automatic restarts.
// Everything stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/testparse.hpp"
#include "process.hpp"

extern char** environ;

namespace vorlane::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const fs::path kServer = VORLANE_SERVER_BINARY;
const fs::path kScripts = VORLANE_MEDIA_SCRIPTS;
const fs::path kInteropModules = VORLANE_INTEROP_MODULES;
const fs::path kClientModules = VORLANE_CLIENT_MODULES;
constexpr const char* kChromium = "/usr/bin/chromium";
// What the binary says while serving is not assembled into it yet.
constexpr std::string_view kNotServing = "serving is not available in this build";

// A port on 127.0.0.1 that was free a moment ago (the kernel picks it).
uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where ICE-TCP is offered: on a port of its own, or on the HTTPS port.
enum class IceTcp { kSeparatePort, kSharedPort };

// The server binary running in the background with a configuration written
// for this test; its standard output and error go to one log file.
class ServerProcess {
 public:
  explicit ServerProcess(IceTcp ice_tcp) : dir_("media") {
    tcp_port_ = FreePort(SOCK_STREAM);
    udp_port_ = FreePort(SOCK_DGRAM);
    ice_tcp_port_ = ice_tcp == IceTcp::kSeparatePort ? FreePort(SOCK_STREAM) : 0;
    std::ofstream(config()) << "[server]\n"
                               "name = \"media e2e\"\n"
                               "max_users = 200\n"
                               "[network]\n"
                               "listen = \"127.0.0.1:" << tcp_port_ << "\"\n"
                               "udp_port = " << udp_port_ << "\n"
                               "ice_tcp_port = " << ice_tcp_port_ << "\n"
                               "listen_ip = \"127.0.0.1\"\n"
                               "include_loopback = true\n"
                               "max_conns_per_ip = 64\n"
                               "[data]\n"
                               "dir = \"data\"\n"
                               "[log]\n"
                               "level = \"info\"\n";
  }
  ~ServerProcess() { Stop(); }

  // Starts the binary and waits until it has logged that it serves. An error
  // text when it did not; kNotServing appears in it when this build cannot.
  std::optional<std::string> Start() {
    const int log = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return "cannot create the server log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    std::vector<std::string> args = {kServer.string(), "-config", config().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kServer.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    if (rc != 0) return "cannot start " + kServer.string();

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find("vorlane-server started") != std::string::npos) return std::nullopt;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "the server exited at start:\n" + Log();
      }
      std::this_thread::sleep_for(50ms);
    }
    return "the server did not report that it started:\n" + Log();
  }

  // Asks the server to stop (as an interrupt does) and returns its exit
  // status; -1 when it was not running, 128 + signal when it was killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const { return ReadFile(logPath()); }
  fs::path logPath() const { return dir_.path() / "server.log"; }
  fs::path config() const { return dir_.path() / "vorlane-server.toml"; }
  uint16_t port() const { return tcp_port_; }
  uint16_t iceTcpPort() const { return ice_tcp_port_ ? ice_tcp_port_ : tcp_port_; }
  uint16_t udpPort() const { return udp_port_; }
  pid_t pid() const { return pid_; }

  // The one-time admin key the server wrote at its first start.
  std::string AdminToken() const {
    std::istringstream in(ReadFile(dir_.path() / "data" / "admin-token.txt"));
    std::string line;
    std::getline(in, line);  // the explanation
    std::getline(in, line);
    return line;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t tcp_port_ = 0, udp_port_ = 0, ice_tcp_port_ = 0;
};

struct NodeRun {
  int status = -1;
  std::string output;
};

// Runs one Node script of tests/e2e/media with its arguments; collects what
// it prints (standard output and error).
NodeRun RunNode(const std::vector<std::string>& args) {
  std::string cmd = "cd '" + kScripts.string() + "' && exec node";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  NodeRun out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, p) != nullptr) out.output += line;
  const int rc = ::pclose(p);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The last line of a script's output that parses as a JSON object.
json::object LastJson(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  json::object found;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object()) found = v.as_object();
  }
  return found;
}

double Number(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* v = nullptr;
  const json::object* cur = &o;
  for (auto key : path) {
    if (cur == nullptr || (v = cur->if_contains(key)) == nullptr) return -1;
    cur = v->if_object();
  }
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return -1;
}

std::string Text(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* v = nullptr;
  const json::object* cur = &o;
  for (auto key : path) {
    if (cur == nullptr || (v = cur->if_contains(key)) == nullptr) return "";
    cur = v->if_object();
  }
  return v->is_string() ? std::string(v->as_string()) : "";
}

class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kInteropModules / "werift") || !fs::exists(kClientModules / "ws")) {
      GTEST_SKIP() << "Node clients not installed: run scripts/install-node-deps";
    }
  }

  // Starts a server; skips the test when this build cannot serve yet.
  void StartServer(IceTcp ice_tcp = IceTcp::kSeparatePort) {
    server_.emplace(ice_tcp);
    if (auto err = server_->Start()) {
      const bool cannot_serve = err->find(kNotServing) != std::string::npos;
      server_.reset();
      if (cannot_serve) GTEST_SKIP() << "this build does not serve yet";
      FAIL() << *err;
    }
  }

  void TearDown() override {
    if (!server_) return;
    const int status = server_->Stop();
    EXPECT_EQ(status, 0) << "the server did not stop cleanly:\n" << server_->Log();
    if (HasFailure()) std::cerr << "--- server log ---\n" << server_->Log() << "--- end of server log ---\n";
  }

  void VoiceScenario(const std::string& name, const std::string& options = "{}") {
    const auto run = RunNode({"voice_scenarios.mjs", std::to_string(server_->port()), name, options});
    EXPECT_EQ(run.status, 0) << run.output;
  }

  std::optional<ServerProcess> server_;
};

// Starts the server for this test and leaves the test when it skipped or failed.
#define START_SERVER(...)                               \
  do {                                                  \
    StartServer(__VA_ARGS__);                           \
    if (IsSkipped() || HasFatalFailure()) return;       \
  } while (0)

// --- werift: every forwarded packet checked byte for byte ---------------------

TEST_F(MediaE2E, ForwardsEachPacketOnceWithSpeakerExtensionAndGaplessNumbering) {
  START_SERVER();
  VoiceScenario("forward");
}

// The operators' metrics listener, read while two voice clients that have
// just talked are still connected: the media, peer, session and request
// counters moved as the clients saw it, and the page is exposition format.
TEST_F(MediaE2E, MetricsCountTwoVoiceClientsTalking) {
  const int metricsPort = FreePort(SOCK_STREAM);
  ::setenv("VORLANE_METRICS_LISTEN", ("127.0.0.1:" + std::to_string(metricsPort)).c_str(), 1);
  StartServer();
  ::unsetenv("VORLANE_METRICS_LISTEN");
  if (IsSkipped() || HasFatalFailure()) return;
  json::object options;
  options["metricsPort"] = metricsPort;
  const auto run = RunNode({"voice_scenarios.mjs", std::to_string(server_->port()), "metrics", json::serialize(options)});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto result = LastJson(run.output);
  const double sent = Number(result, {"sent"});
  const double heard = Number(result, {"heard"});
  ASSERT_EQ(sent, 150);
  ASSERT_EQ(heard, 150);

  const std::string page = Text(result, {"page"});
  auto parsed = metrics::test::ParseExposition(page);
  if (auto* bad = std::get_if<std::string>(&parsed)) FAIL() << "not exposition format: " << *bad << "\n" << page;
  const auto& m = std::get<std::map<std::string, double>>(parsed);
  const auto at = [&](const std::string& series) { return m.count(series) ? m.at(series) : -1; };
  SCOPED_TRACE(page);
  // Every talk packet went in, and out to the one other listener.
  EXPECT_GE(at(R"(vorlane_media_packets_total{kind="voice",direction="in"})"), sent);
  EXPECT_GE(at(R"(vorlane_media_packets_total{kind="voice",direction="out"})"), heard);
  EXPECT_GE(at(R"(vorlane_media_bytes_total{kind="voice",direction="in"})"), sent * 12);
  EXPECT_GE(at(R"(vorlane_media_bytes_total{kind="voice",direction="out"})"), heard * (12 + 12));
  EXPECT_EQ(at(R"(vorlane_media_packets_total{kind="video",direction="in"})"), 0);
  EXPECT_EQ(at(R"(vorlane_voice_peers{state="connected"})"), 2);
  EXPECT_EQ(at(R"(vorlane_voice_peers_connected{transport="udp"})"), 2);
  EXPECT_EQ(at(R"(vorlane_voice_peers_connected{transport="tcp"})"), 0);
  EXPECT_GE(at("vorlane_voice_rtt_seconds_count"), 0);
  EXPECT_GE(at("vorlane_voice_jitter_seconds_count"), 0);
  // Sessions and requests.
  EXPECT_EQ(at("vorlane_sessions"), 2);
  EXPECT_EQ(at(R"(vorlane_hub_connections{state="admitted"})"), 2);
  EXPECT_EQ(at(R"(vorlane_hub_connections{state="handshake"})"), 0);
  EXPECT_EQ(at(R"(vorlane_logins_total{result="ok"})"), 2);
  EXPECT_GE(at(R"(vorlane_requests_total{type="rtc.answer"})"), 2);
  EXPECT_EQ(at(R"(vorlane_rate_limited_total{limiter="requests"})"), 0);
  EXPECT_EQ(at(R"(vorlane_rate_limited_total{limiter="tcp_connections"})"), 0);
  EXPECT_GT(at("vorlane_db_call_seconds_count"), 0);
  EXPECT_EQ(at(R"(vorlane_db_call_seconds_bucket{le="+Inf"})"), at("vorlane_db_call_seconds_count"));
}

// Receivers on ICE-TCP get a queued downstream: the same guarantees hold, on
// a separate ICE-TCP port and on the shared HTTPS port.
TEST_F(MediaE2E, ForwardsOverIceTcpOnItsOwnPortAndOnTheHttpsPort) {
  for (IceTcp where : {IceTcp::kSeparatePort, IceTcp::kSharedPort}) {
    SCOPED_TRACE(where == IceTcp::kSeparatePort ? "separate port" : "shared HTTPS port");
    START_SERVER(where);
    json::object options;
    options["transport"] = "tcp";
    options["port"] = server_->iceTcpPort();
    VoiceScenario("forward", json::serialize(options));
    EXPECT_EQ(server_->Stop(), 0) << server_->Log();
    if (HasFailure()) std::cerr << server_->Log();
    server_.reset();
  }
}

// The server's resident set in MiB, from /proc.
long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// STUN junk and forged DTLS ClientHellos from 32 loopback addresses at the media
// port while two users talk: their packets all arrive, in order, and the server's
// memory stays bounded (the flood moves tens of thousands of datagrams).
TEST_F(MediaE2E, JunkAtTheMediaPortLeavesTalkersAlone) {
  START_SERVER();
  const long before = ResidentMiB(server_->pid());
  json::object options;
  options["udpPort"] = server_->udpPort();
  VoiceScenario("junk", json::serialize(options));
  const long after = ResidentMiB(server_->pid());
  std::printf("server resident %ld MiB before the flood, %ld MiB after\n", before, after);
  EXPECT_LT(after - before, 128) << "resident " << before << " MiB before, " << after << " MiB after";
}

TEST_F(MediaE2E, WhisperListsEchoTestAndFlagBitsRouteAsAsked) {
  START_SERVER();
  VoiceScenario("routing");
}

TEST_F(MediaE2E, DeafHearsNobodyAndMutedIsHeardByNobody) {
  START_SERVER();
  VoiceScenario("silence");
}

TEST_F(MediaE2E, ServerMutedIsHeardByNobodyUntilTheMuteIsLifted) {
  START_SERVER();
  json::object options;
  options["adminToken"] = server_->AdminToken();
  ASSERT_FALSE(options["adminToken"].as_string().empty()) << "no admin-token.txt";
  const auto run = RunNode({"voice_scenarios.mjs", std::to_string(server_->port()), "servermute",
                            json::serialize(options)});
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(MediaE2E, AnswerWithoutExtensionReceivesNothingButIsHeard) {
  START_SERVER();
  VoiceScenario("noextension");
  EXPECT_NE(server_->Log().find("it will receive no audio"), std::string::npos);
}

// --- screen sharing ----------------------------------------------------------------

// werift publishes a share and two werift viewers watch it: payloads arrive
// unchanged with continuous numbering, viewers' keyframe requests and NACKs are
// served, a late viewer starts on a keyframe, and the publisher leaving ends
// the share for everybody. A share that never sends video expires after 30 s
// for its owner alone. A session without the grant is refused.
TEST_F(MediaE2E, ScreenShareReachesItsViewersWithKeyframesAndRetransmissions) {
  START_SERVER();
  const auto run = RunNode({"screen_scenarios.mjs", std::to_string(server_->port()), "werift"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(server_->Log().find("screen share started"), std::string::npos);
}

// Headless Chromium shares its (fake) camera as a screen over H.264; a second
// Chromium connection decodes frames of it and a werift viewer receives one
// continuous stream that starts on a keyframe.
TEST_F(MediaE2E, ChromiumSharesAScreenThatChromiumAndWeriftWatch) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing: scripts/install-deps installs it";
  START_SERVER();
  const auto run = RunNode({"screen_scenarios.mjs", std::to_string(server_->port()), "chromium"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::cout << LastJson(run.output) << "\n";
}

// --- libwebrtc and Chromium hear each other ----------------------------------------

struct HearCase {
  std::string name;
  IceTcp ice_tcp;
  std::string transport;  // what the clients may use: "udp", or "tcp" (UDP blocked)
};
void PrintTo(const HearCase& c, std::ostream* os) { *os << c.name; }

class HearE2E : public MediaE2E, public ::testing::WithParamInterface<HearCase> {};

TEST_P(HearE2E, LibwebrtcAndChromiumHearEachOther) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing: scripts/install-deps installs it";
  const HearCase& c = GetParam();
  START_SERVER(c.ice_tcp);
  const std::string port = std::to_string(server_->port());
  auto wrtc = std::async(std::launch::async, [&] { return RunNode({"hear.mjs", port, "wrtc", c.transport, "Node"}); });
  auto chromium =
      std::async(std::launch::async, [&] { return RunNode({"hear.mjs", port, "chromium", c.transport, "Browser"}); });
  const NodeRun runs[] = {wrtc.get(), chromium.get()};
  const char* names[] = {"libwebrtc", "Chromium"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(runs[i].status, 0) << runs[i].output;
    const auto r = LastJson(runs[i].output);
    RecordProperty(names[i], json::serialize(r));
    EXPECT_EQ(r.if_contains("heard") ? r.at("heard").as_bool() : false, true) << runs[i].output;
    EXPECT_EQ(Text(r, {"connectionState"}), "connected") << runs[i].output;
    EXPECT_GT(Number(r, {"inbound", "packetsReceived"}), 100) << runs[i].output;
    EXPECT_GT(Number(r, {"inbound", "totalAudioEnergy"}), 0.001) << runs[i].output;
    EXPECT_GT(Number(r, {"outbound", "packetsSent"}), 100) << runs[i].output;
    EXPECT_EQ(Text(r, {"pair", "localProtocol"}), c.transport) << runs[i].output;
    EXPECT_EQ(Number(r, {"offers"}), 1) << "the connection was restarted: " << runs[i].output;
    if (c.transport == "tcp") {
      // The offered ICE-TCP candidate is on the port this configuration asks for.
      EXPECT_EQ(Number(r, {"pair", "remotePort"}), server_->iceTcpPort()) << runs[i].output;
    }
  }
  // libwebrtc plays real audio: decoded samples above silence.
  EXPECT_GT(Number(LastJson(runs[0].output), {"sink", "loudFrames"}), 0) << runs[0].output;
  const std::string log = server_->Log();
  std::istringstream lines(log);
  int connected = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("media connected") != std::string::npos && line.find("transport=" + c.transport) != std::string::npos)
      ++connected;
  }
  EXPECT_EQ(connected, 2) << log;
}

INSTANTIATE_TEST_SUITE_P(Voice, HearE2E,
                         ::testing::Values(HearCase{"Udp", IceTcp::kSeparatePort, "udp"},
                                           HearCase{"IceTcpSeparatePort", IceTcp::kSeparatePort, "tcp"},
                                           HearCase{"IceTcpSharedHttpsPort", IceTcp::kSharedPort, "tcp"}),
                         [](const auto& info) { return info.param.name; });

// --- a client that drops off the network ------------------------------------------

// The real failure time-outs apply (a connection fails 15 s after its last
// check), so this test takes a little over a minute: three restarts, then a
// fourth failure that the server leaves to the client.
TEST_F(MediaE2E, DroppedClientIsRestartedThreeTimesThenWaitsForItsRestartRequest) {
  START_SERVER();
  const auto run = RunNode({"restart.mjs", std::to_string(server_->port()), server_->logPath().string()});
  EXPECT_EQ(run.status, 0) << run.output;
  RecordProperty("result", json::serialize(LastJson(run.output)));
}

}  // namespace
}  // namespace vorlane::e2e
