/*
 * Chooses the workspace path afresh on each call, the environment first and the platform's default
 * after it.
 */
#include "common/workspace.h"

#include <cstdlib>

#include "common/device.h"

namespace zorvane {

std::string WorkspaceFromEnv() {
  const char* ws = std::getenv(kWorkspaceEnv);
  // A std::string must not be built from null.
  return ws ? ws : "";
}

std::string DefaultWorkspace() { return IsAndroid() ? "/data/.zorvane" : "/opt/.zorvane"; }

std::string Workspace() {
  std::string ws = WorkspaceFromEnv();
  return ws.empty() ? DefaultWorkspace() : ws;
}

}  // namespace zorvane
