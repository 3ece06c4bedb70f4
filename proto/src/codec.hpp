// The generic record codec: one encoder and one decoder that walk a record's wire()
// table. Included only by the files that instantiate Marshal/Unmarshal for the
// protocol's records, so that the template work stays out of every other unit.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "vorlane/core/error.hpp"
#include "vorlane/core/quote.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/wire.hpp"

namespace vorlane::proto::codec {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <typename T>
constexpr std::string_view integerName() {
  if constexpr (std::same_as<T, std::uint8_t>) return "uint8";
  else if constexpr (std::same_as<T, std::uint16_t>) return "uint16";
  else if constexpr (std::same_as<T, std::uint32_t>) return "uint32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "uint64";
  else if constexpr (std::same_as<T, std::int32_t>) return "int32";
  else if constexpr (std::same_as<T, std::int64_t>) return "int64";
  else return "integer";
}

// ---- Encoding --------------------------------------------------------------------

// "Empty" for omitempty: false, 0, "", an empty list or map, an absent reference.
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::same_as<T, std::string> || std::same_as<T, RawJSON>) return v.empty();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return false;  // records are never empty
}

template <typename T>
Result<void> encodeValue(std::string& out, const T& v);

template <WireRecord R>
Result<void> encodeMembers(std::string& out, const R& r, bool& first);

template <typename R, typename Entry>
Result<void> encodeEntry(std::string& out, const R& r, const Entry& entry, bool& first) {
  if constexpr (requires { entry.member; }) {
    const auto& value = r.*entry.member;
    if (entry.omitEmpty && isEmpty(value)) return {};
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(entry.name);  // names are plain ASCII identifiers
    out += "\":";
    return encodeValue(out, value);
  } else {
    using Base = typename std::remove_cvref_t<decltype(entry)>::Base;
    return encodeMembers(out, static_cast<const Base&>(r), first);
  }
}

template <WireRecord R>
Result<void> encodeMembers(std::string& out, const R& r, bool& first) {
  Result<void> result;
  std::apply(
      [&](const auto&... entries) {
        (void)((result = encodeEntry(out, r, entries, first)) && ...);
      },
      R::wire());
  return result;
}

template <typename T>
Result<void> encodeValue(std::string& out, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::floating_point<T>) {
    return json::AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    json::AppendString(out, v);
  } else if constexpr (std::same_as<T, RawJSON>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return encodeValue(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (auto r = encodeValue(out, v[i]); !r) return r;
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys by unsigned byte comparison.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendString(out, key);
      out.push_back(':');
      if (auto r = encodeValue(out, value); !r) return r;
    }
    out.push_back('}');
  } else {
    static_assert(WireRecord<T>, "type has no wire encoding");
    out.push_back('{');
    bool first = true;
    if (auto r = encodeMembers(out, v, first); !r) return r;
    out.push_back('}');
  }
  return {};
}

// ---- Decoding --------------------------------------------------------------------

inline std::unexpected<vorlane::Error> wrongKind(std::string_view want, const json::Node& n) {
  return fail("expected {}, got {}", want, json::KindName(n.kind));
}

template <Integer T>
Result<void> decodeInteger(const json::Node& n, T& out) {
  if (n.kind != json::Node::Kind::Number) return wrongKind("number", n);
  const std::string& s = n.text;
  if (s.find_first_of(".eE") != std::string::npos) {
    return fail("number {} is not an integer", s);
  }
  T value{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) {
    return fail("number {} out of range for {}", s, integerName<T>());
  }
  out = value;
  return {};
}

inline Result<void> decodeDouble(const json::Node& n, double& out) {
  if (n.kind != json::Node::Kind::Number) return wrongKind("number", n);
  const std::string& s = n.text;
  double value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses both overflow and underflow; the parser's reading tells
    // them apart (infinity, or zero that stands for a tiny number).
    if (std::isinf(n.approx)) return fail("number {} out of range for float64", s);
    value = n.approx;
  } else if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) {
    return fail("number {} is not valid", s);
  }
  out = value;
  return {};
}

// Member names match exactly or, failing that, under Unicode simple case folding.
std::string foldName(std::string_view name);

template <typename T>
Result<void> decodeValue(const json::Node& n, T& out);

template <WireRecord R>
bool decodeMember(R& r, std::string_view key, const std::string* folded, const json::Node& v,
                  Result<void>& result);

template <typename R, typename Entry>
bool decodeEntry(R& r, const Entry& entry, std::string_view key, const std::string* folded,
                 const json::Node& v, Result<void>& result) {
  if constexpr (requires { entry.member; }) {
    const bool match = folded == nullptr ? key == entry.name : *folded == foldName(entry.name);
    if (!match) return false;
    result = decodeValue(v, r.*entry.member);
    if (!result) result = fail(std::move(result).error().wrap(fmt::format("member {}", quote(entry.name))));
    return true;
  } else {
    using Base = typename std::remove_cvref_t<decltype(entry)>::Base;
    return decodeMember(static_cast<Base&>(r), key, folded, v, result);
  }
}

template <WireRecord R>
bool decodeMember(R& r, std::string_view key, const std::string* folded, const json::Node& v,
                  Result<void>& result) {
  return std::apply(
      [&](const auto&... entries) {
        return (decodeEntry(r, entries, key, folded, v, result) || ...);
      },
      R::wire());
}

template <typename T>
Result<void> decodeValue(const json::Node& n, T& out) {
  using Kind = json::Node::Kind;
  if (n.kind == Kind::Null) {
    // null resets a reference, list or map, and leaves everything else as it is.
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) out = T{};
    return {};
  }
  if constexpr (std::same_as<T, bool>) {
    if (n.kind != Kind::Bool) return wrongKind("boolean", n);
    out = n.boolean;
    return {};
  } else if constexpr (Integer<T>) {
    return decodeInteger(n, out);
  } else if constexpr (std::same_as<T, double>) {
    return decodeDouble(n, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (n.kind != Kind::String) return wrongKind("string", n);
    out = n.text;
    return {};
  } else if constexpr (std::same_as<T, RawJSON>) {
    out.text.clear();
    json::AppendNode(out.text, n);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return decodeValue(n, *out);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != Kind::Array) return wrongKind("array", n);
    T items(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (auto r = decodeValue(n.items[i], items[i]); !r) {
        return fail(std::move(r).error().wrap(fmt::format("element {}", i)));
      }
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind != Kind::Object) return wrongKind("object", n);
    T map;
    for (const auto& m : n.members) {
      typename T::mapped_type value{};
      if (auto r = decodeValue(m.value, value); !r) {
        return fail(std::move(r).error().wrap(fmt::format("member {}", quote(m.key))));
      }
      map.insert_or_assign(m.key, std::move(value));  // the last duplicate wins
    }
    out = std::move(map);
    return {};
  } else {
    static_assert(WireRecord<T>, "type has no wire decoding");
    if (n.kind != Kind::Object) return wrongKind("object", n);
    for (const auto& m : n.members) {
      Result<void> result;
      if (!decodeMember(out, m.key, nullptr, m.value, result)) {
        const std::string folded = foldName(m.key);
        decodeMember(out, m.key, &folded, m.value, result);  // unknown members are ignored
      }
      if (!result) return result;
    }
    return {};
  }
}

// ---- Entry points ----------------------------------------------------------------

template <typename T>
Result<std::string> marshal(const T& value) {
  std::string out;
  if (auto r = encodeValue(out, value); !r) return std::unexpected(std::move(r).error());
  return out;
}

template <typename T>
Result<void> unmarshal(std::string_view text, T& value) {
  auto node = json::Parse(text);
  if (!node) return std::unexpected(std::move(node).error());
  return decodeValue(*node, value);
}

}  // namespace vorlane::proto::codec

template <typename T>
vorlane::Result<std::string> vorlane::proto::Marshal(const T& value) {
  return codec::marshal(value);
}

template <typename T>
vorlane::Result<void> vorlane::proto::Unmarshal(std::string_view json, T& value) {
  return codec::unmarshal(json, value);
}

// Instantiates Marshal and Unmarshal for one type (inside namespace vorlane::proto).
#define VORLANE_PROTO_CODEC(T)                                  \
  template Result<std::string> Marshal<T>(const T& value);      \
  template Result<void> Unmarshal<T>(std::string_view json, T& value);
