/*
 * Builds a fresh table from script function name to handler, each entry a thin lambda that
 * forwards its arguments to the module doing the work.
 */
#include "app/builtins.h"

#include "agent/control/control.h"
#include "nodeinfo/nodeinfo.h"
#include "pm/cli.h"
#include "psh/funcs/fetch.h"

namespace zorvane::app {

psh::FuncMap BuiltinFuncs(const std::string& workspace) {
  psh::FuncMap m;
  // The workspace is captured by value, so the handlers stay valid after the caller's string is
  // gone.
  m["qzservice"] = [workspace](const std::vector<std::string>& args) { return pm::RunQzservice(args, workspace); };
  m["tagme"] = [workspace](const std::vector<std::string>& args) {
    return agent::control::RunTagMe(args, workspace);
  };
  m["nodeinfo"] = [workspace](const std::vector<std::string>& args) {
    return nodeinfo::RunNodeinfo(args, workspace);
  };
  m["fetch"] = [workspace](const std::vector<std::string>& args) { return psh::funcs::RunFetch(args, workspace); };
  m["verifyhash"] = [](const std::vector<std::string>& args) { return psh::funcs::RunVerifyhash(args); };
  return m;
}

}  // namespace zorvane::app
