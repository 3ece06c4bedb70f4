// A Node peer run as a child process: the test talks to it through its
// standard input and output, one line at a time; its standard error goes to
// the test's, so that whatever Node complains about shows in the test log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::interop {

class Child {
 public:
  // Runs program with args in dir.
  static Result<Child> Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills a child that is still running

  bool WriteLine(const std::string& line);
  // The next line of its output (without the line feed), or nothing when it
  // ended or the time-out passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for it to end (killing it after the time-out); its exit status, or -1.
  int Wait(std::chrono::milliseconds timeout);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace vorlane::interop
