#include "app/builtins.h"

#include "nodeinfo/nodeinfo.h"

namespace zorvane::app {

psh::FuncMap BuiltinFuncs() {
  psh::FuncMap m;
  m["nodeinfo"] = [](const std::vector<std::string>& args) { return nodeinfo::RunNodeinfo(args); };
  return m;
}

}  // namespace zorvane::app
