/*
 * Runs a child process and exchanges lines of text with it over two pipes. Start forks and hands
 * the parent's pipe ends to a Child, which owns them and the pid until destruction. WriteLine
 * feeds the child's input, ReadLine cuts its output into lines through buffered_, and Wait reaps
 * it. A pid_ of -1 means there is nothing left to reap.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vorlane::interop {

Result<Child> Child::Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  int in[2], out[2];
  // Close-on-exec drops the original pipe ends in the new program, while the dup2 copies stay open
  // as its standard streams.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("pipe: {}", std::strerror(errno));
  }
  // Built before the fork, because a child forked from a process with several threads should not
  // allocate memory. The pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // _exit skips the exit handlers and buffered output copied from the parent. Start has already
    // succeeded by then, so a program that cannot be run shows up only as ended output and status
    // 127 from Wait, or 126 for a bad directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return Child(pid, in[1], out[0]);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes the
// pipes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

Child::~Child() {
  // A zero time-out collects a child that has already ended and kills one that has not.
  if (pid_ > 0) Wait(std::chrono::milliseconds(0));
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool Child::WriteLine(const std::string& line) {
  const std::string data = line + "\n";
  size_t done = 0;
  // A pipe may accept only part of the data, so the rest is sent in further writes.
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines: from "a\nb" this returns "a" and keeps "b" for the next
    // call. An unfinished last line is never returned.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so partial lines and interrupted calls do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// A child killed by a signal gives -1, just like a time-out. Every path that ends the wait clears
// pid_, so a second call returns -1 without touching a reused pid.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorlane::interop
