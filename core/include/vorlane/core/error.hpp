// Errors as values. An Error carries its full text ("store: insert file: disk I/O
// error") and, when it was made from a Sentinel, the sentinel's identity, which
// wrapping keeps so that callers can test err.is(store::ErrNotFound).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorlane {

// A named error compared by identity. Declare one per condition a caller must tell
// apart: `inline const Sentinel ErrNotFound{"store: not found"};`
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit on purpose

  const std::string& text() const noexcept { return text_; }
  bool is(const Sentinel& s) const noexcept { return sentinel_ == &s; }

  // "context: text", keeping the sentinel.
  Error wrap(std::string_view context) const& {
    Error e = *this;
    e.text_ = fmt::format("{}: {}", context, text_);
    return e;
  }
  Error wrap(std::string_view context) && {
    text_ = fmt::format("{}: {}", context, text_);
    return std::move(*this);
  }

  friend bool operator==(const Error& a, const Error& b) = default;

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Builds an error from a format string: `return fail("invalid port {}", quote(p));`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace vorlane

template <>
struct fmt::formatter<vorlane::Error> : fmt::formatter<std::string_view> {
  auto format(const vorlane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
