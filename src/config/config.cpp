/*
 * Reads settings out of a script's comment header and layers extras from several sources.
 * kvFromHeaders is the one header reader: FromByte fills the record through it, and ApisDeclare
 * parses the stored Scripts again for each question about an entry point. The layering differs by
 * level: the node methods overwrite existing keys, while DeviceConfig::MergeExtras only fills
 * gaps.
 */
#include "config/config.h"

#include <fstream>
#include <sstream>

#include "common/fileutil.h"
#include "common/strutil.h"

namespace zorvane::config {
namespace {

constexpr std::string_view kFence = "# ----------------";
constexpr std::string_view kExtrasPrefix = "@extras.";

// Names are compared whole and untrimmed, so "runif,uninstall" declares both, but a blank after
// the comma would be part of the second name.
bool ApisDeclare(const std::string& scripts, std::string_view api) {
  auto kv = kvFromHeaders(scripts);
  auto it = kv.find("apis");
  if (it == kv.end()) return false;
  for (auto member : SplitView(it->second, ",")) {
    if (member == api) return true;
  }
  return false;
}

}  // namespace

bool RunAt::OnBoot() const {
  for (const auto& e : *this) {
    if (e == "@boot") return true;
  }
  return false;
}

std::vector<std::string> RunAt::OnExtrasChanged() const {
  std::vector<std::string> keys;
  for (const auto& e : *this) {
    if (e.starts_with(kExtrasPrefix)) keys.push_back(e.substr(kExtrasPrefix.size()));
  }
  return keys;
}

std::optional<int64_t> RunAt::Interval() const {
  for (const auto& e : *this) {
    auto d = ParseDuration(e);
    // The first entry that parses decides, even if a later one is shorter. One second is raised to
    // five.
    if (d) return *d < kMinInterval ? kMinInterval : *d;
  }
  return std::nullopt;
}

std::map<std::string, std::string> kvFromHeaders(std::string_view script) {
  std::map<std::string, std::string> kv;
  auto lines = SplitView(script, "\n");
  size_t fence = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].starts_with(kFence)) {
      fence = i;
      break;
    }
  }
  // Without a fence the header cannot be told from the script's body, so no line counts as a key.
  if (fence == lines.size()) return kv;
  for (size_t i = 0; i < fence; i++) {
    std::string_view line = lines[i];
    size_t skip = line.find_first_not_of("# ");
    line.remove_prefix(skip == std::string_view::npos ? line.size() : skip);
    // Splits at the first ": " only, so a value may contain another. "# timeout: 30s" gives key
    // "timeout" and value "30s"; a repeated key keeps its last value.
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;  // a comment line, not a key
    kv[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
  }
  return kv;
}

bool Config::SupportsUninstall() const { return ApisDeclare(Scripts, "uninstall"); }
bool Config::SupportRunIF() const { return ApisDeclare(Scripts, "runif"); }

Result<void> Config::FromScriptFile(const std::string& file) {
  auto data = ReadFile(file);
  ZTRY(data);
  return FromByte(*data);
}

Result<void> Config::FromByte(std::string_view content) {
  auto kv = kvFromHeaders(content);
  // Also reached when there is a fence but no key above it.
  if (kv.empty()) return Err("missing head lines");
  // The time-out is checked before anything changes so that a failure leaves the record
  // as it was.
  if (auto it = kv.find("timeout"); it != kv.end()) {
    auto d = ParseDuration(it->second);
    ZTRY(d);
    Timeout = *d;
  }
  if (auto it = kv.find("runAt"); it != kv.end()) {
    for (auto piece : SplitView(it->second, ",")) RunAt.emplace_back(piece);
  }
  // The header stays in the text because SupportsUninstall and SupportRunIF read it from there.
  Scripts = std::string(content);
  return {};
}

StringMap NodeLevelConfig::MergeExtras() const {
  StringMap m = InlineConfig.Extras;
  for (const auto& [k, v] : Overrides) m[k] = v;
  return m;
}

NodeLevelConfig NodeLevelConfig::Clone(const StringMap& extras) const {
  NodeLevelConfig c;
  c.Overrides = Overrides;
  c.InlineConfig = InlineConfig.DeepCopy();
  // Written from weakest to strongest: with a=1 in the config, a=2 in the overrides and a=3 in
  // extras, the copy's config ends with a=3. This object is unchanged.
  for (const auto& [k, v] : Overrides) c.InlineConfig.Extras[k] = v;
  for (const auto& [k, v] : extras) c.InlineConfig.Extras[k] = v;
  return c;
}

bool ConfigBundle::Equals(const ConfigBundle& o) const {
  // Equal sizes keep o[i] within bounds below.
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); i++) {
    if (!(*this)[i].Equal(o[i])) return false;
  }
  return true;
}

std::string Server::String() const { return std::to_string(ID) + ":" + IP + ":" + std::to_string(Port); }

void DeviceConfig::MergeExtras() {
  if (Extras.empty()) return;
  for (auto& entry : ConfigBundle) {
    // try_emplace leaves a present key alone: an entry with a=1 keeps it when the device has a=2.
    // Repeating the merge therefore changes nothing.
    for (const auto& [k, v] : Extras) entry.InlineConfig.Extras.try_emplace(k, v);
  }
}

}  // namespace zorvane::config
