#pragma once
// The embedded tools as the runtime needs them: where bash lives and how to repair it.
#include <string>

#include "common/error.h"

namespace zorvane::psh {

// The legacy tool directory (".psh/bin" under the system temporary directory) when this
// process may use it; otherwise why not (it lies in a folder every user shares).
Result<std::string> LegacyBinDir();
// The tool directory in the workspace; empty until start-up sets it.
std::string NewBinDir();
// Writes the embedded bash into dir.
Result<> RestoreBash(const std::string& dir);
// Makes sure the utility script is in place (rewrites it when missing or empty).
Result<> CheckQZUtils(const std::string& workspace);

}  // namespace zorvane::psh
