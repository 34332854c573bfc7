#include "psh/tools.h"

#include "embed/embed.h"

namespace zorvane::psh {

Result<std::string> LegacyBinDir() { return embed::UsableLegacyBinDir(); }
std::string NewBinDir() { return embed::NewEmbedBinPath(); }
Result<> RestoreBash(const std::string& dir) {
  return embed::ShellAssets().RestoreAsset(dir, embed::kBashName);
}
Result<> CheckQZUtils(const std::string& workspace) { return embed::CheckQZUtils(workspace); }

}  // namespace zorvane::psh
