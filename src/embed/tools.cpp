#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/device.h"
#include "common/lockfile.h"
#include "common/strutil.h"
#include "embed/embed.h"
#include "embed/fsutil.h"

namespace zorvane::embed {

namespace {

const logging::Module& Log() {
  static const logging::Module m("");
  return m;
}

std::mutex g_dirs_mu;
std::string g_legacy_dir;  // empty until first read or set
std::string g_new_dir;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Health of a tool file as the start-up restore sees it. Logs through warn when it
// says why the file is unhealthy.
enum class Health { Ok, Missing, Unreadable, Empty, Fails };

struct Probe {
  Health health;
  std::string err;  // run error text for Fails
};

Probe ProbeTool(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno == ENOENT ? Health::Missing : Health::Unreadable, ""};
  if (st.st_size == 0) return {Health::Empty, ""};
  if (auto r = RunQuiet(path, {"date"}); !r) return {Health::Fails, r.error().msg};
  return {Health::Ok, ""};
}

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Creates a legacy directory only under a real folder of root's or ours: a path through
// someone else's folder or link is theirs to prepare or swap.
Result<> MkdirLegacy(const std::string& dir) {
  std::string at = AbsCleanPath(dir);
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0 && at != "/") at = DirName(at);
  if (at == AbsCleanPath(dir)) return {};
  if (S_ISLNK(st.st_mode) || !OwnedByUs(st)) return Errf("insecure directory {}", at);
  return MkdirAll(dir, 0755);
}

bool TolerateCompact(const std::string& role, const std::map<std::string, std::string>& root) {
  return role == "compact" && root.size() > 1;
}

Result<> WriteQZUtils(const std::string& dir) {
  ZTRY(MkdirAll(dir, 0755));
  return WriteReplace(JoinPath(dir, kQZUtilsName), QZUtilsScript(), 0644, -1);
}

// The start-up restore runs after the workspace's directory was set: the "new" one.
Result<> RestoreQZUtilsFunc(const std::map<std::string, std::string>& root, const std::string&) {
  auto it = root.find("new");
  if (it == root.end()) return Err("missing dir");
  return WriteQZUtils(it->second);
}

}  // namespace

std::string EmbedBinPath() {
  std::lock_guard lk(g_dirs_mu);
  if (g_legacy_dir.empty()) g_legacy_dir = JoinPath(EnvOr("TMPDIR", "/tmp"), kBinSubdir);
  return g_legacy_dir;
}

std::string NewEmbedBinPath() {
  std::lock_guard lk(g_dirs_mu);
  return g_new_dir;
}

void SetLegacyEmbedBinPath(const std::string& sys_temp_dir) {
  std::string dir = JoinPath(sys_temp_dir, kBinSubdir);
  {
    std::lock_guard lk(g_dirs_mu);
    g_legacy_dir = dir;
  }
  (void)MkdirLegacy(dir);
}

void SetLegacyEmbedBinPath() { SetLegacyEmbedBinPath(GetSysTempDir()); }

void SetNewEmbedBinPath(const std::string& workspace) {
  std::string dir = JoinPath(std::string(TrimSpace(workspace)), kBinSubdir);
  {
    std::lock_guard lk(g_dirs_mu);
    g_new_dir = dir;
  }
  (void)MkdirAll(dir, 0755);
}

std::string WorkspaceBinDir(const std::string& workspace) { return JoinPath(workspace, kBinSubdir); }

Result<std::string> UsableLegacyBinDir() {
  const std::string dir = EmbedBinPath();
  // Then it is the workspace's own directory, checked where its tools are restored.
  if (dir == NewEmbedBinPath()) return dir;
  auto r = MkdirLegacy(dir).and_then([&]() -> tl::expected<void, Error> { return CheckPrivateDir(dir); });
  if (r) return dir;
  // Silent when nothing is there: a temporary folder of another user (Android's belongs to
  // the shell user) merely means there is no legacy directory.
  static std::atomic<bool> warned{false};
  struct stat st {};
  if (::lstat(DirName(dir).c_str(), &st) == 0 && !warned.exchange(true))
    ZLOG_WARN(Log(), "legacy tool directory {} not used: {}", dir, r.error());
  return tl::unexpected(r.error());
}

std::map<std::string, std::string> RestoreRoots(const std::string& legacy,
                                                const std::string& new_dir) {
  if (!new_dir.empty() && new_dir == legacy) return {{"new", new_dir}};
  if (!new_dir.empty()) return {{"compact", legacy}, {"new", new_dir}};
  return {{"compact", legacy}};
}

Result<> Embed::RestoreAssets() const {
  for (const auto& [name, fn] : funcs) {
    ZTRY(fn(root, name));
  }
  return {};
}

Embed& DefaultEmbed() {
  static Embed e{{}, {{kBusyboxName, RestoreBusybox}, {kQZUtilsName, RestoreQZUtilsFunc}}};
  return e;
}

Result<> RestoreTools(const std::map<std::string, std::string>& roles) {
  Embed& e = DefaultEmbed();
  e.root = roles;
  return e.RestoreAssets();
}

Result<> RestoreTools() { return RestoreTools(RestoreRoots(EmbedBinPath(), NewEmbedBinPath())); }

Result<> RestoreBusybox(const std::map<std::string, std::string>& root, const std::string& name) {
  if (root.empty()) return Err("missing dir");
  Result<> last;
  for (const auto& [role, dir] : root) {
    const bool tolerate = TolerateCompact(role, root);
    auto made = role == "compact" ? MkdirLegacy(dir) : MkdirAll(dir, 0755);
    if (auto r = made.and_then([&]() -> tl::expected<void, Error> { return CheckPrivateDir(dir); }); !r) {
      if (!tolerate) last = r;
      continue;
    }
    std::string path = JoinPath(dir, name);
    // Held to the end of the scope; a directory that cannot be opened goes unlocked.
    auto lock = LockFile::Lock(dir, LockFile::Mode::Exclusive);
    Probe p = ProbeTool(path);
    switch (p.health) {
      case Health::Ok: continue;
      case Health::Missing: ZLOG_WARN(Log(), "{} not exists", path); break;
      case Health::Unreadable: break;
      case Health::Empty: ZLOG_WARN(Log(), "{} is empty", path); break;
      case Health::Fails: ZLOG_WARN(Log(), "test {} err, {}", path, p.err); break;
    }
    // Written executable at once: no moment where another checker finds it non-executable.
    if (auto r = ToolAssets().RestoreAssetMode(dir, name, 0755); !r) {
      ZLOG_ERROR(Log(), "restore {},{} failed, {}", dir, name, r.error());
      if (!tolerate) last = r;
      continue;
    }
    if (::chmod(path.c_str(), 0755) != 0) {
      if (!tolerate) last = SysErr("chmod", path, errno);
    }
  }
  return last;
}

Result<> RestoreQZUtils(const std::string& workspace) { return WriteQZUtils(WorkspaceBinDir(workspace)); }

Result<> CheckQZUtils(const std::string& workspace) {
  std::string path = JoinPath(WorkspaceBinDir(workspace), kQZUtilsName);
  struct stat st {};
  bool restore = false;
  if (::stat(path.c_str(), &st) != 0) {
    // Missing, or not reachable at all: a rewrite either fixes it or says why it cannot.
    restore = true;
  } else if (st.st_size <= 0) {
    ZLOG_WARN(Log(), "qzutils is zero");
    restore = true;
  }
  if (!restore) return {};
  if (auto r = RestoreQZUtils(workspace); !r) {
    ZLOG_ERROR(Log(), "RestoreQZUtils failed, {}", r.error());
    return r;
  }
  return {};
}

Result<> CheckBusyboxIntegrity(const std::string& workspace, const logging::Module& log) {
  std::string dir = WorkspaceBinDir(workspace);
  std::string path = JoinPath(dir, kBusyboxName);
  Probe p = ProbeTool(path);
  switch (p.health) {
    case Health::Ok: ZLOG_DEBUG(log, "{} is ok", path); return {};
    case Health::Missing: ZLOG_ERROR(log, "{} not exists", path); break;
    case Health::Unreadable: break;
    case Health::Empty: ZLOG_ERROR(log, "file is empty"); break;
    case Health::Fails: ZLOG_ERROR(log, "run err, {}", p.err); break;
  }

  (void)MkdirAll(dir, 0755);
  if (auto r = CheckPrivateDir(dir); !r) {
    ZLOG_ERROR(log, "RestoreAsset {} failed, {}", path, r.error());
    return r;
  }
  auto lock = LockFile::Lock(dir, LockFile::Mode::Exclusive);  // as above
  // Another thread or process may have repaired it while this one waited for the lock.
  if (ProbeTool(path).health == Health::Ok) {
    ZLOG_INFO(log, "fix {} succeed", path);
    return {};
  }
  if (auto r = ToolAssets().RestoreAssetMode(dir, kBusyboxName, 0755); !r) {
    ZLOG_ERROR(log, "RestoreAsset {} failed, {}", path, r.error());
    return r;
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    auto e = SysError("chmod", path, errno);
    ZLOG_ERROR(log, "chmod {} failed, {}", path, e);
    return tl::unexpected(e);
  }
  if (auto r = RunQuiet(path, {"date"}); !r) {
    ZLOG_ERROR(log, "run err, {}", r.error());
    return r;
  }
  ZLOG_INFO(log, "fix {} succeed", path);
  return {};
}

}  // namespace zorvane::embed
