#pragma once
// The extension function table: the built-in functions that scripts call back through
// "<exe> ::: <name> args...".
#include "psh/extension.h"

namespace zorvane::app {

// fetch, verifyhash, qzservice, tagme, nodeinfo: those this build carries.
psh::FuncMap BuiltinFuncs(const std::string& workspace);

}  // namespace zorvane::app
