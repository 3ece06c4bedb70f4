// The JSON layer under the record codec: a reader that reports the values of a
// text as the parser meets them (strings and keys whole and valid UTF-8, numbers as
// written), so that a decoder fills its record without building a tree of the
// text; a parsed document for looking at a whole text (tests, tools), built on the
// same reader; and the writers for strings and numbers in the protocol's exact
// output form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::proto::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Receives the values of one JSON text in document order. Keys and strings arrive
// whole and valid UTF-8 (bad bytes replaced by U+FFFD); a number arrives exactly
// as written, so that each field reads it at its own precision, with the parser's
// own reading (which may be off by an ulp).
class Events {
 public:
  virtual void beginObject() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  virtual void string(std::string_view value) = 0;
  virtual void number(std::string_view text, double approx) = 0;
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;

 protected:
  ~Events() = default;
};

// The deepest nesting of arrays and objects a text may have by default.
inline constexpr std::size_t MaxDepth = 32;

// Reads one complete JSON text and reports its values to events. Strings may hold
// invalid UTF-8 (replaced by U+FFFD) and unpaired surrogate escapes (read as
// U+FFFD). Nesting deeper than maxDepth is refused. On malformed text the events
// seen so far have been reported; the error names the offset.
Result<void> Read(std::string_view text, Events& events, std::size_t maxDepth = MaxDepth);

struct Member;

struct Node {
  using Kind = json::Kind;

  Kind kind = Kind::Null;
  bool boolean = false;
  // String value (always valid UTF-8: bad bytes were replaced by U+FFFD), or the
  // number exactly as written, so that each field reads it at its own precision.
  std::string text;
  double approx = 0;            // the parser's own reading of a number (may be off by an ulp)
  std::vector<Node> items;      // array elements
  std::vector<Member> members;  // object members in document order
};

struct Member {
  std::string key;  // valid UTF-8
  Node value;
};

// Reads one complete JSON text into a document (by the rules of Read).
Result<Node> Parse(std::string_view text);

// The name of a kind for error texts ("string", "number", ...).
std::string_view KindName(Kind kind) noexcept;

// Writes s as a JSON string: invalid UTF-8 becomes \ufffd; < > & U+2028 U+2029 and
// control characters are escaped with lower-case hex digits (\b \f \n \r \t short).
void AppendString(std::string& out, std::string_view s);

// Writes valid UTF-8 s as a JSON string escaping only what JSON requires (quote,
// backslash, control characters), so that the text is never longer than the
// string as it was read: for copies that are read again, never sent.
void AppendPlainString(std::string& out, std::string_view s);

// Writes the shortest decimal that reads back to v; exponent form below 1e-6 and
// from 1e21 on ("1e-7", "1e+21"). NaN and infinities are refused.
Result<void> AppendDouble(std::string& out, double v);

// Writes a parsed node back as compact JSON.
void AppendNode(std::string& out, const Node& node);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace vorlane::proto::json
