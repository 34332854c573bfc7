#pragma once
// JSON and YAML codecs and the readable difference of records, all driven by the field
// tables of fields.h. Errors come back as values; no library exception leaves this file.
//
// JSON follows the conventions of the management platform's peers: keys from the table's
// json column, kOmitEmpty fields left out when empty, Bytes as standard base64, Time as
// RFC 3339 with nanoseconds, durations as integer nanoseconds. Decoding matches keys
// exactly first and then without regard to ASCII letter case, skips unknown keys and
// reads null as the zero value.
//
// The YAML form is the JSON form with the keys of every mapping sorted; strings that a
// YAML reader would take for another type are quoted, so reading it back gives the same
// JSON and therefore an equal record.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec_decl.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/timeutil.h"
#include "common/fields.h"

namespace zorvane {

using Json = nlohmann::ordered_json;

// ---- non-template helpers (codec.cpp) ----

std::string Base64Encode(const Bytes& b);
Result<Bytes> Base64Decode(std::string_view s);
// Compact JSON text; every byte of text that is not UTF-8 becomes one U+FFFD, and <, >, &
// and U+2028/U+2029 are written as \u escapes, like the platform's own encoder does.
std::string DumpJson(const Json& j);
// The same without the \u escapes, for files and bodies that never had them.
std::string DumpJsonUnescaped(const Json& j);
Result<Json> ParseJson(std::string_view text);
// YAML text of a JSON value with sorted mapping keys.
std::string JsonToYaml(const Json& j);
// JSON value of a YAML document (plain scalars resolved to null/bool/int/float/string).
Result<Json> YamlToJson(std::string_view text);

namespace detail {

std::string JsonTypeName(const Json& j);
const Json* FindKey(const Json& obj, std::string_view key);
// One value as it appears in a difference line.
std::string DiffScalar(std::string_view s);
// The entries of one side (left: a, else b) whose key is missing or different on the other.
std::string DiffMap(const StringMap& a, const StringMap& b, bool left);
std::string MapText(const StringMap& m);

inline tl::unexpected<Error> TypeError(const Json& j, const std::string& path,
                                       std::string_view want) {
  return Errf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(j), path,
              want);
}

template <class T>
Json ToJsonValue(const T& v);

template <Record R>
void EncodeFields(const R& rec, Json& obj) {
  ForEachField<R>([&](const auto& f) {
    const auto& v = f.Get(rec);
    if constexpr (Record<std::remove_cvref_t<decltype(v)>>) {
      if (f.flags & kEmbedded) {
        EncodeFields(v, obj);
        return;
      }
    }
    if ((f.flags & kOmitEmpty) && IsEmptyValue(v)) return;
    obj[std::string(f.json)] = ToJsonValue(v);
  });
}

template <class T>
Json ToJsonValue(const T& v) {
  if constexpr (Record<T>) {
    Json obj = Json::object();
    EncodeFields(v, obj);
    return obj;
  } else if constexpr (kIsOptional<T>) {
    return v ? ToJsonValue(*v) : Json(nullptr);
  } else if constexpr (kIsString<T> || kIsBool<T> || kIsInt<T> || kIsFloat<T>) {
    return Json(v);
  } else if constexpr (kIsBytes<T>) {
    return Json(Base64Encode(v));
  } else if constexpr (kIsTime<T>) {
    return Json(FormatRFC3339Nano(v));
  } else if constexpr (kIsStringMap<T>) {
    Json obj = Json::object();
    for (const auto& [k, val] : v) obj[k] = val;
    return obj;
  } else {
    static_assert(ListType<T>, "field type without a JSON form");
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ToJsonValue(e));
    return arr;
  }
}

template <class T>
Result<void> FromJsonValue(const Json& j, T& out, const std::string& path);

template <Record R>
Result<void> DecodeFields(const Json& obj, R& rec, const std::string& path) {
  Result<void> res;
  ForEachField<R>([&](const auto& f) {
    if (!res) return;
    auto& v = f.Get(rec);
    using M = std::remove_cvref_t<decltype(v)>;
    if constexpr (Record<M>) {
      if (f.flags & kEmbedded) {
        res = DecodeFields(obj, v, path);
        return;
      }
    }
    const Json* j = FindKey(obj, f.json);
    if (j == nullptr) return;
    res = FromJsonValue(*j, v, path.empty() ? std::string(f.json) : path + "." + std::string(f.json));
  });
  return res;
}

template <class T>
Result<void> FromJsonValue(const Json& j, T& out, const std::string& path) {
  if (j.is_null()) {
    out = T{};
    return {};
  }
  if constexpr (Record<T>) {
    if (!j.is_object()) return TypeError(j, path, "object");
    return DecodeFields(j, out, path);
  } else if constexpr (kIsOptional<T>) {
    typename T::value_type v{};
    auto r = FromJsonValue(j, v, path);
    ZTRY(r);
    out = std::move(v);
    return {};
  } else if constexpr (kIsString<T>) {
    if (!j.is_string()) return TypeError(j, path, "string");
    out = j.template get<std::string>();
    return {};
  } else if constexpr (kIsBool<T>) {
    if (!j.is_boolean()) return TypeError(j, path, "bool");
    out = j.template get<bool>();
    return {};
  } else if constexpr (kIsInt<T>) {
    if (!j.is_number_integer()) return TypeError(j, path, "integer");
    if (j.is_number_unsigned()) {
      auto u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Errf("json: number {} out of range for field {}", u, path);
      }
      out = static_cast<T>(u);
    } else {
      auto s = j.template get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return Errf("json: number {} out of range for field {}", s, path);
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return Errf("json: number {} out of range for field {}", s, path);
        }
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return Errf("json: number {} out of range for field {}", s, path);
        }
      }
      out = static_cast<T>(s);
    }
    return {};
  } else if constexpr (kIsFloat<T>) {
    if (!j.is_number()) return TypeError(j, path, "number");
    out = j.template get<T>();
    return {};
  } else if constexpr (kIsBytes<T>) {
    if (!j.is_string()) return TypeError(j, path, "base64 string");
    auto b = Base64Decode(j.template get_ref<const std::string&>());
    if (!b) return tl::unexpected(b.error().Wrap("json: field " + path));
    out = std::move(*b);
    return {};
  } else if constexpr (kIsTime<T>) {
    if (!j.is_string()) return TypeError(j, path, "time");
    auto t = ParseRFC3339(j.template get_ref<const std::string&>());
    if (!t) return tl::unexpected(t.error().Wrap("json: field " + path));
    out = *t;
    return {};
  } else if constexpr (kIsStringMap<T>) {
    if (!j.is_object()) return TypeError(j, path, "map");
    out.clear();
    for (const auto& [k, val] : j.items()) {
      if (!val.is_string()) return TypeError(val, path + "." + k, "string");
      out[k] = val.template get<std::string>();
    }
    return {};
  } else {
    static_assert(ListType<T>, "field type without a JSON form");
    if (!j.is_array()) return TypeError(j, path, "array");
    out.clear();
    for (size_t i = 0; i < j.size(); i++) {
      typename T::value_type e{};
      auto r = FromJsonValue(j[i], e, fmt::format("{}[{}]", path, i));
      ZTRY(r);
      out.push_back(std::move(e));
    }
    return {};
  }
}

// ---- difference ----

template <class T>
std::string DiffText(const T& v, unsigned flags) {
  if constexpr (kIsOptional<T>) {
    return v ? DiffText(*v, flags) : std::string("<none>");
  } else if constexpr (kIsString<T>) {
    return DiffScalar(v);
  } else if constexpr (kIsBool<T>) {
    return v ? "true" : "false";
  } else if constexpr (kIsInt<T>) {
    if constexpr (std::is_same_v<T, int64_t>) {
      if (flags & kDuration) return FormatDuration(v);
    }
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  } else if constexpr (kIsFloat<T>) {
    return fmt::format("{}", v);
  } else if constexpr (kIsBytes<T>) {
    return fmt::format("<{} bytes>", v.size());
  } else if constexpr (kIsTime<T>) {
    return FormatRFC3339Nano(v);
  } else if constexpr (kIsStringMap<T>) {
    return MapText(v);
  } else if constexpr (ListType<T>) {
    std::string s = "[";
    for (const auto& e : v) {
      if (s.size() > 1) s += ", ";
      s += DiffText(e, flags);
    }
    return s + "]";
  } else {
    return "{...}";
  }
}

template <class T>
void DiffValue(const T& a, const T& b, unsigned flags, const std::string& path,
               std::vector<std::string>& out);

template <Record R>
void DiffFields(const R& a, const R& b, const std::string& path, std::vector<std::string>& out) {
  ForEachField<R>([&](const auto& f) {
    std::string p = (f.flags & kEmbedded) ? path
                    : path.empty()        ? std::string(f.json)
                                          : path + "." + std::string(f.json);
    DiffValue(f.Get(a), f.Get(b), f.flags, p, out);
  });
}

template <class T>
void DiffValue(const T& a, const T& b, unsigned flags, const std::string& path,
               std::vector<std::string>& out) {
  if (a == b) return;
  if constexpr (Record<T>) {
    DiffFields(a, b, path, out);
  } else if constexpr (kIsStringMap<T>) {
    out.push_back(path + ": " + DiffMap(a, b, true) + " -> " + DiffMap(a, b, false));
  } else if constexpr (ListType<T> && Record<typename T::value_type>) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) DiffValue(a[i], b[i], flags, fmt::format("{}[{}]", path, i), out);
    if (a.size() != b.size()) {
      out.push_back(fmt::format("{}: {} entries -> {} entries", path, a.size(), b.size()));
    }
  } else if constexpr (kIsString<T>) {
    // Long or multi-line texts (scripts) are summarised rather than logged whole.
    auto is_long = [](const std::string& s) {
      return s.size() > 64 || s.find('\n') != std::string::npos;
    };
    if (is_long(a) || is_long(b)) {
      out.push_back(fmt::format("{}: changed ({} -> {} bytes)", path, a.size(), b.size()));
    } else {
      out.push_back(path + ": " + DiffText(a, flags) + " -> " + DiffText(b, flags));
    }
  } else {
    out.push_back(path + ": " + DiffText(a, flags) + " -> " + DiffText(b, flags));
  }
}

}  // namespace detail

template <Record R>
Json ToJson(const R& rec) {
  return detail::ToJsonValue(rec);
}

template <Record R>
Result<R> FromJson(const Json& j) {
  R rec{};
  if (!j.is_object()) return detail::TypeError(j, "(document)", "object");
  auto r = detail::DecodeFields(j, rec, "");
  ZTRY(r);
  return rec;
}

// Compact JSON text of a record.
template <Record R>
std::string EncodeJSON(const R& rec) {
  return DumpJson(ToJson(rec));
}

template <Record R>
Result<R> DecodeJSON(std::string_view text) {
  auto j = ParseJson(text);
  ZTRY(j);
  return FromJson<R>(*j);
}

template <Record R>
std::string EncodeYAML(const R& rec) {
  return JsonToYaml(ToJson(rec));
}

template <Record R>
Result<R> DecodeYAML(std::string_view text) {
  auto j = YamlToJson(text);
  ZTRY(j);
  return FromJson<R>(*j);
}

// Readable list of what differs from a to b, "; "-separated, fields named by their JSON
// keys: `extras: {b: 2} -> {b: 3}; timeout: 5m0s -> 10m0s`. Empty when equal.
template <Record R>
std::string Difference(const R& a, const R& b) {
  std::vector<std::string> parts;
  detail::DiffFields(a, b, "", parts);
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += "; ";
    s += p;
  }
  return s;
}

}  // namespace zorvane
