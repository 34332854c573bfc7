/*
 * Trims, splits, joins, lower-cases and quotes text, and picks a value out of a URL query. The
 * trimming functions and SplitView return views into the caller's text, which must outlive them;
 * the others return strings of their own.
 */
#include "common/strutil.h"

#include <cctype>

#include <fmt/format.h>

namespace zorvane {

// cutset is a set of characters, not a prefix: "abac" with "ab" leaves "c". Text made up of
// nothing else gives an empty view.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  auto p = s.find_first_not_of(cutset);
  return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  auto p = s.find_last_not_of(cutset);
  return p == std::string_view::npos ? std::string_view{} : s.substr(0, p + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpaceChars); }

std::vector<std::string_view> SplitView(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Handled apart because find matches an empty separator at start itself, and the loop below
  // would never advance.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); i++) out.push_back(s.substr(i, 1));
    return out;
  }
  size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part.
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  auto views = SplitView(s, sep);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; byte 0x01 becomes the
        // four characters \x01.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
      // A cut-off or non-hex escape fails the whole text, and the check keeps stoi from throwing.
      // "%41" passes and becomes "A".
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  // Takes a whole request target or a bare query: all up to the first "?" is dropped.
  if (auto q = query.find('?'); q != std::string_view::npos) query.remove_prefix(q + 1);
  for (auto pair : SplitView(query, "&")) {
    auto eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // The first matching name decides, and names that do not decode are passed over. "k" without
    // "=" gives an empty value, while a value that does not decode gives nullopt, just like a
    // missing key.
    if (!name || *name != key) continue;
    return QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace zorvane
