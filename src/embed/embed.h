#pragma once
// The tools the agent carries inside its executable: a static bash ("bash"), a static
// BusyBox ("busyboxqz") and the utility script ("qzutils.sh"), how they are unpacked into
// the tool directories and how their health is checked and repaired.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace zorvane::embed {

inline constexpr const char* kBinSubdir = ".psh/bin";
inline constexpr const char* kBusyboxName = "busyboxqz";
inline constexpr const char* kBashName = "bash";
inline constexpr const char* kQZUtilsName = "qzutils.sh";

struct AssetFileInfo {
  std::string name;
  int64_t size = 0;        // bytes after decompression
  mode_t mode = 0;         // permission bits
  int64_t mod_time = 0;    // seconds since the epoch
  bool IsDir() const { return false; }
};

// A read-only set of gzip-compressed files linked into the executable. Names are compared
// after every "\" has been replaced by "/".
class AssetStore {
 public:
  struct Entry {
    std::string_view gz;  // compressed bytes
    AssetFileInfo info;
  };

  // read_prefix is "read" or "Read": the wording of decompression failures of this store.
  AssetStore(std::string read_prefix, std::map<std::string, Entry> entries);

  // The decompressed content. "Asset %s not found", "Asset %s can't read by error: %v".
  Result<std::string> Asset(std::string_view name) const;
  // "AssetInfo %s not found", "AssetInfo %s can't read by error: %v".
  Result<AssetFileInfo> AssetInfo(std::string_view name) const;
  // Writes the asset into dir (sub-directories of the name created with 0755) with the
  // asset's mode and modification time. The file is written under a temporary name and
  // renamed into place, so a process running the old file keeps running it.
  Result<> RestoreAsset(const std::string& dir, std::string_view name) const;
  // Same, with an explicit mode (the tool restores want an executable at once).
  Result<> RestoreAssetMode(const std::string& dir, std::string_view name, mode_t mode) const;

 private:
  const Entry* Find(std::string_view name) const;
  std::string read_prefix_;
  std::map<std::string, Entry> entries_;
};

// The shell store ("bash") and the tool store ("busyboxqz").
const AssetStore& ShellAssets();
const AssetStore& ToolAssets();

// The utility script, stored uncompressed.
std::string_view QZUtilsScript();

// ---- tool directories ----
// EMBED_BIN_PATH, the legacy directory: ".psh/bin" in $TMPDIR (or /tmp) until set.
std::string EmbedBinPath();
// NEW_EMBED_BIN_PATH: empty until SetNewEmbedBinPath.
std::string NewEmbedBinPath();
// Sets the legacy directory to ".psh/bin" inside sys_temp_dir (the system temporary
// directory of the device helpers) and creates it (0755, errors ignored). Nothing is made
// through a symbolic link or inside a folder of another user: the shared temporary folder
// lets anyone prepare that path.
void SetLegacyEmbedBinPath(const std::string& sys_temp_dir);
// The same inside GetSysTempDir().
void SetLegacyEmbedBinPath();
// Sets the new directory to ".psh/bin" inside the workspace (white space trimmed) and
// creates it (0755, errors ignored).
void SetNewEmbedBinPath(const std::string& workspace);
// ".psh/bin" inside the workspace: the directory the checks and the utility script use.
std::string WorkspaceBinDir(const std::string& workspace);

// The legacy directory when this process may restore into it, run from it and put it on
// PATH (made as SetLegacyEmbedBinPath makes it when missing, and passing CheckPrivateDir);
// otherwise the reason, logged once per process at warning level when its ".psh" exists.
Result<std::string> UsableLegacyBinDir();

// ---- start-up restore ----
// Role map of the start-up restore: "new" -> new directory when both are equal; "compact"
// -> legacy and "new" -> new when the new one is set and differs; else "compact" -> legacy.
std::map<std::string, std::string> RestoreRoots(const std::string& legacy,
                                                const std::string& new_dir);

// The registry of tools restored at start: asset name -> restore function.
class Embed {
 public:
  using RestoreFunc =
      std::function<Result<>(const std::map<std::string, std::string>& root, const std::string&)>;
  std::map<std::string, std::string> root;
  std::map<std::string, RestoreFunc> funcs;
  // Calls every restore function with root; the first error ends the loop.
  Result<> RestoreAssets() const;
};
// Holds "busyboxqz" -> RestoreBusybox and "qzutils.sh" -> the utility-script restore.
Embed& DefaultEmbed();

// The start-up restore: DefaultEmbed() with the given role map, or with RestoreRoots of
// the current directory settings. The utility script goes to the "new" directory, the
// workspace's own.
Result<> RestoreTools(const std::map<std::string, std::string>& roles);
Result<> RestoreTools();

// Restore function of "busyboxqz": checks the tool in every directory of root and restores
// it (mode 0755) where it is missing, empty or fails to run "date". Errors of the
// "compact" directory are tolerated when root holds more than one entry. A directory that
// another user can write to is refused ("insecure directory %s"): its programs get run.
Result<> RestoreBusybox(const std::map<std::string, std::string>& root, const std::string& name);

// ---- health checks (directory: WorkspaceBinDir(workspace)) ----
// Writes qzutils.sh (0644, synced, renamed into place).
Result<> RestoreQZUtils(const std::string& workspace);
// Rewrites qzutils.sh when it is missing, empty or cannot be inspected.
Result<> CheckQZUtils(const std::string& workspace);
// Runs "busyboxqz date"; on failure restores the tool (0755) and runs it again. Concurrent
// checks of one directory repair it once (flock on the directory).
Result<> CheckBusyboxIntegrity(const std::string& workspace, const logging::Module& log);

}  // namespace zorvane::embed
