// The JSON layer under the record codec: a parsed document that keeps every object
// member in the order written (duplicates included, so that the record decoder can
// let the last one win and match names without regard to case), and the writers
// for strings and numbers in the protocol's exact output form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::proto::json {

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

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

// Parses one complete JSON text. Strings may hold invalid UTF-8 (replaced by
// U+FFFD) and unpaired surrogate escapes (read as U+FFFD). Nesting deeper than 32
// levels is refused.
Result<Node> Parse(std::string_view text);

// The name of a node's kind for error texts ("string", "number", ...).
std::string_view KindName(Node::Kind kind) noexcept;

// Writes s as a JSON string: invalid UTF-8 becomes \ufffd; < > & U+2028 U+2029 and
// control characters are escaped with lower-case hex digits (\b \f \n \r \t short).
void AppendString(std::string& out, std::string_view s);

// Writes the shortest decimal that reads back to v; exponent form below 1e-6 and
// from 1e21 on ("1e-7", "1e+21"). NaN and infinities are refused.
Result<void> AppendDouble(std::string& out, double v);

// Writes a parsed node back as compact JSON.
void AppendNode(std::string& out, const Node& node);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace vorlane::proto::json
