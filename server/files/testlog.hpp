// Test helper: a logger whose lines can be read back.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "log/log.hpp"

namespace vorlane::files::testsupport {

// Owns a temporary stream that is handed to the logger and read back by text(). Copying is deleted
// because two copies would close the same stream.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    // Throwing here means the destructor never runs, so fclose does not see a null pointer.
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    logger_ = log::Logger::ToStream(file_, log::Level::Debug, log::Format::Text);
  }
  ~LogCapture() { std::fclose(file_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const log::Logger& logger() const { return logger_; }

  // Everything written so far.
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    // C streams need a reposition between reading and writing; seeking to the end also keeps later
    // lines appended.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  std::FILE* file_;
  log::Logger logger_;
};

}  // namespace vorlane::files::testsupport
