#pragma once
// The script runtime's log entry (module "psh"), shared by its files.
#include "common/log.h"

namespace zorvane::psh {

inline const logging::Module& Log() {
  static const logging::Module m("psh");
  return m;
}

}  // namespace zorvane::psh
