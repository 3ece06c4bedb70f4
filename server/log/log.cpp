/*
 * Renders log records as text or JSON lines and writes them to a stdio stream. A record that
 * passes the level check gets its time and zone offset in Logger::write, is built into one
 * complete string by FormatRecord, and is then written by Output under its lock. Copied and
 * derived loggers share one Output, so their lines do not mix. The process-wide default has a lock
 * of its own and drops records until SetDefault supplies a logger with an output.
 */
#include "log/log.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "vorlane/core/quote.hpp"

namespace vorlane::log {

// The stream is not closed here and must outlive every logger that shares this object. The lock
// belongs to the object, so two Outputs on one stream do not exclude each other.
class Output {
 public:
  explicit Output(FILE* stream) : stream_(stream) {}
  void writeLine(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    // Flushing each line hands it to the system at once, so it is not left in the stdio buffer if
    // the process dies.
    std::fflush(stream_);
  }

 private:
  std::mutex mu_;
  FILE* stream_;
};

namespace {

// Text values are bare unless they would be ambiguous on the line: empty, holding
// a blank, '=', a quote, or anything not printable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, which is why the loop has no increment, and yields
    // a negative c for ill-formed bytes.
    U8_NEXT(p, i, n, c);
    if (c < 0 || c == ' ' || c == '=' || c == '"' || c == '\\') return true;
    if (c < 0x20 || c == 0x7f || !u_isprint(c) || u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Text from outside (nicknames, file names) may hold bytes that are not UTF-8; a
// JSON line must not, so each ill-formed sequence becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0) {
          out += "\\ufffd";
        } else if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          // Copies the original bytes from start to i, so a multi-byte character stays as UTF-8
          // instead of being escaped.
          out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
  }
  out.push_back('"');
}

void appendValue(std::string& out, Format f, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      if (f == Format::JSON) {
        appendJSONString(out, v.text());
      } else if (needsQuoting(v.text())) {
        out += quote(v.text());
      } else {
        out += v.text();
      }
      return;
    case Value::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.asInt()); return;
    case Value::Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", v.asUint()); return;
    case Value::Kind::Float: fmt::format_to(std::back_inserter(out), "{}", v.asFloat()); return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
  }
}

void appendAttrs(std::string& out, Format f, Attrs attrs) {
  for (const auto& a : attrs) {
    if (f == Format::JSON) {
      out.push_back(',');
      appendJSONString(out, a.key);
      out.push_back(':');
    } else {
      out.push_back(' ');
      // Text keys are written as they are; only values get quoted. A key must therefore hold no
      // blank or '='.
      out += a.key;
      out.push_back('=');
    }
    appendValue(out, f, a.value);
  }
}

// 2026-12-15T12:32:06.123Z or 2026-12-15T13:32:06.123+01:00
std::string timestamp(int64_t nowMs, int offsetSec) {
  // The double remainder keeps ms within 0..999 before 1970 too: nowMs = -1 gives 999, and the
  // seconds below become (-1 - 999) / 1000 = -1.
  const int ms = static_cast<int>(((nowMs % 1000) + 1000) % 1000);
  // Adding the offset first lets gmtime_r yield the local clock time without consulting the zone
  // database.
  std::time_t t = static_cast<std::time_t>((nowMs - ms) / 1000 + offsetSec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string zone = "Z";
  if (offsetSec != 0) {
    const int abs = offsetSec < 0 ? -offsetSec : offsetSec;
    // The sign is split off so that both parts are positive: -12600 gives "-03:30".
    zone = fmt::format("{}{:02}:{:02}", offsetSec < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

std::mutex defaultMu;
Logger& defaultLogger() {
  static Logger l;
  return l;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view s) {
  std::string lower(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 0x7f may
  // have.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FormatAttrs(Format f, Attrs attrs) {
  std::string out;
  appendAttrs(out, f, attrs);
  return out;
}

std::string FormatRecord(Format f, int64_t nowMs, int offsetSec, Level l, std::string_view msg,
                         std::string_view preset, Attrs attrs) {
  std::string out;
  out.reserve(128);
  const std::string time = timestamp(nowMs, offsetSec);
  if (f == Format::JSON) {
    out += "{\"time\":";
    appendJSONString(out, time);
    out += ",\"level\":";
    appendJSONString(out, LevelName(l));
    out += ",\"msg\":";
    appendJSONString(out, msg);
    // The preset starts with its own separator, such as ,"component":"hub" or " component=hub" in
    // text, so it is appended directly and must be in the same format as the record.
    out += preset;
    appendAttrs(out, f, attrs);
    out += "}\n";
  } else {
    out += "time=";
    out += time;
    out += " level=";
    out += LevelName(l);
    out += " msg=";
    appendValue(out, f, Value(msg));
    out += preset;
    appendAttrs(out, f, attrs);
    out += '\n';
  }
  return out;
}

// Leaves out_ and preset_ null; enabled() is then false at every level.
Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Output> out, Level min, Format format)
    : out_(std::move(out)), min_(min), format_(format), preset_(std::make_shared<const std::string>()) {}

Logger Logger::ToStream(FILE* stream, Level min, Format format) {
  return Logger(std::make_shared<Output>(stream), min, format);
}

Logger Logger::with(Attrs attrs) const {
  Logger child = *this;
  // Builds a new string, so the parent keeps its own preset. The null check serves a
  // default-constructed logger, and the parent's attributes come first.
  child.preset_ = std::make_shared<const std::string>((preset_ ? *preset_ : "") + FormatAttrs(format_, attrs));
  return child;
}

// Dereferences out_ and preset_ unchecked, so it relies on emit having called enabled() first.
void Logger::write(Level l, std::string_view msg, Attrs attrs) const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the offset in force at this moment, so daylight saving time is followed from
  // record to record.
  out_->writeLine(FormatRecord(format_, ms, static_cast<int>(tm.tm_gmtoff), l, msg, *preset_, attrs));
}

Logger Default() {
  std::lock_guard lock(defaultMu);
  // Returns a copy made under the lock. A logger obtained earlier keeps its old output after
  // SetDefault.
  return defaultLogger();
}

void SetDefault(Logger l) {
  std::lock_guard lock(defaultMu);
  defaultLogger() = std::move(l);
}

}  // namespace vorlane::log
