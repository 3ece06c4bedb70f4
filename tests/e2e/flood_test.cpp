// Floods against the hub and the file service, each beside a victim client whose
// pings must keep being answered, while the server's memory stays bounded. The
// server runs in this process, so this process's resident size is the server's
// (the Node clients are processes of their own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "hub_server.hpp"

// Freed memory is held back for use-after-free checks; a small quarantine keeps
// the resident size a measure of what the server really holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace vorlane::e2e {
namespace {
using namespace std::chrono_literals;

// This process's resident set in MiB, from /proc.
long residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// The largest resident size seen while it runs.
class PeakResident {
 public:
  PeakResident() : thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), residentMiB());
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~PeakResident() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Growth of the resident size during a flood that would show memory held per
// flooding connection or per message (each flood moves far more than this).
constexpr long kBoundedGrowthMiB = 192;

class FloodE2E : public ::testing::Test {
 protected:
  void start(HubServerOptions o = {}) {
    ASSERT_TRUE(std::filesystem::exists(NodeDir() / "node_modules" / "ws"))
        << "the Node test clients are missing: run scripts/install-node-deps";
    o.QuietLog = true;
    server_ = std::make_unique<HubServer>(o);
    ASSERT_EQ(server_->startError(), "");
  }

  // Runs a scenario and checks the victim and the memory; returns its output.
  std::string flood(const std::string& name, const std::vector<std::string>& extra = {}) {
    const long before = residentMiB();
    PeakResident peak;
    std::vector<std::string> args = {std::to_string(server_->port()), name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunNode("flood_scenarios.mjs", args);
    const long highest = peak.stop();
    EXPECT_EQ(r.status, 0) << r.output << "\n" << server_->log();
    EXPECT_NE(r.output.find("PINGS "), std::string::npos) << r.output;
    EXPECT_LT(highest - before, kBoundedGrowthMiB) << "resident " << before << " MiB before, " << highest
                                                  << " MiB at the peak";
    std::printf("%s: resident %ld MiB before, %ld MiB at the peak; %s", name.c_str(), before, highest,
                r.output.c_str());
    return r.output;
  }

  std::unique_ptr<HubServer> server_;
};

TEST_F(FloodE2E, FailedLoginsFromManyAddressesLeaveOthersAlone) {
  start();
  flood("failedLogins");
}

TEST_F(FloodE2E, HugeAndDeepEnvelopesAreRefused) {
  start();
  flood("hugeEnvelopes");
}

TEST_F(FloodE2E, AClientThatStopsReadingIsDroppedWhileOthersChat) {
  HubServerOptions o;
  o.ChatPer10s = 100000;
  o.RequestsPerSec = 100000;
  o.WriteTimeout = 120s;  // only the full queue may end the silent client
  start(o);
  flood("stopsReading");
  EXPECT_NE(server_->log().find("outbound queue full, disconnecting slow client"), std::string::npos)
      << server_->log();
}

TEST_F(FloodE2E, SimultaneousUploadsStayWithinTheirQuotas) {
  constexpr std::int64_t kMaxBytes = 256 * 1024;
  constexpr std::int64_t kQuota = 3 * kMaxBytes;
  HubServerOptions o;
  o.Files = true;
  o.MaxUploadBytes = kMaxBytes;
  o.UploadQuota = kQuota;
  start(o);
  flood("uploads", {std::to_string(kMaxBytes), std::to_string(kQuota)});
}

}  // namespace
}  // namespace vorlane::e2e
