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
#include <utility>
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
// Records are filled straight from the parser's events. Each value lands in a slot:
// a target and the table of functions (ValueOps) that fill a target of its type.
// Records, lists and maps being filled sit on a stack of frames; members nobody
// asked for are skipped without being kept; a raw JSON member is copied as compact
// text. So reading a text costs the record it fills, not a tree of the text.

// What a target is, as far as reading goes.
enum class Shape : std::uint8_t { Scalar, Optional, Raw, Array, Map, Record };

struct ValueOps;

struct Slot {
  void* target = nullptr;
  const ValueOps* ops = nullptr;  // none: the value is skipped
};

// A null, boolean, number or string as the parser reported it.
struct Scalar {
  json::Kind kind = json::Kind::Null;
  std::string_view text{};  // string value, or the number as written
  double approx = 0;        // the parser's reading of a number
  bool boolean = false;
};

struct ValueOps {
  Shape shape;
  std::string_view want;  // the JSON kind the target takes, for error texts
  // Reads a scalar; null resets a reference, list or map and leaves others as they are.
  Result<void> (*scalar)(void* target, const Scalar& v);
  // Optional: makes the reference present and gives the slot of its value.
  Slot (*present)(void* target);
  // Array and Map: empties the target before its elements arrive.
  void (*clear)(void* target);
  // Array: appends a default element and gives its slot.
  Slot (*append)(void* target);
  // Record: the slot of the member named key (none when unknown) and the member's
  // name. Map: a fresh entry for key.
  Slot (*member)(void* target, std::string_view key, std::string_view& name);
};

inline std::unexpected<vorlane::Error> wrongKind(std::string_view want, json::Kind got) {
  return fail("expected {}, got {}", want, json::KindName(got));
}

template <Integer T>
Result<void> decodeInteger(const Scalar& n, T& out) {
  if (n.kind != json::Kind::Number) return wrongKind("number", n.kind);
  const std::string_view s = n.text;
  if (s.find_first_of(".eE") != std::string_view::npos) {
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

inline Result<void> decodeDouble(const Scalar& n, double& out) {
  if (n.kind != json::Kind::Number) return wrongKind("number", n.kind);
  const std::string_view s = n.text;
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

// Writes a scalar back as compact JSON (raw members: text that is only read again,
// no longer than what was read).
inline void appendScalar(std::string& out, const Scalar& v) {
  switch (v.kind) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case json::Kind::String: json::AppendPlainString(out, v.text); return;
    default: out += v.text; return;
  }
}

// Member names match exactly or, failing that, under Unicode simple case folding.
bool equalFolded(std::string_view a, std::string_view b);

template <typename T>
const ValueOps& opsOf();

template <typename T>
Slot slotOf(T& target) {
  return {&target, &opsOf<T>()};
}

template <WireRecord R>
bool findMember(R& r, std::string_view key, bool folded, Slot& slot, std::string_view& name);

template <typename R, typename Entry>
bool findEntry(R& r, const Entry& entry, std::string_view key, bool folded, Slot& slot,
               std::string_view& name) {
  if constexpr (requires { entry.member; }) {
    if (folded ? !equalFolded(key, entry.name) : key != entry.name) return false;
    slot = slotOf(r.*entry.member);
    name = entry.name;
    return true;
  } else {
    using Base = typename std::remove_cvref_t<decltype(entry)>::Base;
    return findMember(static_cast<Base&>(r), key, folded, slot, name);
  }
}

template <WireRecord R>
bool findMember(R& r, std::string_view key, bool folded, Slot& slot, std::string_view& name) {
  return std::apply(
      [&](const auto&... entries) {
        return (findEntry(r, entries, key, folded, slot, name) || ...);
      },
      R::wire());
}

template <typename T>
Result<void> readScalar(void* target, const Scalar& v) {
  T& out = *static_cast<T*>(target);
  if (v.kind == json::Kind::Null) {
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) out = T{};
    return {};
  }
  if constexpr (std::same_as<T, bool>) {
    if (v.kind != json::Kind::Bool) return wrongKind("boolean", v.kind);
    out = v.boolean;
    return {};
  } else if constexpr (Integer<T>) {
    return decodeInteger(v, out);
  } else if constexpr (std::same_as<T, double>) {
    return decodeDouble(v, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (v.kind != json::Kind::String) return wrongKind("string", v.kind);
    out.assign(v.text);
    return {};
  } else if constexpr (std::same_as<T, RawJSON>) {
    out.text.clear();
    appendScalar(out.text, v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return readScalar<typename T::value_type>(&*out, v);
  } else if constexpr (IsVector<T>::value) {
    return wrongKind("array", v.kind);
  } else {
    static_assert(IsStringMap<T>::value || WireRecord<T>, "type has no wire decoding");
    return wrongKind("object", v.kind);
  }
}

template <typename T>
constexpr ValueOps makeOps() {
  ValueOps ops{Shape::Scalar, "", &readScalar<T>, nullptr, nullptr, nullptr, nullptr};
  if constexpr (std::same_as<T, bool>) {
    ops.want = "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    ops.want = "number";
  } else if constexpr (std::same_as<T, std::string>) {
    ops.want = "string";
  } else if constexpr (std::same_as<T, RawJSON>) {
    ops.shape = Shape::Raw;
  } else if constexpr (IsOptional<T>::value) {
    ops.shape = Shape::Optional;
    ops.present = [](void* t) {
      auto& out = *static_cast<T*>(t);
      if (!out) out.emplace();
      return slotOf(*out);
    };
  } else if constexpr (IsVector<T>::value) {
    ops.shape = Shape::Array;
    ops.want = "array";
    ops.clear = [](void* t) { static_cast<T*>(t)->clear(); };
    ops.append = [](void* t) { return slotOf(static_cast<T*>(t)->emplace_back()); };
  } else if constexpr (IsStringMap<T>::value) {
    ops.shape = Shape::Map;
    ops.want = "object";
    ops.clear = [](void* t) { static_cast<T*>(t)->clear(); };
    ops.member = [](void* t, std::string_view key, std::string_view&) {
      auto& value = (*static_cast<T*>(t))[std::string(key)];
      value = typename T::mapped_type{};  // the last of duplicate keys wins
      return slotOf(value);
    };
  } else {
    ops.shape = Shape::Record;
    ops.want = "object";
    ops.member = [](void* t, std::string_view key, std::string_view& name) {
      auto& r = *static_cast<T*>(t);
      Slot slot;
      if (!findMember(r, key, false, slot, name)) findMember(r, key, true, slot, name);
      return slot;
    };
  }
  return ops;
}

template <typename T>
const ValueOps& opsOf() {
  static constexpr ValueOps ops = makeOps<T>();
  return ops;
}

// Fills one target from the events of one JSON text. The first error is kept and
// later events are ignored, so that malformed text reported by the parser after it
// still wins (the text is judged as a whole first, then its values).
class Decoder final : public json::Events {
 public:
  // sizeHint: the length of the text, the most a raw value can take.
  Decoder(Slot root, std::size_t sizeHint) : root_(root), sizeHint_(sizeHint) {}

  Result<void> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

  void beginObject() override { begin(json::Kind::Object); }
  void beginArray() override { begin(json::Kind::Array); }
  void endObject() override { end('}'); }
  void endArray() override { end(']'); }

  void key(std::string_view name) override {
    if (error_ || skipDepth_ > 0) return;
    if (raw_) {
      rawSeparator();
      json::AppendPlainString(*raw_, name);
      raw_->push_back(':');
      return;
    }
    Frame& f = frames_.back();
    if (f.ops().shape == Shape::Map) f.key.assign(name);
    f.next = f.ops().member(f.container.target, name, f.name);
  }

  void string(std::string_view value) override {
    scalar({.kind = json::Kind::String, .text = value});
  }
  void number(std::string_view text, double approx) override {
    scalar({.kind = json::Kind::Number, .text = text, .approx = approx});
  }
  void boolean(bool value) override { scalar({.kind = json::Kind::Bool, .boolean = value}); }
  void null() override { scalar({}); }

 private:
  struct Frame {
    Slot container;            // the record, list or map being filled
    Slot next{};               // record or map: where the value of the last key goes
    std::string_view name{};   // record: the name of that member
    std::string key{};         // map: that key
    std::size_t elements = 0;  // list: elements begun so far

    const ValueOps& ops() const { return *container.ops; }
  };

  // The slot of the value that starts now; a present reference gives its value's.
  Slot take(bool isNull) {
    Slot slot;
    if (frames_.empty()) {
      slot = root_;
    } else if (Frame& f = frames_.back(); f.ops().shape == Shape::Array) {
      ++f.elements;
      slot = f.ops().append(f.container.target);
    } else {
      slot = f.next;
    }
    while (slot.ops != nullptr && slot.ops->shape == Shape::Optional && !isNull) {
      slot = slot.ops->present(slot.target);
    }
    return slot;
  }

  void scalar(const Scalar& v) {
    if (error_ || skipDepth_ > 0) return;
    if (raw_) {
      rawSeparator();
      appendScalar(*raw_, v);
      return;
    }
    const Slot slot = take(v.kind == json::Kind::Null);
    if (slot.ops == nullptr) return;
    if (auto r = slot.ops->scalar(slot.target, v); !r) fail(std::move(r).error());
  }

  void begin(json::Kind kind) {
    const char open = kind == json::Kind::Object ? '{' : '[';
    if (error_) return;
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    if (raw_) {
      rawSeparator();
      raw_->push_back(open);
      ++rawDepth_;
      return;
    }
    const Slot slot = take(false);
    if (slot.ops == nullptr) {
      skipDepth_ = 1;
      return;
    }
    switch (slot.ops->shape) {
      case Shape::Raw:
        raw_ = &static_cast<RawJSON*>(slot.target)->text;
        raw_->clear();
        raw_->reserve(std::exchange(sizeHint_, 0));  // one payload per text, in one piece
        raw_->push_back(open);
        rawDepth_ = 1;
        return;
      case Shape::Array:
      case Shape::Map:
      case Shape::Record: {
        const auto want = slot.ops->shape == Shape::Array ? json::Kind::Array : json::Kind::Object;
        if (kind != want) return fail(wrongKind(slot.ops->want, kind).error());
        if (slot.ops->clear != nullptr) slot.ops->clear(slot.target);
        frames_.push_back(Frame{slot});
        return;
      }
      default:
        return fail(wrongKind(slot.ops->want, kind).error());
    }
  }

  void end(char close) {
    if (error_) return;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    if (raw_) {
      raw_->push_back(close);
      if (--rawDepth_ == 0) raw_ = nullptr;
      return;
    }
    frames_.pop_back();
  }

  // A comma before every member and element of a raw value but the first.
  void rawSeparator() {
    const char last = raw_->back();
    if (last != '{' && last != '[' && last != ':') raw_->push_back(',');
  }

  // Keeps the error, named by where it happened: "member "a": element 2: ...".
  void fail(vorlane::Error e) {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      switch (f->ops().shape) {
        case Shape::Array: e = std::move(e).wrap(fmt::format("element {}", f->elements - 1)); break;
        case Shape::Map: e = std::move(e).wrap(fmt::format("member {}", quote(f->key))); break;
        default: e = std::move(e).wrap(fmt::format("member {}", quote(f->name))); break;
      }
    }
    error_ = std::move(e);
  }

  Slot root_;
  std::size_t sizeHint_;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;   // inside a skipped value: its open containers
  std::string* raw_ = nullptr;  // inside a raw value: its text so far
  std::size_t rawDepth_ = 0;    // and its open containers
  std::optional<vorlane::Error> error_;
};

// ---- Entry points ----------------------------------------------------------------

template <typename T>
Result<std::string> marshal(const T& value) {
  std::string out;
  if (auto r = encodeValue(out, value); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Reads text into value; maxDepth is the deepest nesting the text may have.
template <typename T>
Result<void> unmarshal(std::string_view text, T& value, std::size_t maxDepth = json::MaxDepth) {
  Decoder decoder(slotOf(value), text.size());
  if (auto r = json::Read(text, decoder, maxDepth); !r) return r;
  return std::move(decoder).result();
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
