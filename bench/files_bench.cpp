// File API throughput over loopback HTTPS: upload and download of a 25 MiB file
// through the real HTTPS server and file service (real database, real files in a
// temporary directory). Prints MiB/s (bytes_per_second) and CPU microseconds per
// MiB, split into the server's share (every thread but the client's) and the
// client's (the benchmark thread, which encrypts and decrypts its side of TLS).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "files/service.hpp"
#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "httpd/test_tls.hpp"
#include "store/store.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorlane;

// 25 << 20 is 26,214,400 bytes. The same constant is the body size and the service's MaxBytes, so
// each upload sits exactly at the limit.
constexpr std::int64_t kFileBytes = 25 << 20;
constexpr double kMiB = 1 << 20;

// Adds up the CPU time of every thread in the process, so the two server threads are in it as well
// as the caller.
double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
// Covers the calling thread alone, so it must be read on the benchmark thread, where TlsClient
// does its work.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The service behind an HTTPS server on 127.0.0.1, served by two threads.
class Bench {
 public:
  Bench() {
    // Without this, a write to a connection the peer has closed would raise SIGPIPE and end the
    // whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place, which is why the path is a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "vorlane-files-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    st_ = std::move(*store::Store::Open(root_ / "vorlane.db"));
    files::Options o;
    o.Dir = root_ / "files";
    o.Store = st_.get();
    o.MaxBytes = kFileBytes;
    o.Quota = -1;  // every iteration uploads another 25 MiB
    svc_ = std::move(*files::Service::New(std::move(o)));
    cert_ = httpd::test::makeCert();
    httpd::Router router;
    (void)router.handle("/api/files", svc_->Handler());
    (void)router.handle("/api/files/", svc_->Handler());
    httpd::Options ho;
    ho.tls = cert_.serverContext;
    ho.handler = router;
    server_ = std::move(*httpd::Server::New(io_.get_executor(), std::move(ho)));
    // Port 0 lets the kernel pick a free port. It is read back here because the acceptor is moved
    // into Serve next.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    // This only queues the coroutine; nothing is accepted until the threads below enter io_.run().
    asio::co_spawn(io_, server_->Serve(std::move(acceptor)), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: close the server, drop the work guard so that run() can return, and join
  // the threads before anything they use is destroyed. The certificate is freed after the server
  // that was given its context, and st_ outlives svc_, which was given a raw pointer to it.
  ~Bench() {
    server_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    server_.reset();
    svc_.reset();
    httpd::test::freeCert(cert_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string token() {
    // A user of its own each time: the upload rate limit is per user.
    return svc_->IssueToken("bench" + std::to_string(++users_))->token;
  }
  std::uint16_t port() const { return port_; }
  // Removes the files on disk only; it makes no call to the store.
  void clearFiles() {
    for (const auto& e : fs::directory_iterator(root_ / "files")) fs::remove(e.path());
  }

 private:
  fs::path root_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<files::Service> svc_;
  httpd::test::TestCert cert_{};
  asio::io_context io_;
  // Keeps run() from returning while no work is pending. It is built from io_, so it must stay
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<httpd::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  int users_ = 0;
};

std::string uploadRequest(const std::string& token, const std::string& body) {
  return "POST /api/files HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
         "\r\nX-Filename: big.bin\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes CPU seconds summed over all iterations. For example, 4 iterations move 100 MiB; with
// cpuAll 0.5 and cpuClient 0.2 the server's share is 0.3 s, or 3000 us per MiB, and the client's
// 2000.
void report(benchmark::State& state, double cpuAll, double cpuClient) {
  const double mib = static_cast<double>(state.iterations()) * kFileBytes / kMiB;
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["server_cpu_us_per_MiB"] = (cpuAll - cpuClient) * 1e6 / mib;
  state.counters["client_cpu_us_per_MiB"] = cpuClient * 1e6 / mib;
}

void BM_Upload25MiB(benchmark::State& state) {
  Bench b;
  const std::string body(kFileBytes, 'v');
  double cpuAll = 0, cpuClient = 0;
  for (auto _ : state) {
    const std::string raw = uploadRequest(b.token(), body);
    // Read after the request is built, so assembling the 25 MiB string stays out of the CPU
    // figures, while connecting and the TLS handshake are counted.
    const double p0 = processCPU(), t0 = threadCPU();
    httpd::test::TlsClient c(b.port());
    c.write(raw);
    auto reply = c.readReply();
    cpuAll += processCPU() - p0;
    cpuClient += threadCPU() - t0;
    if (!reply || reply->status != 201) {
      state.SkipWithError("upload failed");
      break;
    }
    // Clearing after each upload keeps the disk from filling by 25 MiB per iteration, and the
    // pause keeps the deletion out of the measured time.
    state.PauseTiming();
    b.clearFiles();
    state.ResumeTiming();
  }
  report(state, cpuAll, cpuClient);
}
// Much of the work runs on the server's threads, so wall time, not the benchmark thread's CPU
// time, must set the iteration count and bytes per second.
BENCHMARK(BM_Upload25MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Download25MiB(benchmark::State& state) {
  Bench b;
  const std::string token = b.token();
  std::string id;
  {
    httpd::test::TlsClient c(b.port());
    c.write(uploadRequest(token, std::string(kFileBytes, 'v')));
    auto reply = c.readReply();
    if (!reply || reply->status != 201) {
      state.SkipWithError("upload failed");
      return;
    }
    // The 6 skips the characters "id":" themselves, and the next 32 are taken as the id. This
    // relies on the reply having no space after the colon.
    id = reply->body.substr(reply->body.find("\"id\":\"") + 6, 32);
  }
  const std::string raw = "GET /api/files/" + id + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  double cpuAll = 0, cpuClient = 0;
  for (auto _ : state) {
    const double p0 = processCPU(), t0 = threadCPU();
    httpd::test::TlsClient c(b.port());
    c.write(raw);
    auto reply = c.readReply();
    cpuAll += processCPU() - p0;
    cpuClient += threadCPU() - t0;
    // The size check keeps a short body from being counted as a full 25 MiB download.
    if (!reply || reply->status != 200 || reply->body.size() != static_cast<std::size_t>(kFileBytes)) {
      state.SkipWithError("download failed");
      break;
    }
  }
  report(state, cpuAll, cpuClient);
}
BENCHMARK(BM_Download25MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
