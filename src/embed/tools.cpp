#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/device.h"
#include "common/lockfile.h"
#include "common/strutil.h"
#include "common/workspace.h"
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

// The tool directories hold programs that this process runs: refuse one that another user
// could change (the legacy one sits in the shared temporary directory). The directory must
// be ours and writable only by us; its parent must keep others from replacing it (ours or
// root's, and not writable by others unless sticky, like /tmp).
Result<> CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysErr("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Errf("insecure directory {}", dir);
  std::string parent = DirName(dir);
  if (::stat(parent.c_str(), &st) != 0) return SysErr("stat", parent, errno);
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
      ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0))
    return Errf("insecure directory {}", parent);
  return {};
}

bool TolerateCompact(const std::string& role, const std::map<std::string, std::string>& root) {
  return role == "compact" && root.size() > 1;
}

Result<> RestoreQZUtilsFunc(const std::map<std::string, std::string>&, const std::string&) {
  return RestoreQZUtils();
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
  (void)MkdirAll(dir, 0755);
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

std::string WorkspaceBinDir() { return JoinPath(WorkspaceFromEnv(), kBinSubdir); }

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
    if (auto r = MkdirAll(dir, 0755).and_then([&]() -> tl::expected<void, Error> { return CheckPrivateDir(dir); }); !r) {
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

Result<> RestoreQZUtils() {
  std::string dir = WorkspaceBinDir();
  ZTRY(MkdirAll(dir, 0755));
  return WriteReplace(JoinPath(dir, kQZUtilsName), QZUtilsScript(), 0644, -1);
}

Result<> CheckQZUtils() {
  std::string path = JoinPath(WorkspaceBinDir(), kQZUtilsName);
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
  if (auto r = RestoreQZUtils(); !r) {
    ZLOG_ERROR(Log(), "RestoreQZUtils failed, {}", r.error());
    return r;
  }
  return {};
}

Result<> CheckBusyboxIntegrity(const logging::Module& log) {
  std::string dir = WorkspaceBinDir();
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
