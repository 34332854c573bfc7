/*
 * Converts between bytes and base64 and between JSON values and JSON or YAML text, and words the
 * parts of a difference line; the record templates of codec.h are built on it. YAML is written by
 * a recursive walk from JsonToYaml through Emit to EmitString and read by one from YamlToJson
 * through NodeToJson to ScalarToJson. Both directions ask ResolvePlain what an unquoted text
 * means, so a change to its rules alters quoting and reading together. The functions keep no state
 * between calls and can be called in any order.
 */
#include "common/codec.h"

#include <cctype>
#include <cmath>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include "common/number.h"
#include "common/utf8.h"

namespace zorvane {

// Three bytes, or a last group of fewer, become four characters: 4 bytes give 4 * ((4 + 2) / 3) =
// 8. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string Base64Encode(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  if (!b.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                    static_cast<int>(b.size()));
  }
  return out;
}

// Accepts only padded text without whitespace; empty text gives empty bytes.
Result<Bytes> Base64Decode(std::string_view s) {
  auto bad = [] { return Err("illegal base64 data"); };
  if (s.size() % 4 != 0) return bad();
  // Checked here because EVP_DecodeBlock itself skips whitespace at the ends. '=' may stand only
  // in the last two places, and in the last but one only when another '=' follows it.
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= s.size() && (i + 1 == s.size() || s[i + 1] == '='));
    if (!ok) return bad();
  }
  Bytes out(s.size() / 4 * 3);
  if (!s.empty()) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return bad();
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut off again: "TQ==" gives n = 3
    // and pad = 2, leaving one byte.
    size_t pad = 0;
    if (s.back() == '=') pad++;
    if (s.size() >= 2 && s[s.size() - 2] == '=') pad++;
    out.resize(static_cast<size_t>(n) - pad);
  }
  return out;
}

namespace {

// A copy of j whose keys and strings are valid UTF-8.
Json WithValidStrings(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return ToValidUtf8(j.get_ref<const std::string&>());
    case Json::value_t::object: {
      Json o = Json::object();
      // Keys that become equal once repaired collapse into one entry, which holds the last value.
      for (auto it = j.begin(); it != j.end(); ++it) o[ToValidUtf8(it.key())] = WithValidStrings(it.value());
      return o;
    }
    case Json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : j) a.push_back(WithValidStrings(e));
      return a;
    }
    default: return j;
  }
}

}  // namespace

std::string DumpJsonUnescaped(const Json& j) {
  // The library's own replacement takes a cut sequence as one bad character; the peers take
  // every byte of it as one, and the identity token is computed their way.
  try {
    // dump() throws on invalid UTF-8, so the repaired copy is built only for values that need it.
    return j.dump();
  } catch (const Json::type_error&) {
    return WithValidStrings(j).dump();
  }
}

std::string DumpJson(const Json& j) {
  std::string raw = DumpJsonUnescaped(j);
  // These characters only occur inside strings, so replacing them keeps the document
  // valid and matches what the peers' encoder writes.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. All three are compared, since E2
      // also starts many other characters, and the two after it are skipped once the escape is
      // written.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    // Catches the library's base exception, as a number too large for a double is reported by
    // another type than a syntax error.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Errf("invalid JSON: {}", e.what());
  }
}

namespace {

enum class Plain { kNull, kBool, kInt, kFloat, kString };

bool MatchAny(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// False for empty text, which is why a lone "0x" or "+" does not pass as a number. The cast
// matters: the ctype predicates are undefined for negative char values.
bool AllOf(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int IsOctDigit(int c) { return c >= '0' && c <= '7'; }

std::string_view DropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+ | 0x[0-9a-fA-F]+ | 0o[0-7]+
bool IsIntText(std::string_view s) {
  // The prefixed forms take no sign, so "-0x10" stays a string; a leading zero alone does not mean
  // octal, and "010" is ten.
  if (s.starts_with("0x")) return AllOf(s.substr(2), isxdigit);
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOctDigit);
  return AllOf(DropSign(s), isdigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?.inf | .nan
bool IsFloatText(std::string_view s) {
  if (MatchAny(s, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view v = DropSign(s);
  if (MatchAny(v, {".inf", ".Inf", ".INF"})) return true;
  // Split at the exponent first, then at the dot. "1.", ".5" and "1e5" pass; "." fails for want of
  // a digit and "1e" for its empty exponent.
  size_t e = v.find_first_of("eE");
  std::string_view mant = v.substr(0, e);
  if (e != std::string_view::npos && !AllOf(DropSign(v.substr(e + 1)), isdigit)) return false;
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) return AllOf(mant, isdigit);
  std::string_view ip = mant.substr(0, dot), fp = mant.substr(dot + 1);
  if (ip.empty()) return AllOf(fp, isdigit);
  return AllOf(ip, isdigit) && (fp.empty() || AllOf(fp, isdigit));
}

// How a YAML 1.2 reader types a plain (unquoted) scalar.
Plain ResolvePlain(std::string_view s) {
  if (MatchAny(s, {"", "~", "null", "Null", "NULL"})) return Plain::kNull;
  if (MatchAny(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Plain::kBool;
  // Integers are tried before floats because IsFloatText accepts bare digits too.
  if (IsIntText(s)) return Plain::kInt;
  if (IsFloatText(s)) return Plain::kFloat;
  return Plain::kString;
}

// True when the text, left plain, would be read back as something other than this string. Empty
// text resolves to null and returns on the first line, so front() and back() below have a
// character to look at.
bool NeedsQuotes(const std::string& s) {
  if (ResolvePlain(s) != Plain::kString) return true;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Older YAML readers take these for booleans.
  if (MatchAny(lower, {"y", "n", "yes", "no", "on", "off"})) return true;
  if (std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return true;
  }
  // Taken as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and up, do not count
  // as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void EmitString(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    // Text that is not valid as a plain scalar for its syntax, such as one with ": " inside, is
    // quoted by the emitter itself.
    out << s;
  }
}

void Emit(YAML::Emitter& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      // Json keeps insertion order, so the keys are sorted here to make the text independent of
      // how the object was built.
      std::vector<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      if (keys.empty()) out << YAML::Flow;  // "key: {}" on one line
      out << YAML::BeginMap;
      for (const auto& k : keys) {
        out << YAML::Key;
        EmitString(out, k);
        out << YAML::Value;
        Emit(out, j.at(k));
      }
      out << YAML::EndMap;
      break;
    }
    case Json::value_t::array:
      if (j.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : j) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string:
      EmitString(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out << j.get<bool>();
      break;
    case Json::value_t::number_integer:
      out << j.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      out << j.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      out << j.get<double>();
      break;
    default:
      out << YAML::Null;
      break;
  }
}

// Types one scalar. yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". The explicit
// int, float, bool and null tags only let the text be resolved and do not force the type: "!!int
// abc" remains the string "abc".
Json ScalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag != "?" && tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float" &&
      tag != "tag:yaml.org,2002:bool" && tag != "tag:yaml.org,2002:null") {
    return Json(s);  // quoted, or tagged as a string
  }
  switch (ResolvePlain(s)) {
    case Plain::kNull:
      return Json(nullptr);
    case Plain::kBool:
      // ResolvePlain has admitted only the true and false spellings, so the first letter decides.
      return Json(s[0] == 't' || s[0] == 'T');
    case Plain::kInt: {
      std::string_view v = s;
      int base = 10;
      bool neg = false;
      if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
      }
      if (v.starts_with("0x")) {
        base = 16;
        v.remove_prefix(2);
      } else if (v.starts_with("0o")) {
        base = 8;
        v.remove_prefix(2);
      }
      // The magnitude is parsed unsigned, with sign and prefix removed, to cover both integer
      // ranges. Values that fit int64_t are stored signed and larger ones unsigned.
      if (auto parsed = ParseInt<uint64_t>(v, base)) {
        const uint64_t u = *parsed;
        if (!neg) {
          if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Json(static_cast<int64_t>(u));
          }
          return Json(u);
        }
        // Two's complement negation in unsigned arithmetic: 5 becomes 2^64 - 5, which casts to -5,
        // and 2^63 gives the smallest int64_t without signed overflow. -9223372036854775809 is one
        // beyond that and goes on to strtod as a double.
        if (u <= uint64_t{1} << 63) return Json(static_cast<int64_t>(~u + 1));
      }
      return Json(std::strtod(s.c_str(), nullptr));
    }
    case Plain::kFloat: {
      // strtod does not know YAML's dotted spellings, so infinity and NaN are recognised before it
      // is called.
      if (s.find("inf") != std::string::npos || s.find("Inf") != std::string::npos ||
          s.find("INF") != std::string::npos) {
        return Json(s[0] == '-' ? -INFINITY : INFINITY);
      }
      if (s.find('.') == 0 && (s[1] == 'n' || s[1] == 'N')) return Json(NAN);
      return Json(std::strtod(s.c_str(), nullptr));
    }
    case Plain::kString:
      break;
  }
  return Json(s);
}

Json NodeToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      // Keys are taken as their text without being typed, so the key 1 becomes "1". If a key is
      // repeated, the last value wins.
      for (const auto& kv : n) obj[kv.first.Scalar()] = NodeToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& e : n) arr.push_back(NodeToJson(e));
      return arr;
    }
    case YAML::NodeType::Scalar:
      return ScalarToJson(n);
    default:
      // Null nodes end here, and so does an empty document.
      return Json(nullptr);
  }
}

}  // namespace

std::string JsonToYaml(const Json& j) {
  YAML::Emitter out;
  out.SetBoolFormat(YAML::TrueFalseBool);
  Emit(out, j);
  std::string s = out.c_str();
  // The emitter leaves the end of the last line open.
  s += '\n';
  return s;
}

Result<Json> YamlToJson(std::string_view text) {
  try {
    // Load reads only the first document of a stream.
    return NodeToJson(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return Errf("invalid YAML: {}", e.what());
  }
}

namespace detail {

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    // The storage kind of a number depends on its sign and size, so error messages use one name
    // for all three.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

// Expects an object; the decoders check that before calling. The result points into obj and is
// valid only while obj lives unchanged; null means no such key, and DecodeFields then leaves the
// field as it was.
const Json* FindKey(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // The exact match goes first so that, with both "Name" and "name" present, each is found by its
  // own spelling whatever their order. Without one, the first key equal but for case is taken.
  if (it != obj.end()) return &*it;
  auto fold_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& [k, v] : obj.items()) {
    if (fold_eq(k, key)) return &v;
  }
  return nullptr;
}

std::string DiffScalar(std::string_view s) {
  // Quotes are added for empty text and for characters that would blur the line's own punctuation.
  // A backslash alone does not call for them and is doubled only inside quotes.
  bool quote = s.empty();
  for (char c : s) {
    if (c == ' ' || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' ||
        c == '"' || c == ';' || static_cast<unsigned char>(c) < 0x20) {
      quote = true;
    }
  }
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Called once for each side to make "old -> new". With a = {b: 2, c: 1} and b = {b: 3, c: 1} the
// left gives {b: 2} and the right {b: 3}; c is equal and dropped. A key on one side only shows on
// that side, and the other may be "{}".
std::string DiffMap(const StringMap& a, const StringMap& b, bool left) {
  const StringMap& self = left ? a : b;
  const StringMap& other = left ? b : a;
  std::string s = "{";
  for (const auto& [k, v] : self) {
    auto it = other.find(k);
    if (it != other.end() && it->second == v) continue;
    // The opening brace is one character, so a longer text already has an entry.
    if (s.size() > 1) s += ", ";
    s += DiffScalar(k) + ": " + DiffScalar(v);
  }
  return s + "}";
}

// Against an empty map no entry counts as equal, so the whole map is printed.
std::string MapText(const StringMap& m) { return DiffMap(m, StringMap{}, true); }

}  // namespace detail
}  // namespace zorvane
