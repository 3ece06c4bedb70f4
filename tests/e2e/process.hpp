// Runs the built server binary as a user would, capturing what it prints.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorlane::e2e {

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs program with args in dir, with extra environment variables added to
// (or, with an empty value, set in) the inherited environment, and waits for it.
Outcome Run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {});

// The argument and environment vectors of a child process: the program and its
// args, and the inherited environment with `env` added or replacing entries.
class ChildArgs {
 public:
  ChildArgs(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// A fresh empty directory under the system temp directory, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlane::e2e
