#pragma once
// The one lookup of the workspace, the folder that holds everything the agent keeps.
#include <string>

namespace zorvane {

inline constexpr const char* kWorkspaceEnv = "ZORVANE_WORKSPACE";

// The workspace named by ZORVANE_WORKSPACE; empty when the variable is unset or empty.
std::string WorkspaceFromEnv();
// The box's default workspace: "/data/.zorvane" on Android, "/opt/.zorvane" elsewhere.
std::string DefaultWorkspace();
// WorkspaceFromEnv(), or the default when that is empty.
std::string Workspace();

}  // namespace zorvane
