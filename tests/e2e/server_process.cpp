/*
 * Starts a program without waiting for it and lets the caller follow it through its output files
 * and exit status. The constructor spawns it with its output redirected to files; waitFor rereads
 * such a file until a text appears, and wait polls until the program ends. Both rely on running(),
 * which reaps the child and stores its result in exit_. FreePort and ReadFile are helpers that
 * stand apart from any process.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace vorlane::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Background::Background(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
                       const std::string& name, const std::map<std::string, std::string>& env, int errFd)
    : outFile_(dir / (name + ".out")), errFile_(dir / (name + ".err")) {
  ChildArgs child(program, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty: a program that reads it gets end of file at once instead of the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // File actions run in the order they were added, so the output paths above are opened before the
  // directory changes; with a relative dir they would otherwise resolve inside it.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The child starts with default signal handling and nothing blocked, whatever
  // the test process does with its own signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The p variant searches PATH for a name without a slash, such as "node"; a path with a slash is
  // used as it is.
  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, child.argv(), child.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + program.string() + ": " + std::strerror(rc));
}

Background::~Background() {
  // running() comes first because it reaps a child that has already ended, so SIGKILL goes only to
  // one not yet reaped, whose pid cannot have been reused. The wait then collects the killed
  // child, leaving no zombie.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

void Background::signal(int sig) const { ::kill(pid_, sig); }

std::string Background::out() const { return ReadFile(outFile_); }
std::string Background::err() const { return ReadFile(errFile_); }

// Asks the kernel without blocking. A child can be reaped only once, so the result is kept in
// exit_ and later calls answer from there.
bool Background::running() {
  if (exit_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A normal exit keeps its code, death by SIGTERM (15) becomes 143, and a failed waitpid is
  // stored as -1, which also ends the waiting.
  exit_ = r == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
  return false;
}

// Checks at least once, even with a zero timeout. Running out of time leaves the program alive, so
// the caller can wait again.
std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return exit_;
}

// The whole file is searched on each pass, so text printed before the call counts too.
bool Background::waitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    // Read once more after the end: the last words may have come with it.
    if (!running()) return ReadFile(file).find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Background::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(errFile_, text, timeout);
}
bool Background::waitOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(outFile_, text, timeout);
}

// Lets the kernel choose a TCP port, then tries the same number for UDP while the TCP socket still
// holds it. If UDP has it in use, another attempt begins, up to 50.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // getsockname writes the chosen port back into addr, which the UDP bind below reuses.
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), len) != 0) port = 0;
      ::close(udp);
    }
    ::close(tcp);
    if (port != 0) return port;
  }
  throw std::runtime_error("no free port");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty or unopened file inserts nothing and only sets the fail bit on s; str() still returns
  // "".
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorlane::e2e
