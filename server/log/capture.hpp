// A logger whose lines can be read back, for tests that check what was logged.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace vorlane::log {

class Capture {
 public:
  Capture() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("log capture: no temporary file");
    logger_ = Logger::ToStream(file_, Level::Debug, Format::Text);
  }
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Writes text lines at every level into the capture.
  const Logger& logger() const { return logger_; }

  // Everything written so far.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(std::string_view what) const { return text().find(what) != std::string::npos; }
  int count(std::string_view what) const {
    const std::string t = text();
    int n = 0;
    for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_;
  Logger logger_;
};

}  // namespace vorlane::log
