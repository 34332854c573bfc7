#pragma once
// Process-wide device helpers: platform API address, Android detection and properties,
// temporary directories, file digest, box serial number, machine id, status LED, debug
// bridge switch, and the pid-file daemon check.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fileutil.h"
#include "common/lockfile.h"

namespace zorvane {

// The platform HTTP API address; defaults to the deployment setting. Set once at start-up.
std::string PlatformApiServer();
void SetPlatformApiServer(std::string addr);
// Absolute URL of path on PlatformApiServer(), with the scheme chosen by https.
std::string GetPlatformApiAddr(std::string_view path, bool https);

bool IsAndroid();
std::string GetSysTempDir();
// "<ZORVANE_WORKSPACE>/.tmp" (created), or GetSysTempDir() without a workspace.
std::string GetTmpDir();

// MD5 of a file as 32 lowercase hex characters.
Result<std::string> FileMD5(const std::string& path);
Result<std::string> GetAndroidProp(const std::string& name);
std::string GetBoxSN();
std::string GetMachineID();
// "off", "red" or "green"; other values change nothing. Always succeeds.
Result<> SetStatusLed(std::string_view status);
// Test hook: directory that stands for "/" when the LED files are written.
void SetLedRootForTest(std::string root);
Result<> EnableAdbd(bool enable);

// How a daemon is described: its pid file (and, for starting one, its log file, working
// directory, umask and arguments).
struct DaemonContext {
  std::string pid_file;
  mode_t pid_perm = 0644;
  std::string log_file;
  mode_t log_perm = 0640;
  std::string work_dir;
  mode_t umask = 027;
};

struct DaemonStatus {
  bool running = false;
  std::optional<pid_t> pid;  // the recorded process, when it is alive
};

// Whether the daemon of ctx runs. The lock on the pid file decides, not the recorded pid.
Result<DaemonStatus> IsDaemonRunning(const DaemonContext& ctx);

// Holds an exclusive flock on a pid file holding this process's id, for as long as the
// object lives. Destruction removes the file, then drops the lock.
class PidFileLock {
 public:
  PidFileLock() = default;
  ~PidFileLock();
  PidFileLock(PidFileLock&&) noexcept;
  PidFileLock& operator=(PidFileLock&&) noexcept;
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;

  // Fails (code EWOULDBLOCK) when another process holds the lock; the file is then left
  // untouched.
  static Result<PidFileLock> Acquire(const std::string& path, mode_t perm = 0644);
  void Release();
  bool held() const { return lock_.held(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  LockFile lock_;
};

}  // namespace zorvane
