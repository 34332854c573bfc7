#include "app/builtins.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/log.h"

namespace zorvane::app {

const std::vector<BuiltinEntry>& ExtensionTable() {
  static const std::vector<BuiltinEntry> table = [] {
    std::vector<BuiltinEntry> t;
    return t;
  }();
  return table;
}

void RunBuiltinAndExit(const BuiltinFunc& fn, const std::vector<std::string>& args) {
  auto r = fn(args);
  if (!r) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, r.error().msg.c_str());
    std::fflush(stderr);
    logging::Flush();
    std::fflush(stdout);
    _exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  logging::Flush();
  _exit(0);
}

void HandleFuncs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] != ":::") continue;
    for (const auto& e : ExtensionTable()) {
      if (e.name == args[i + 1]) {
        RunBuiltinAndExit(e.fn, std::vector<std::string>(args.begin() + static_cast<long>(i) + 2, args.end()));
      }
    }
    return;
  }
}

}  // namespace zorvane::app
