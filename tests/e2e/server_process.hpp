// A program started in the background for an end-to-end test: the server (or a
// test client) runs while the test talks to it, sends it signals and reads what
// it has printed so far.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::e2e {

class Background {
 public:
  // Starts program with args in dir; standard output and error go to files in dir
  // named after `name`. Extra environment variables are added to the inherited ones.
  // With errFd >= 0, standard error goes to that descriptor instead (a terminal,
  // for example), and err() reads nothing.
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& dir, const std::string& name,
             const std::map<std::string, std::string>& env = {}, int errFd = -1);
  // Kills the program when it still runs.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Everything printed so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard error (or output) contains text; false at the timeout or
  // when the program ended without printing it.
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit code (128 + signal number when killed by a signal), or nothing at the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  bool waitFor(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout);
  bool running();

  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path outFile_, errFile_;
};

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call.
int FreePort();

// The file's whole content ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

}  // namespace vorlane::e2e
