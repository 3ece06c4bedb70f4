// The process logger: levelled records with a message and key=value attributes,
// written as text lines or JSON lines to one output. A logger is a cheap handle
// (output, minimum level, preset attributes); `with` derives a child that adds
// attributes, e.g. the `component` of the part of the server that logs.
//
//   logger.info("wrote default configuration", {{"file", path}});
//   auto hub = logger.with({{"component", "hub"}});
//
// A record below the minimum level costs one comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error", case-insensitive.
std::optional<Level> ParseLevel(std::string_view s);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

enum class Format { Text, JSON };

// One attribute value. Text is held as a view: attributes live for the duration of
// one logging call (attributes kept by `with` are copied).
class Value {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool };
  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}
  Value(const Error& e) : kind_(Kind::Text), text_(e.text()) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  Value(double d) : kind_(Kind::Float), float_(d) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      int_ = v;
    } else {
      kind_ = Kind::Uint;
      uint_ = v;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t asInt() const { return int_; }
  uint64_t asUint() const { return uint_; }
  double asFloat() const { return float_; }
  bool asBool() const { return bool_; }

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    double float_;
    bool bool_;
  };
};

struct Attr {
  std::string_view key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

// Where records go: a stdio stream shared by every logger made from it, written one
// whole line at a time under a lock.
class Output;

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<Output> out, Level min, Format format);

  // Writes to stream (not owned; stderr by default).
  static Logger ToStream(FILE* stream, Level min, Format format);

  Logger with(Attrs attrs) const;
  bool enabled(Level l) const { return out_ && l >= min_; }

  void debug(std::string_view msg, Attrs attrs = {}) const { emit(Level::Debug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) const { emit(Level::Info, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { emit(Level::Warn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { emit(Level::Error, msg, attrs); }
  void emit(Level l, std::string_view msg, Attrs attrs) const {
    if (enabled(l)) write(l, msg, attrs);
  }

 private:
  struct Owned;
  void write(Level l, std::string_view msg, Attrs attrs) const;

  std::shared_ptr<Output> out_;
  Level min_ = Level::Info;
  Format format_ = Format::Text;
  // Preset attributes of `with`, already rendered in this logger's format.
  std::shared_ptr<const std::string> preset_;
};

// The process-wide logger for code that has none of its own.
Logger Default();
void SetDefault(Logger l);

// Formatting of one record, exposed for tests. `nowMs` is Unix milliseconds;
// `offsetSec` the local zone's offset from UTC.
std::string FormatRecord(Format f, int64_t nowMs, int offsetSec, Level l, std::string_view msg,
                         std::string_view preset, Attrs attrs);
std::string FormatAttrs(Format f, Attrs attrs);

}  // namespace vorlane::log
