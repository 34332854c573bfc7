#include "psh/extension.h"

#include <mutex>

namespace zorvane::psh {

std::shared_ptr<ExtensionManager> NewExtensionManager() {
  return std::make_shared<extensionManager>();
}

EnvMap extensionManager::Environ() const {
  std::shared_lock l(mu_);
  return environ_;
}

FuncMap extensionManager::Funcs() const {
  std::shared_lock l(mu_);
  return funcs_;
}

SourceMap extensionManager::Sources() const {
  std::shared_lock l(mu_);
  return sources_;
}

void extensionManager::SetEnviron(EnvMap environ) {
  std::unique_lock l(mu_);
  environ_ = std::move(environ);
}

void extensionManager::SetFuncs(FuncMap funcs) {
  std::unique_lock l(mu_);
  funcs_ = std::move(funcs);
}

void extensionManager::SetSources(SourceMap sources) {
  std::unique_lock l(mu_);
  sources_ = std::move(sources);
}

EnvMap Info::Environ() const {
  return {
      {"ZORVANE_DEVICE_ID", DeviceID},
      {"ZORVANE_SUPPLIER_ID", SupplierID},
      {"ZORVANE_CLASS", Class},
      {"ZORVANE_GOOS", Goos},
      {"ZORVANE_ARCH", Arch},
      {"ZORVANE_WORKSPACE", Workspace},
      {"ZORVANE_VERSION", Version},
      {"PS1", "[" + SupplierID + "@" + DeviceID + "]# "},
  };
}

}  // namespace zorvane::psh
