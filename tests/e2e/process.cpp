/*
 * Runs a program to its end and returns its exit code with both output streams. Run builds the
 * argument and environment vectors with ChildArgs, spawns the program with its output on two
 * pipes, drains them, then collects the exit status. ChildArgs owns the strings its pointer
 * vectors refer to, so it must outlive the spawn call. TempDir provides a scratch directory tied
 * to the object's lifetime.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace vorlane::e2e {
namespace fs = std::filesystem;

ChildArgs::ChildArgs(const fs::path& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // The name ends at the first '=', so A=b=c is looked up as A and dropped when env has its own
    // A.
    if (!env.contains(kv.substr(0, kv.find('=')))) env_.push_back(kv);
  }
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  // Pointers are taken only once env_ is complete: a growing vector moves its strings and would
  // leave them dangling.
  for (auto& s : env_) envp_.push_back(s.data());
  envp_.push_back(nullptr);

  args_ = {program.string()};
  args_.insert(args_.end(), args.begin(), args.end());
  for (auto& s : args_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
}

Outcome Run(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  ChildArgs child(program, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, child.argv(), child.envp());
  // The parent's write ends are closed next; while they stayed open, the reads below would never
  // reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));

  Outcome o;
  // Both pipes are polled together, so a child filling one cannot block while we wait on the
  // other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished stream stops waking the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

TempDir::TempDir(const std::string& name) {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("vorlane-e2e-" + name + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace vorlane::e2e
