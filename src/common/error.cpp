/*
 * Turns an errno into an Error whose text starts in lower case and whose code keeps the number for
 * callers to test.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace zorvane {

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(const std::string& op, const std::string& path, int errnum) {
  std::string m = op;
  // An empty path adds no space: "socket: too many open files".
  if (!path.empty()) m += (m.empty() ? "" : " ") + path;
  return Error{m + ": " + ErrnoText(errnum), errnum};
}

}  // namespace zorvane
