// Member tables of the wire records. Every record declares, next to its members, a
// static `wire()` that lists them in wire order with their JSON names and rules; the
// one generic JSON codec of this library reads these tables, so no record has an
// encoder or decoder of its own.
//
//   struct Ping {
//     std::int64_t TS = 0;
//     static constexpr auto wire() { return fields(field("ts", &Ping::TS)); }
//   };
//
// Rules a table can state:
//   field(name, &R::m)      always written.
//   omitempty(name, &R::m)  left out when false, 0, "", an empty list or map, or an
//                           absent std::optional.
//   embed<Base>()           the members of a base record, written in place, first.
// A std::optional member is a reference that may be absent: absent and
// present-but-empty differ, and a present one is always written.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

namespace vorlane::proto {

// A JSON value kept as text, written as it stands (the envelope's payload).
struct RawJSON {
  std::string text{};

  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

template <typename Record, typename Member>
struct Field {
  std::string_view name{};
  Member Record::*member;
  bool omitEmpty;
};

template <typename B>
struct Embed {
  using Base = B;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> omitempty(std::string_view name, Member Record::*member) {
  return {name, member, true};
}

template <typename Base>
constexpr Embed<Base> embed() {
  return {};
}

template <typename... Entries>
constexpr std::tuple<Entries...> fields(Entries... entries) {
  return {entries...};
}

// True for the types that carry a member table.
template <typename T>
concept WireRecord = requires { T::wire(); };

}  // namespace vorlane::proto
