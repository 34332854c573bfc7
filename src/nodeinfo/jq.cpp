// jq queries over the node-info document with the real jq engine (libjq).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

extern "C" {
#include <jq.h>
}

#include "common/number.h"
#include "nodeinfo/jqlib.h"

#include "nodeinfo/store.h"

namespace zorvane::nodeinfo {

namespace {

// Owns one jv reference.
class JvRef {
 public:
  // Takes over the caller's reference without raising its count, so the caller must not free or
  // pass on the same jv afterwards.
  explicit JvRef(jv v) : v_(v) {}
  ~JvRef() { jv_free(v_); }
  JvRef(const JvRef&) = delete;
  JvRef& operator=(const JvRef&) = delete;
  // Lends the value to calls that leave the reference alone, such as jv_get_kind and
  // jv_string_value.
  jv get() const { return v_; }
  // Adds a reference for libjq calls that consume their argument, such as jv_invalid_has_msg;
  // handing them get() would free the value twice.
  jv copy() const { return jv_copy(v_); }

 private:
  jv v_;
};

jv ToJv(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      jv o = jv_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        // jv_object_set consumes the object, key and value and returns the updated object, so the
        // result has to be assigned back.
        o = jv_object_set(o, jv_string_sized(it.key().data(), static_cast<int>(it.key().size())), ToJv(it.value()));
      }
      return o;
    }
    case nlohmann::json::value_t::array: {
      jv a = jv_array();
      for (const auto& e : j) a = jv_array_append(a, ToJv(e));
      return a;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      return jv_string_sized(s.data(), static_cast<int>(s.size()));
    }
    case nlohmann::json::value_t::boolean: return jv_bool(j.get<bool>());
    // Every number enters the engine as a double.
    case nlohmann::json::value_t::number_integer: return jv_number(static_cast<double>(j.get<int64_t>()));
    // Integers above 2^53 can lose their last digits here: 9007199254740993 becomes
    // 9007199254740992.
    case nlohmann::json::value_t::number_unsigned: return jv_number(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return jv_number(j.get<double>());
    default: return jv_null();
  }
}

void AppendString(std::string& out, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // HTML-sensitive characters and the JavaScript line separators are escaped too, as the
    // Go encoder that scripts were written against does.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
      continue;
    }
    // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. The length test keeps the
    // look-ahead inside the buffer; other multi-byte characters are copied through byte by byte.
    if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// Shortest digits that read back as f, in plain notation for 1e-6 <= |f| < 1e21 and in
// exponent notation ("1e+21", "1e-7") outside, as Go's JSON encoder writes numbers.
Result<> AppendNumber(std::string& out, double f) {
  // JSON has no form for NaN or the infinities, so one such number fails the whole dump.
  if (std::isnan(f)) return Err("json: unsupported value: NaN");
  if (std::isinf(f)) return Err(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // [-]d[.ddd]e(+|-)XX
  double a = std::fabs(f);
  // Zero is below 1e-6 too, but must come out as a plain 0, so it is kept out of this branch.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, as positive ones start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);  // e-07 -> e-7
    out += s;
    return {};
  }
  if (a == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return {};
  }
  size_t e = s.find('e');
  int exp = ParseGoInt<int>(std::string_view(s).substr(e + 1)).value_or(0);  // to_chars wrote it
  std::string mant = s.substr(0, e), digits;
  if (mant[0] == '-') {
    out.push_back('-');
    mant.erase(0, 1);
  }
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // For 123.45 the text is 1.2345e+02, so the digits are 12345 and point is 3, which splits them
  // into 123 and 45.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.00123 is 1.23e-03: point is -2, so two zeros go between "0." and 123.
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 is 1.5e+03: the digits are 15 and point is 4, so two zeros are appended.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return {};
}

// Indented one space per level, object keys in byte order.
Result<> Dump(jv v, int depth, std::string& out) {
  auto indent = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d), ' ');
  };
  // v is only borrowed: calls that would consume it get a jv_copy, and the caller still has to
  // free it.
  switch (jv_get_kind(v)) {
    case JV_KIND_NULL: out += "null"; return {};
    case JV_KIND_TRUE: out += "true"; return {};
    case JV_KIND_FALSE: out += "false"; return {};
    case JV_KIND_NUMBER: return AppendNumber(out, jv_number_value(v));
    case JV_KIND_STRING:
      AppendString(out, jv_string_value(v), static_cast<size_t>(jv_string_length_bytes(jv_copy(v))));
      return {};
    case JV_KIND_ARRAY: {
      int len = jv_array_length(jv_copy(v));
      if (len == 0) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      for (int i = 0; i < len; i++) {
        if (i) out.push_back(',');
        indent(depth + 1);
        // The element is a new reference that must outlive the recursive call; JvRef frees it on
        // the error return as well.
        JvRef e(jv_array_get(jv_copy(v), i));
        ZTRY(Dump(e.get(), depth + 1, out));
      }
      indent(depth);
      out.push_back(']');
      return {};
    }
    case JV_KIND_OBJECT: {
      // Members in byte order of their keys. Walking the object and sorting here costs far
      // less than jq's generic sort of a key array and a lookup per key.
      struct Member {
        // Points into the object's own key bytes, so it is valid only while v is alive.
        std::string_view key;
        // Iterator position of the member, which lets the value be fetched after sorting without a
        // lookup by key.
        int slot;
      };
      std::vector<Member> members;
      for (int it = jv_object_iter(v); jv_object_iter_valid(v, it); it = jv_object_iter_next(v, it)) {
        JvRef k(jv_object_iter_key(v, it));  // the object holds the key on
        members.push_back({std::string_view(jv_string_value(k.get()),
                                            static_cast<size_t>(jv_string_length_bytes(k.copy()))),
                           it});
      }
      if (members.empty()) {
        out += "{}";
        return {};
      }
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); i++) {
        if (i) out.push_back(',');
        indent(depth + 1);
        AppendString(out, members[i].key.data(), members[i].key.size());
        out += ": ";
        JvRef e(jv_object_iter_value(v, members[i].slot));
        ZTRY(Dump(e.get(), depth + 1, out));
      }
      indent(depth);
      out.push_back('}');
      return {};
    }
    default: return Err("json: unsupported value");
  }
}

// Consumes msg. A string is returned as it is, any other value as compact JSON text, so an error
// raised with an object still gives a readable message.
std::string MessageText(jv msg) {
  JvRef m(msg);
  if (jv_get_kind(m.get()) == JV_KIND_STRING) return jv_string_value(m.get());
  JvRef s(jv_dump_string(m.copy(), 0));
  return jv_string_value(s.get());
}

// Callback for jq_set_error_cb: data is the vector that QueryJq registers, and msg is consumed.
// Messages stay in arrival order, since QueryJq reports the first.
void CollectError(void* data, jv msg) {
  auto* msgs = static_cast<std::vector<std::string>*>(data);
  std::string m = MessageText(msg);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  msgs->push_back(std::move(m));
}

// Owns one jq engine state. jq_init resolves through the loaded library, so LoadJqLib() must have
// succeeded before one is built; get() is null if jq_init failed.
class JqState {
 public:
  JqState() : jq_(jq_init()) {}
  ~JqState() {
    if (jq_) jq_teardown(&jq_);
  }
  JqState(const JqState&) = delete;
  JqState& operator=(const JqState&) = delete;
  jq_state* get() const { return jq_; }

 private:
  jq_state* jq_;
};

// Feeds doc to the compiled filter as its single input and puts each result on its own line or
// lines. A filter without results gives an empty string; on an error the results gathered so far
// are dropped.
Result<std::string> Run(jq_state* jq, const nlohmann::json& doc) {
  jq_start(jq, ToJv(doc), 0);
  std::string out;
  for (;;) {
    JvRef r(jq_next(jq));
    if (jv_is_valid(r.get())) {
      ZTRY(Dump(r.get(), 0, out));
      out.push_back('\n');
      continue;
    }
    // jq_next ends with an invalid value: with a message attached it is a runtime error, without
    // one the results have run out or the filter halted.
    if (jv_invalid_has_msg(r.copy())) return Errf("exec error, {}", MessageText(jv_invalid_get_msg(r.copy())));
    // A halted filter can leave its message in the state instead. A halt without a valid message
    // ends the query normally.
    if (jq_halted(jq)) {
      JvRef msg(jq_get_error_message(jq));
      if (jv_is_valid(msg.get())) return Errf("exec error, {}", MessageText(msg.copy()));
    }
    return out;
  }
}

}  // namespace

// The filter is compiled before the store is opened, so a bad filter returns early without
// touching the workspace. Output is written only after both the commit and the query have
// succeeded.
Result<> QueryJq(const std::string& workspace, const std::string& filter, std::ostream& out) {
  ZTRY(LoadJqLib());
  JqState st;
  if (st.get() == nullptr) return Err("parse error, out of memory");
  std::vector<std::string> msgs;
  jq_set_error_cb(st.get(), CollectError, &msgs);
  if (!jq_compile(st.get(), filter.c_str())) {
    std::string m = msgs.empty() ? "invalid filter" : msgs.front();
    // The prefix is 11 characters long; it goes because the message gets its own "parse error"
    // lead.
    if (m.rfind("jq: error: ", 0) == 0) m.erase(0, 11);
    for (auto& ch : m)
      if (ch == '\n') ch = ' ';
    return Errf("parse error, {}", m);
  }
  auto ctx = Begin(workspace, true, true);
  ZTRY(ctx);
  auto res = Run(st.get(), (*ctx)->queryMap);
  // The commit runs even if the query failed, and its error takes precedence over the query's.
  ZTRY(Commit(**ctx));
  ZTRY(res);
  out << *res;
  out.flush();
  return {};
}

}  // namespace zorvane::nodeinfo
