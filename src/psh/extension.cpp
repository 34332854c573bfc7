/*
 * Holds the extension sets behind one reader-writer lock and turns device facts into script
 * variables. Getters return copies, so a caller keeps a consistent set while a setter swaps in
 * another. Each call locks separately: two getters in a row may see sets from before and after an
 * update.
 */
#include "psh/extension.h"

#include <mutex>

namespace zorvane::psh {

std::shared_ptr<ExtensionManager> NewExtensionManager() {
  return std::make_shared<ExtensionManager>();
}

EnvMap ExtensionManager::Environ() const {
  std::shared_lock l(mu_);
  return environ_;
}

FuncMap ExtensionManager::Funcs() const {
  std::shared_lock l(mu_);
  return funcs_;
}

SourceMap ExtensionManager::Sources() const {
  std::shared_lock l(mu_);
  return sources_;
}

void ExtensionManager::SetEnviron(EnvMap environ) {
  std::unique_lock l(mu_);
  environ_ = std::move(environ);
}

void ExtensionManager::SetFuncs(FuncMap funcs) {
  std::unique_lock l(mu_);
  funcs_ = std::move(funcs);
}

void ExtensionManager::SetSources(SourceMap sources) {
  std::unique_lock l(mu_);
  sources_ = std::move(sources);
}

EnvMap Info::Environ() const {
  // With supplier "s1" and device "d7", PS1 becomes "[s1@d7]# ".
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
