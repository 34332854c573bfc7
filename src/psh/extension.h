#pragma once
// What every new runtime instance receives: exported variables, the built-in functions that
// scripts call back through ":::", and the device's executable extension files. Shared by
// all threads of the agent; a setter replaces a whole set, later instances see it.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::psh {

// A built-in function run in its own process ("<exe> ::: name args..."). An error is
// reported by the dispatch with one line on standard error and exit status 1.
using Func = std::function<Result<>(const std::vector<std::string>& args)>;
using FuncMap = std::map<std::string, Func>;
using EnvMap = std::map<std::string, std::string>;
using SourceMap = std::map<std::string, std::string>;  // file name -> content

// The extensions every script instance gets: environment, built-in functions and sourced
// files. Script runtimes read it through a const view; the owner sets it.
class ExtensionManager {
 public:
  EnvMap Environ() const;
  FuncMap Funcs() const;
  SourceMap Sources() const;
  void SetEnviron(EnvMap environ);
  void SetFuncs(FuncMap funcs);
  void SetSources(SourceMap sources);

 private:
  mutable std::shared_mutex mu_;
  EnvMap environ_;
  FuncMap funcs_;
  SourceMap sources_;
};

std::shared_ptr<ExtensionManager> NewExtensionManager();

// Device facts handed to scripts as ZORVANE_ variables.
struct Info {
  std::string DeviceID;    // "deviceID"
  std::string SupplierID;  // "supplierID"
  std::string Class;       // "class"
  std::string Goos;        // "goos"
  std::string Arch;        // "arch"
  std::string Workspace;   // "workspace"
  std::string Version;     // "version"

  EnvMap Environ() const;
};

}  // namespace zorvane::psh
