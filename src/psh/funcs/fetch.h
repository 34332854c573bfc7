#pragma once
// The downloader that configuration scripts call as `fetch`, and `verifyhash`.
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::psh::funcs {

// Downloads into the workspace's ".fetch" folder ("/.fetch" without a workspace).
Result<> RunFetch(const std::vector<std::string>& args, const std::string& workspace);
Result<> RunVerifyhash(const std::vector<std::string>& args);

}  // namespace zorvane::psh::funcs
