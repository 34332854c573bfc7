#pragma once
// The downloader that configuration scripts call as `fetch`, and `verifyhash`.
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::psh::funcs {

Result<> RunFetch(const std::vector<std::string>& args);
Result<> RunVerifyhash(const std::vector<std::string>& args);

}  // namespace zorvane::psh::funcs
