/*
 * Reads and writes header values made of a type and its parameters. Reading works on string views
 * used as cursors: consumeToken and consumeValue cut what they accept off the front, so the caller
 * goes on at the next unread character. ParseMediaType checks the type, walks the parameters with
 * starred names set aside, and decodes and joins those once all are collected, so their order in
 * the header does not matter. FormatMediaType goes the other way and picks for each value the
 * plainest form that can hold it.
 */
#include "files/mediatype.hpp"

#include "files/percent.hpp"

#include <cstdint>
#include <optional>

namespace vorlane::files {
namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
// Bytes from 0x80 up fail either way: as a signed char they are negative, as an unsigned one they
// are not below 0x7f. Raw UTF-8 is therefore accepted only inside quotes.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}
// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 sequences alone.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits off the leading run of token characters.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. In a quoted string a backslash escapes only the special
// characters; before anything else it is a literal backslash (some clients send raw
// Windows paths "C:\dir\a.txt" in file names). Empty on failure, v untouched.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view t = consumeToken(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // In "C:\dir" the backslash stays, since d is not special; in "a\"b" it is dropped and the
    // quote is kept as data instead of ending the value.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// charset'language'percent-encoded, for the charsets that need no conversion.
std::optional<std::string> decodeExtended(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // For utf-8''%C3%A9 the quotes are at 5 and 6, so decoding starts at 7. The language between the
  // quotes is ignored.
  return PercentDecode(v.substr(q2 + 1));
}

Result<std::string> checkType(std::string_view t) {
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return fail("mime: no media type");
  if (rest.empty()) return lower(t);  // a disposition type
  if (rest.front() != '/') return fail("mime: expected slash after first token");
  rest.remove_prefix(1);
  if (consumeToken(rest).empty()) return fail("mime: expected token after slash");
  if (!rest.empty()) return fail("mime: unexpected content after media subtype");
  // Both tokens and the slash have used up t by now, so t as a whole is the type.
  return lower(t);
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  auto type = checkType(trim(value.substr(0, semi)));
  if (!type) return fail(type.error());
  MediaType mt{.type = std::move(*type), .params = {}};

  // name* and name*N parameters, grouped by their base name.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // The view keeps its leading semicolon, because each pass of the loop expects one before the
  // parameter name.
  std::string_view v = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  while (true) {
    v = trimLeft(v);
    if (v.empty()) break;
    // p runs ahead while v stays at the start of the parameter. v moves only once a value was
    // read, so the check for a lone trailing semicolon still sees all that was left.
    std::string_view p = v;
    std::string key;
    std::optional<std::string> val;
    if (p.front() == ';') {
      p = trimLeft(p.substr(1));
      key = lower(consumeToken(p));
      p = trimLeft(p);
      if (!key.empty() && !p.empty() && p.front() == '=') {
        p = trimLeft(p.substr(1));
        val = consumeValue(p);
      }
    }
    if (!val) {
      if (trim(v) == ";") break;  // a trailing semicolon
      return fail("mime: invalid media parameter");
    }
    const std::size_t star = key.find('*');
    // Keys keep their stars, so filename and filename* land in different maps and may appear
    // together, while a=1; A=2 collides after lower-casing and fails.
    auto& target = star == std::string::npos ? mt.params : pieces[key.substr(0, star)];
    if (!target.emplace(key, std::move(*val)).second) return fail("mime: duplicate parameter name");
    v = p;
  }

  for (const auto& [base, parts] : pieces) {
    if (auto single = parts.find(base + "*"); single != parts.end()) {
      // The extended value replaces a plain one of the same name; if it cannot be decoded, the
      // plain one stays.
      if (auto decoded = decodeExtended(single->second)) mt.params[base] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are looked up by number from 0, not in header order, and the first gap ends the
    // value: filename*0=a; filename*2=c gives "a".
    for (int n = 0;; ++n) {
      const std::string plain = fmt::format("{}*{}", base, n);
      if (auto it = parts.find(plain); it != parts.end()) {
        joined += it->second;
        any = true;
        continue;
      }
      auto it = parts.find(plain + "*");
      if (it == parts.end()) break;
      any = true;
      // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
      // percent-encoding.
      auto decoded = n == 0 ? decodeExtended(it->second) : PercentDecode(it->second);
      if (decoded) joined += *decoded;
    }
    // Without this check a lone filename*1 would overwrite a plain filename with an empty string.
    if (any) mt.params[base] = std::move(joined);
  }
  return mt;
}

std::string BaseMediaType(std::string_view value) {
  auto type = checkType(trim(value.substr(0, value.find(';'))));
  return type ? std::move(*type) : std::string();
}

std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  if (!checkType(type)) return {};
  std::string out = lower(type);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {
    if (!isToken(name)) return {};
    out += "; ";
    out += lower(name);
    bool extended = false;
    // The unsigned type puts bytes from 0x80 up above '~' and keeps the hex digit lookups below
    // within 0 to 15. CR and LF also select the extended form, so they are written as %0D and %0A,
    // not as raw line ends.
    for (unsigned char c : value)
      if ((c < ' ' || c > '~') && c != '\t') extended = true;
    if (extended) {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(static_cast<char>(c))) {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += static_cast<char>(c);
        }
      }
    } else if (isToken(value)) {
      // An empty value is not a token, so it takes the quoted branch and is written as "".
      out += '=';
      out += value;
    } else {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace vorlane::files
