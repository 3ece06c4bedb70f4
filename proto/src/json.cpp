#include "json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace vorlane::proto::json {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at text[i], if there is one.
std::optional<unsigned> escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(text[k] <= '9'   ? text[k] - '0'
                                       : text[k] <= 'F' ? text[k] - 'A' + 10
                                                        : text[k] - 'a' + 10);
  }
  return v;
}

// The parser refuses escapes of unpaired UTF-16 surrogates, which browsers write for
// a string cut in the middle of a character; such an escape means U+FFFD. This
// rewrites them in place of equal length. Backslashes occur only inside strings in
// valid JSON, so no string tracking is needed.
std::string_view pairSurrogates(std::string_view text, std::string& fixed) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    auto unit = escapeAt(text, i);
    if (!unit) {
      i += 2;  // an escaped character, e.g. \\ or \"
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      auto next = escapeAt(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (high || low) {
      if (fixed.empty()) fixed.assign(text);
      fixed.replace(i, 6, "\\ufffd");
      text = fixed;
    }
    i += 6;
  }
  return text;
}

// The length of the longest valid UTF-8 prefix of s.
std::size_t validPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return s.size();
}

// Hands the parser's events to an Events receiver: joins strings, keys and numbers
// the parser delivers in pieces (it does so around escapes and buffer ends) and
// repairs invalid UTF-8. Both buffers are reused for the whole text, so a text of
// any number of values costs at most its longest string here.
class Adapter {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  explicit Adapter(Events& events) : events_(events) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    events_.beginArray();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    events_.endArray();
    return true;
  }
  bool on_object_begin(error_code&) {
    events_.beginObject();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    events_.endObject();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) { return collect(s); }
  bool on_string(string_view s, std::size_t, error_code&) {
    events_.string(valid(whole(s)));
    part_.clear();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) { return collect(s); }
  bool on_key(string_view s, std::size_t, error_code&) {
    events_.key(valid(whole(s)));
    part_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) { return collect(s); }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    return number(s, static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    return number(s, static_cast<double>(u));
  }
  bool on_double(double d, string_view s, error_code&) { return number(s, d); }

  bool on_bool(bool b, error_code&) {
    events_.boolean(b);
    return true;
  }
  bool on_null(error_code&) {
    events_.null();
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool collect(string_view s) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The whole token: its last piece, after the earlier ones if there were any.
  std::string_view whole(string_view last) {
    if (part_.empty()) return {last.data(), last.size()};
    part_.append(last.data(), last.size());
    return part_;
  }
  std::string_view valid(std::string_view s) {
    if (validPrefix(s) == s.size()) return s;
    repaired_ = ValidUTF8(s);
    return repaired_;
  }
  bool number(string_view s, double approx) {
    events_.number(whole(s), approx);
    part_.clear();
    return true;
  }

  Events& events_;
  std::string part_;      // a string, key or number delivered in pieces
  std::string repaired_;  // a string whose invalid bytes were replaced
};

// Builds a Node tree from the events. Containers under construction sit on a
// stack; a finished value is attached to the container below it.
class Builder final : public Events {
 public:
  Node root;

  void beginArray() override { open(Kind::Array); }
  void endArray() override { close(); }
  void beginObject() override { open(Kind::Object); }
  void endObject() override { close(); }
  void key(std::string_view name) override {
    stack_.back().members.push_back(Member{std::string(name), Node{}});
  }
  void string(std::string_view value) override {
    Node n;
    n.kind = Kind::String;
    n.text = value;
    attach(std::move(n));
  }
  void number(std::string_view text, double approx) override {
    Node n;
    n.kind = Kind::Number;
    n.approx = approx;
    n.text = text;
    attach(std::move(n));
  }
  void boolean(bool value) override {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = value;
    attach(std::move(n));
  }
  void null() override { attach(Node{}); }

 private:
  void open(Kind kind) {
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
  }
  void close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    attach(std::move(n));
  }
  void attach(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (Node& top = stack_.back(); top.kind == Kind::Array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.back().value = std::move(n);
    }
  }

  std::vector<Node> stack_;
};

// The two-character escape of a character, if JSON has one.
const char* shortEscape(std::uint8_t b) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

void appendHexEscape(std::string& out, unsigned c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  out += hex[(c >> 12) & 0xF];
  out += hex[(c >> 8) & 0xF];
  out += hex[(c >> 4) & 0xF];
  out += hex[c & 0xF];
}

}  // namespace

Result<void> Read(std::string_view text, Events& events, std::size_t maxDepth) {
  std::string fixed;
  text = pairSurrogates(text, fixed);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD on the way out
  options.max_depth = maxDepth;
  boost::json::basic_parser<Adapter> parser(options, events);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return fail("invalid JSON: {} at offset {}", ec.message(), used);
  if (used != text.size()) return fail("invalid JSON: extra data at offset {}", used);
  return {};
}

Result<Node> Parse(std::string_view text) {
  Builder builder;
  if (auto r = Read(text, builder); !r) return std::unexpected(std::move(r).error());
  return std::move(builder.root);
}

std::string_view KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  // Most strings are valid: copy up to the first bad byte, if any.
  auto i = static_cast<std::int32_t>(validPrefix(s));
  if (i >= n) return std::string(s);

  std::string out(s.substr(0, static_cast<std::size_t>(i)));
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;  // one replacement per bad byte
      continue;
    }
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  out.push_back('"');
  std::int32_t i = 0;
  std::int32_t plain = 0;  // start of the run of bytes not yet copied
  auto flush = [&](std::int32_t end) {
    out.append(s.substr(static_cast<std::size_t>(plain), static_cast<std::size_t>(end - plain)));
  };
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      const char* esc = shortEscape(b);
      if (esc != nullptr || b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush(i);
        if (esc != nullptr) {
          out += esc;
        } else {
          appendHexEscape(out, b);
        }
        plain = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      flush(start);
      out += "\\ufffd";
      i = start + 1;  // one replacement per bad byte
      plain = i;
    } else if (c == 0x2028 || c == 0x2029) {
      flush(start);
      appendHexEscape(out, static_cast<unsigned>(c));
      plain = i;
    }
  }
  flush(n);
  out.push_back('"');
}

void AppendPlainString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.substr(plain, i - plain));
    if (const char* esc = shortEscape(b)) {
      out += esc;
    } else {
      appendHexEscape(out, b);
    }
    plain = i + 1;
  }
  out.append(s.substr(plain));
  out.push_back('"');
}

Result<void> AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return fail("unsupported value {}", v);
  // The shortest digits that read back to v, as d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sci.substr(0, e + 2));  // mantissa, "e" and the sign
    std::string_view exp = sci.substr(e + 2);
    if (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);  // "e-07" is written "e-7"
    out.append(exp);
    return {};
  }
  // Plain decimal form from the same digits: zeros pad, never extra precision.
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (n <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return {};
}

void AppendNode(std::string& out, const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: out += "null"; return;
    case Node::Kind::Bool: out += node.boolean ? "true" : "false"; return;
    case Node::Kind::Number: out += node.text; return;
    case Node::Kind::String: AppendString(out, node.text); return;
    case Node::Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendNode(out, node.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::Object: {
      out.push_back('{');
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendString(out, node.members[i].key);
        out.push_back(':');
        AppendNode(out, node.members[i].value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace vorlane::proto::json
