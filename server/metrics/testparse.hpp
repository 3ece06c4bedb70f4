// For tests: reads the Prometheus text exposition format strictly enough to
// catch what a scraper would refuse. Gives every sample as "name{labels}" (the
// labels as written) → value, or the first line it could not read.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>

namespace vorlane::metrics::test {

// Goes through the text line by line and stops at the first one it refuses, returning that line as
// the string alternative. HELP lines are skipped unread.
inline std::variant<std::map<std::string, double>, std::string> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  const auto nameOk = [](const std::string& n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (char c : n) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':'))
        return false;
    }
    return true;
  };
  // Checked up front because std::getline returns the same last line with or without its line
  // feed.
  if (!text.empty() && text.back() != '\n') return std::string("no final line feed");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream w(line.substr(7));
      std::string name, type, extra;
      w >> name >> type;
      // Refuses an unknown type, a word too many, and a second TYPE line for the same name.
      if (!nameOk(name) || (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
                            type != "untyped") || (w >> extra) || !typed.insert(name).second)
        return line;
      continue;
    }
    // Blank lines and other comments are refused as well, since the renderer writes neither.
    if (line.empty() || line[0] == '#') return line;
    // name, optional {label="value",...}, a space, the value.
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    if (!nameOk(line.substr(0, at))) return line;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const size_t eq = line.find('=', at);
        if (eq == std::string::npos || !nameOk(line.substr(at, eq - at)) || eq + 1 >= line.size() ||
            line[eq + 1] != '"')
          return line;
        // Steps over the equals sign and the opening quote. The scan below moves two characters at
        // a backslash, so an escaped quote does not end the value.
        at = eq + 2;
        while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
        // Also catches a backslash at the very end, which moves `at` past the line.
        if (at >= line.size()) return line;
        ++at;
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) return line;
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') return line;
    const std::string value = line.substr(at + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The number must fill the rest of the line, so a trailing timestamp is refused. The empty
    // check is needed because strtod would stop at the terminator there too.
    if (value.empty() || *end != '\0') return line;
    // The key is the text before the space, so the same labels in another order count as a
    // different series.
    if (!samples.emplace(line.substr(0, at), v).second) return line;  // a series twice
  }
  return samples;
}

}  // namespace vorlane::metrics::test
