#pragma once
// MessagePack form of records, driven by their field tables (common/fields.h): a map of
// every field keyed by its name in table order, embedded records inlined, integers at the
// full width of their C++ type, times as the timestamp extension (type -1), absent
// optionals as nil. Decoding is lenient the way peers need it: any integer width, unknown
// keys skipped, nil read as the zero value, and a record may also arrive as an array of
// its fields in table order.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/timeutil.h"
#include "common/fields.h"

namespace zorvane {

// One MessagePack value kept as its bytes (a call's argument handed on unread): packed as
// it is, nil when empty; decoding keeps the value's bytes, nil included.
struct MsgpackValue {
  std::string bytes;
  bool operator==(const MsgpackValue&) const = default;
};

namespace mp {

using Packer = msgpack::packer<msgpack::sbuffer>;

template <class T>
constexpr bool kAlwaysFalse = false;

// Maps keyed by strings whose values are anything with a MessagePack form (records, lists,
// empty records standing for a set). String maps keep their own branch.
template <class T>
struct IsStrKeyMapT : std::false_type {};
template <class V, class C, class A>
struct IsStrKeyMapT<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
inline constexpr bool kIsStrKeyMap = IsStrKeyMapT<T>::value && !kIsStringMap<T>;

// Number of map entries a record contributes (embedded records count their own fields).
template <class R>
constexpr size_t FieldCount() {
  size_t n = 0;
  ForEachField<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (Record<M>) {
      if (f.flags & kEmbedded) {
        n += FieldCount<M>();
        return;
      }
    }
    ++n;
  });
  return n;
}

void PackTime(Packer& pk, const Time& t);

// flags: the field's flags (kCompactInt applies to the value, an optional's value and a
// list's elements).
template <class T>
void PackValue(Packer& pk, const T& v, unsigned flags = kNoFlags);

template <class R>
void PackFields(Packer& pk, const R& rec) {
  ForEachField<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (Record<M>) {
      if (f.flags & kEmbedded) {
        PackFields(pk, f.Get(rec));
        return;
      }
    }
    pk.pack_str(static_cast<uint32_t>(f.name.size()));
    pk.pack_str_body(f.name.data(), static_cast<uint32_t>(f.name.size()));
    PackValue(pk, f.Get(rec), f.flags);
  });
}

template <class T>
void PackInt(Packer& pk, T v, unsigned flags) {
  if constexpr (std::is_signed_v<T>) {
    if (flags & kCompactInt) pk.pack_int64(static_cast<int64_t>(v));
    else if constexpr (sizeof(T) == 1) pk.pack_fix_int8(static_cast<int8_t>(v));
    else if constexpr (sizeof(T) == 2) pk.pack_fix_int16(static_cast<int16_t>(v));
    else if constexpr (sizeof(T) == 4) pk.pack_fix_int32(static_cast<int32_t>(v));
    else pk.pack_fix_int64(static_cast<int64_t>(v));
  } else {
    if (flags & kCompactInt) pk.pack_uint64(static_cast<uint64_t>(v));
    else if constexpr (sizeof(T) == 1) pk.pack_fix_uint8(static_cast<uint8_t>(v));
    else if constexpr (sizeof(T) == 2) pk.pack_fix_uint16(static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4) pk.pack_fix_uint32(static_cast<uint32_t>(v));
    else pk.pack_fix_uint64(static_cast<uint64_t>(v));
  }
}

template <class T>
void PackValue(Packer& pk, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, MsgpackValue>) {
    if (v.bytes.empty()) {
      pk.pack_nil();
    } else {
      pk.pack_str_body(v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));  // bytes as they are
    }
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      PackValue(pk, *v, flags);
    } else {
      pk.pack_nil();
    }
  } else if constexpr (kIsBool<T>) {
    if (v) {
      pk.pack_true();
    } else {
      pk.pack_false();
    }
  } else if constexpr (kIsInt<T>) {
    PackInt(pk, v, flags);
  } else if constexpr (kIsFloat<T>) {
    if constexpr (sizeof(T) == 4) pk.pack_float(v);
    else pk.pack_double(static_cast<double>(v));
  } else if constexpr (kIsString<T>) {
    pk.pack_str(static_cast<uint32_t>(v.size()));
    pk.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
  } else if constexpr (kIsBytes<T>) {
    pk.pack_bin(static_cast<uint32_t>(v.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(v.data()), static_cast<uint32_t>(v.size()));
  } else if constexpr (kIsTime<T>) {
    PackTime(pk, v);
  } else if constexpr (kIsStringMap<T> ||
                       std::is_same_v<T, std::map<std::string, std::string>>) {
    pk.pack_map(static_cast<uint32_t>(v.size()));
    for (const auto& [k, val] : v) {
      PackValue(pk, k);
      PackValue(pk, val);
    }
  } else if constexpr (kIsStrKeyMap<T>) {
    pk.pack_map(static_cast<uint32_t>(v.size()));
    for (const auto& [k, val] : v) {
      PackValue(pk, k);
      PackValue(pk, val);
    }
  } else if constexpr (Record<T>) {
    pk.pack_map(static_cast<uint32_t>(FieldCount<T>()));
    PackFields(pk, v);
  } else if constexpr (ListType<T>) {
    pk.pack_array(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) PackValue(pk, e, flags);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no MessagePack form");
  }
}

// ---- decoding ----

Error DecodeError(std::string_view what, const msgpack::object& o);
Result<Time> UnpackTime(const msgpack::object& o);
Result<std::string_view> UnpackStr(const msgpack::object& o);  // str or bin

template <class T>
Result<> UnpackValue(const msgpack::object& o, T& out);

// Finds the field named key (embedded records included) and decodes o into it; unknown
// keys are skipped.
template <class R>
Result<bool> UnpackField(std::string_view key, const msgpack::object& o, R& rec) {
  Result<bool> res = false;
  ForEachField<R>([&](const auto& f) {
    if (!res || *res) return;
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (Record<M>) {
      if (f.flags & kEmbedded) {
        res = UnpackField(key, o, f.Get(rec));
        return;
      }
    }
    if (f.name != key) return;
    auto r = UnpackValue(o, f.Get(rec));
    if (!r) {
      if constexpr (LenientDecode<R>()) {
        f.Get(rec) = M{};
      } else {
        res = tl::unexpected(r.error());
        return;
      }
    }
    res = true;
  });
  return res;
}

// Array form: the fields in table order, embedded records' fields in place.
template <class R>
Result<> UnpackArrayFields(const msgpack::object_array& a, uint32_t& idx, R& rec) {
  Result<> res;
  ForEachField<R>([&](const auto& f) {
    if (!res) return;
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (Record<M>) {
      if (f.flags & kEmbedded) {
        res = UnpackArrayFields(a, idx, f.Get(rec));
        return;
      }
    }
    if (idx >= a.size) return;
    res = UnpackValue(a.ptr[idx++], f.Get(rec));
    if constexpr (LenientDecode<R>()) {
      if (!res) {
        f.Get(rec) = M{};
        res = {};
      }
    }
  });
  return res;
}

template <class T>
Result<> UnpackInt(const msgpack::object& o, T& out) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return tl::unexpected(DecodeError("integer overflows the field", o));
    out = static_cast<T>(o.via.u64);
    return {};
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    if constexpr (std::is_signed_v<T>) {
      if (o.via.i64 < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return tl::unexpected(DecodeError("integer overflows the field", o));
      out = static_cast<T>(o.via.i64);
      return {};
    } else {
      return tl::unexpected(DecodeError("negative integer for an unsigned field", o));
    }
  }
  return tl::unexpected(DecodeError("expected an integer", o));
}

template <class T>
Result<> UnpackFloat(const msgpack::object& o, T& out) {
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: out = static_cast<T>(o.via.f64); return {};
    case msgpack::type::POSITIVE_INTEGER: out = static_cast<T>(o.via.u64); return {};
    case msgpack::type::NEGATIVE_INTEGER: out = static_cast<T>(o.via.i64); return {};
    default: return tl::unexpected(DecodeError("expected a number", o));
  }
}

// The bytes of a value, as MsgpackValue keeps them.
std::string PackedBytes(const msgpack::object& o);

template <class T>
Result<> UnpackValue(const msgpack::object& o, T& out) {
  if constexpr (std::is_same_v<T, MsgpackValue>) {
    out.bytes = PackedBytes(o);
    return {};
  } else if constexpr (kIsOptional<T>) {
    if (o.type == msgpack::type::NIL) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    auto r = UnpackValue(o, v);
    ZTRY(r);
    out = std::move(v);
    return {};
  } else {
    if (o.type == msgpack::type::NIL) {
      out = T{};
      return {};
    }
    if constexpr (kIsBool<T>) {
      if (o.type != msgpack::type::BOOLEAN) return tl::unexpected(DecodeError("expected a bool", o));
      out = o.via.boolean;
      return {};
    } else if constexpr (kIsInt<T>) {
      return UnpackInt(o, out);
    } else if constexpr (kIsFloat<T>) {
      return UnpackFloat(o, out);
    } else if constexpr (kIsString<T>) {
      auto s = UnpackStr(o);
      ZTRY(s);
      out.assign(s->data(), s->size());
      return {};
    } else if constexpr (kIsBytes<T>) {
      auto s = UnpackStr(o);
      ZTRY(s);
      out.assign(reinterpret_cast<const uint8_t*>(s->data()),
                 reinterpret_cast<const uint8_t*>(s->data()) + s->size());
      return {};
    } else if constexpr (kIsTime<T>) {
      auto t = UnpackTime(o);
      ZTRY(t);
      out = *t;
      return {};
    } else if constexpr (kIsStringMap<T> ||
                         std::is_same_v<T, std::map<std::string, std::string>>) {
      if (o.type != msgpack::type::MAP) return tl::unexpected(DecodeError("expected a map", o));
      out.clear();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        std::string k, v;
        ZTRY(UnpackValue(o.via.map.ptr[i].key, k));
        ZTRY(UnpackValue(o.via.map.ptr[i].val, v));
        out[std::move(k)] = std::move(v);
      }
      return {};
    } else if constexpr (kIsStrKeyMap<T>) {
      if (o.type != msgpack::type::MAP) return tl::unexpected(DecodeError("expected a map", o));
      out.clear();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        std::string k;
        typename T::mapped_type v{};
        ZTRY(UnpackValue(o.via.map.ptr[i].key, k));
        ZTRY(UnpackValue(o.via.map.ptr[i].val, v));
        out[std::move(k)] = std::move(v);
      }
      return {};
    } else if constexpr (Record<T>) {
      out = T{};
      if (o.type == msgpack::type::ARRAY) {
        uint32_t idx = 0;
        return UnpackArrayFields(o.via.array, idx, out);
      }
      if (o.type != msgpack::type::MAP) return tl::unexpected(DecodeError("expected a map", o));
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        auto key = UnpackStr(o.via.map.ptr[i].key);
        ZTRY(key);
        auto r = UnpackField(*key, o.via.map.ptr[i].val, out);
        ZTRY(r);
      }
      return {};
    } else if constexpr (ListType<T>) {
      if (o.type != msgpack::type::ARRAY) return tl::unexpected(DecodeError("expected an array", o));
      out.clear();
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        typename T::value_type e{};
        ZTRY(UnpackValue(o.via.array.ptr[i], e));
        out.push_back(std::move(e));
      }
      return {};
    } else {
      static_assert(kAlwaysFalse<T>, "type has no MessagePack form");
    }
  }
}

// Parses one MessagePack document (trailing bytes are ignored, as peers do).
Result<msgpack::object_handle> Parse(std::string_view data);

}  // namespace mp

// The MessagePack bytes of v: a record (a type with Fields()), or a plain value such as a
// string map.
template <class T>
Result<std::string> EncodeMsgpack(const T& v) {
  try {
    msgpack::sbuffer buf;
    mp::Packer pk(buf);
    mp::PackValue(pk, v);
    return std::string(buf.data(), buf.size());
  } catch (const std::exception& e) {
    return Err(std::string("msgpack: ") + e.what());
  }
}

// Decodes data into out (out is reset first). Empty data fails with "EOF".
template <class T>
Result<> DecodeMsgpack(std::string_view data, T& out) {
  auto h = mp::Parse(data);
  ZTRY(h);
  return mp::UnpackValue(h->get(), out);
}

template <class T>
Result<T> DecodeMsgpack(std::string_view data) {
  T out{};
  ZTRY(DecodeMsgpack(data, out));
  return out;
}

}  // namespace zorvane
