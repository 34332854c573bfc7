#pragma once
// Field tables: every record that is encoded anywhere (session, JSON, YAML cache) lists its
// fields once, and the codecs walk that list. No record has a hand-written encoder.
//
// Declaring a record:
//
//   struct Tag {
//     std::string Key;
//     std::string Value;
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("Key", "Key", &Tag::Key),
//                              Field("Value", "Value", &Tag::Value));
//     }
//   };
//
// Field(name, json, member, flags):
//   name   - the session key: the record's field name as peers know it; MessagePack maps
//            use it, in the order of the tuple.
//   json   - the key in JSON and in the YAML cache.
//   member - pointer to the data member.
//   flags  - kOmitEmpty: JSON leaves the field out when empty (absent optional, "", 0,
//            false, empty list or map, an optional list absent or empty; a nested record
//            is never empty).
//            kEmbedded: the member is a record whose fields belong to the outer record
//            (no nested map or object for it).
//            kDuration: an int64 (or optional int64) holding nanoseconds; only changes how
//            Difference prints it.
//            kCompactInt: MessagePack packs the integer (or each integer of an optional or
//            a list) in its smallest form instead of at the width of its type, as peers
//            that pack by value do.
//
// A record whose decoding must read a value of the wrong type as the zero value (as if
// the key were missing: peers of other versions) says so with
//   static constexpr bool kLenientDecode = true;
//
// Member types a codec must handle (ValueKind below classifies them):
//   std::string, bool, any integer type, float and double, std::optional<T>, Bytes (byte string),
//   zorvane::Time, StringMap (string -> string), a list (std::vector<T> or a type deriving
//   from one, such as RunAt or ConfigBundle) and a nested record (a type with Fields()).
//
// Walking a table: ForEachField<R>(fn) calls fn(field) for each descriptor in order;
// field.Get(rec) gives the member (const or mutable), decltype gives its type. For example
// the JSON encoder (codec.h) is, in short:
//
//   ForEachField<R>([&](const auto& f) {
//     const auto& v = f.Get(rec);
//     if (f.flags & kEmbedded) { EncodeFields(v, obj); return; }
//     if ((f.flags & kOmitEmpty) && IsEmptyValue(v)) return;
//     obj[f.json] = ToJsonValue(v);
//   });
//
// The session (MessagePack) codec uses the same walk with these rules:
//   - a map of all fields in table order, keyed by name; nothing is omitted, kOmitEmpty is
//     a JSON-only flag; kEmbedded members are inlined into the outer map (count their
//     fields when sizing the map);
//   - string -> str, Bytes -> bin, bool -> bool, integers at the full width of the C++ type
//     (int8_t -> 0xd0, int64_t -> 0xd3, uint64_t -> 0xcf ...) unless kCompactInt, float and
//     double -> float 32/64, Time -> timestamp extension
//     (type -1, 4/8/12-byte form; Time::sec/nsec are Unix seconds and nanoseconds), absent
//     optional -> nil, StringMap -> map of str to str, list -> array, nested record -> map;
//   - decoding accepts any integer width (range-checked into the member), integers for
//     floating-point members, matches keys to
//     name exactly, skips unknown keys, reads nil as the member's zero value and also
//     accepts an array holding the fields in table order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/timeutil.h"

namespace zorvane {

using StringMap = std::map<std::string, std::string>;
// A byte string (a file's content): bin on the session, base64 text in JSON.
using Bytes = std::vector<uint8_t>;

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,
  kEmbedded = 1u << 1,
  kDuration = 1u << 2,
  kCompactInt = 1u << 3,
};

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Type = M;
  std::string_view name;
  std::string_view json;
  M C::*member;
  unsigned flags;

  const M& Get(const C& c) const { return c.*member; }
  M& Get(C& c) const { return c.*member; }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view json, M C::*member,
                                unsigned flags = kNoFlags) {
  return FieldDesc<C, M>{name, json, member, flags};
}

template <class T>
concept Record = requires { T::Fields(); };

template <class R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::Fields());
}

// ---- classification of member types ----

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsOptional = IsOptionalT<T>::value;
template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, Bytes>;
template <class T>
inline constexpr bool kIsString = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool kIsTime = std::is_same_v<T, Time>;
template <class T>
inline constexpr bool kIsStringMap = std::is_base_of_v<StringMap, T>;
template <class T>
inline constexpr bool kIsBool = std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !kIsBool<T>;
template <class T>
inline constexpr bool kIsFloat = std::is_floating_point_v<T>;

template <class R>
constexpr bool LenientDecode() {
  if constexpr (requires { R::kLenientDecode; }) {
    return R::kLenientDecode;
  } else {
    return false;
  }
}

template <class T>
concept ListType = !kIsString<T> && !kIsBytes<T> && !kIsStringMap<T> && requires(T t) {
  typename T::value_type;
  t.push_back(std::declval<typename T::value_type>());
  t.begin();
  t.end();
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (kIsOptional<T>) {
    // An optional list stands for a list that may be absent; empty is empty either way.
    if constexpr (ListType<typename T::value_type>) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (kIsString<T> || kIsBytes<T> || kIsStringMap<T> || ListType<T>) {
    return v.empty();
  } else if constexpr (kIsInt<T> || kIsFloat<T>) {
    return v == 0;
  } else if constexpr (kIsBool<T>) {
    return !v;
  } else {
    return false;  // records and times are never left out
  }
}

}  // namespace zorvane
