// Log output captured in a temporary file, for tests that check log lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace vorlane::app {

struct CapturedLog {
  FILE* f = std::tmpfile();
  log::Logger logger = log::Logger::ToStream(f, log::Level::Debug, log::Format::Text);
  ~CapturedLog() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
  int count(std::string_view needle) {
    const std::string t = text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};

}  // namespace vorlane::app
