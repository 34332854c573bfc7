#pragma once
// The `nodeinfo` application: records and reads facts about the box in the node-info store.
// Scripts reach it as the built-in function "nodeinfo" (`<exe> ::: nodeinfo <args...>`).
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::nodeinfo {

inline constexpr const char* Version = "1.0.2";

// Runs the whole command tree with args (the words after the function name) on the store of
// workspace. Query, list, help and version output goes to out. Errors are returned, not
// printed: the ":::" dispatcher prints them date-stamped on standard error and exits with
// status 1.
Result<> RunNodeinfo(const std::vector<std::string>& args, const std::string& workspace, std::ostream& out);
// Same, writing to standard output.
Result<> RunNodeinfo(const std::vector<std::string>& args, const std::string& workspace);

}  // namespace zorvane::nodeinfo
