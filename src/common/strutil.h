#pragma once
// Small text helpers with the semantics of Go's strings package where callers rely on it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

inline constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing characters that appear in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
// Splits at every occurrence of sep (Go strings.Split; an empty s gives one empty piece).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The same pieces as views into s.
std::vector<std::string_view> SplitView(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
// Go's %q of a string: double-quoted, with \" \\ and non-printable bytes escaped.
std::string Quote(std::string_view s);
// The first value of key in a URL query ("a=1&b=x%20y", or a whole target "/p?a=1"),
// percent-decoded with "+" as a blank; nullopt when key is absent or its value is malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace zorvane
