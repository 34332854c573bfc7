#pragma once
// The extension function table: the built-in functions that scripts call back through
// "<exe> ::: <name> args...".
#include <string>

#include "psh/extension.h"

namespace zorvane::app {

// fetch, verifyhash, qzservice, tagme, nodeinfo: those this build carries, working in
// workspace (the one the process resolved at its start).
psh::FuncMap BuiltinFuncs(const std::string& workspace);

}  // namespace zorvane::app
