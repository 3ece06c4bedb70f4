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
