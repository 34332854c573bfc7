#pragma once
// The process manager's commands: short-lived clients of the daemon, which they start on
// demand. Mounted as "<exe> service ..." and as the built-in function "qzservice".
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::pm {

// args: the words after "service" (global flags workspace/log-level, then a command);
// workspace: the resolved one, which the workspace flag overrides.
Result<> RunServiceCommand(const std::vector<std::string>& args, const std::string& workspace);
// args: the words after the function name "qzservice".
Result<> RunQzservice(const std::vector<std::string>& args, const std::string& workspace);

// Environment variable that tells a started copy of the program that it is the daemon.
inline constexpr const char* kDaemonEnv = "ZORVANE_PM_DAEMON";

}  // namespace zorvane::pm
