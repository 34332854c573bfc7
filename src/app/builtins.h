#pragma once
// The extension function table: shell-function name -> routine. Scripts call these back
// through "<exe> ::: <name> args...".
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::app {

using BuiltinFunc = std::function<Result<>(const std::vector<std::string>& args)>;

struct BuiltinEntry {
  std::string name;
  BuiltinFunc fn;
};

// The table in its fixed order (fetch, verifyhash, qzservice, tagme, nodeinfo); only the
// functions this build carries are present.
const std::vector<BuiltinEntry>& ExtensionTable();

// Runs fn; on error prints "YYYY/MM/DD hh:mm:ss <error>" on standard error and exits with
// status 1, otherwise exits with status 0.
[[noreturn]] void RunBuiltinAndExit(const BuiltinFunc& fn, const std::vector<std::string>& args);

// The early dispatch: when args (without the program name) hold the exact word ":::" followed
// by the name of a table entry, that entry runs with every later argument and the process
// exits. Returns normally when there is nothing to dispatch.
void HandleFuncs(const std::vector<std::string>& args);

}  // namespace zorvane::app
