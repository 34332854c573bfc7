#include "common/device.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

logging::Module dlog("daemon");

std::optional<std::string>& ApiServerOverride() {
  static std::optional<std::string> v;
  return v;
}

std::string& LedRoot() {
  static std::string root;
  return root;
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// fmt.Fscan of one int: leading blanks, optional sign, digits.
Result<pid_t> ParsePid(std::string_view s) {
  s = TrimLeft(s, kSpaceChars);
  if (s.empty()) return Err("unexpected EOF");
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') ++i;
  size_t digits_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits_start) return Err("expected integer");
  try {
    long long v = std::stoll(std::string(s.substr(0, i)));
    if (v < INT32_MIN || v > INT32_MAX) return Err("value out of range");
    return static_cast<pid_t>(v);
  } catch (...) {
    return Err("value out of range");
  }
}

}  // namespace

std::string PlatformApiServer() {
  auto& o = ApiServerOverride();
  return o ? *o : GetSettings().platform_api_server;
}

void SetPlatformApiServer(std::string addr) { ApiServerOverride() = std::move(addr); }

std::string GetPlatformApiAddr(std::string_view path, bool https) {
  std::string server = PlatformApiServer();
  std::string_view addr = server;
  if (HasPrefix(addr, "http://")) addr.remove_prefix(7);
  if (HasPrefix(addr, "https://")) addr.remove_prefix(8);
  std::string url = (https ? "https://" : "http://") + std::string(addr);
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

bool IsAndroid() {
  if (!Getenv("ANDROID_DATA").empty()) return true;
  return FileExists("/system/build.prop") && LookPath("getprop").has_value();
}

std::string GetSysTempDir() {
  if (IsAndroid()) return "/data/local/tmp";
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string GetTmpDir() {
  std::string ws(TrimSpace(Getenv("ZORVANE_WORKSPACE")));
  if (ws.empty()) return GetSysTempDir();
  std::string dir = JoinPath(ws, ".tmp");
  (void)MkdirAll(dir, 0755);
  return dir;
}

Result<std::string> FileMD5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errf("cannot read binary ({})", SysError("open", path, errno).msg);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    ::close(fd);
    return Err("copy data failed (md5 unavailable)");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errf("copy data failed ({})", SysError("read", path, e).msg);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<std::string> GetAndroidProp(const std::string& name) {
  CaptureOptions o;
  o.combined = false;
  auto r = RunCapture({"/system/bin/getprop", name}, o);
  if (!r) return tl::unexpected(r.error());
  if (!r->status.Success()) return tl::unexpected(r->status.AsError());
  return std::string(TrimSpace(r->out));
}

std::string GetMachineID() {
  auto r = ReadFile("/etc/machine-id");
  if (!r) return "";
  return std::string(TrimSpace(*r));
}

std::string GetBoxSN() {
  if (auto sn = GetAndroidProp("ro.serialno"); sn && !sn->empty()) return *sn;
  std::string out_file = JoinPath(GetTmpDir(), "sn");
  auto r = RunCapture({"bin/vendor_storage", "-r", "VENDOR_SN_ID", "-t", "file", "-i", out_file});
  if (r && r->status.Success()) {
    if (auto content = ReadFile(out_file); content && !content->empty()) {
      std::string sn(TrimSpace(*content));
      std::erase(sn, '\0');
      return sn;
    }
  }
  return GetMachineID();
}

void SetLedRootForTest(std::string root) { LedRoot() = std::move(root); }

Result<> SetStatusLed(std::string_view status) {
  const char* led2;
  const char* led1;
  if (status == "off") {
    led2 = "0", led1 = "0";
  } else if (status == "red") {
    led2 = "0", led1 = "1";
  } else if (status == "green") {
    led2 = "1", led1 = "0";
  } else {
    return {};
  }
  // Boxes without these LEDs run normally: write errors do not matter.
  (void)WriteFile(LedRoot() + "/sys/class/leds/led2/brightness", led2, 0644);
  (void)WriteFile(LedRoot() + "/sys/class/leds/led1/brightness", led1, 0644);
  return {};
}

Result<> EnableAdbd(bool enable) {
  std::string value = enable ? "1" : "0";
  auto run = [](const std::vector<std::string>& argv) -> std::pair<std::optional<Error>, std::string> {
    auto r = RunCapture(argv);
    if (!r) return {r.error(), ""};
    if (!r->status.Success()) return {r->status.AsError(), r->out};
    return {std::nullopt, r->out};
  };
  auto [err1, out1] = run({"/system/bin/settings", "put", "global", "adb_enabled", value});
  auto [err2, out2] = run({"setprop", "persist.internet.adb.enable", value});
  if (!err1 || !err2) return {};
  return Errf("failed to set adbd to {}, err:{};{}, out:{};{}", value, err1->msg, err2->msg, out1, out2);
}

Result<DaemonStatus> IsDaemonRunning(const DaemonContext& ctx) {
  const int self = ::getpid(), parent = ::getppid();
  std::optional<pid_t> found;
  auto content = ReadFile(ctx.pid_file);
  Result<pid_t> pid = content ? ParsePid(*content) : tl::unexpected(content.error());
  if (!pid) {
    ZLOG_DEBUG(dlog, "search error, {}", pid.error().msg);
    ZLOG_DEBUG(dlog, "search daemon is nil");
    return tl::unexpected(pid.error());
  }
  // A process that cannot be probed counts as not found.
  if (*pid > 0 && ::kill(*pid, 0) == 0) found = *pid;
  if (found) ZLOG_DEBUG(dlog, "d is {}", *found);
  else ZLOG_DEBUG(dlog, "[{} - {}] d not found", self, parent);

  ZLOG_DEBUG(dlog, "[{} - {}] check pid file {}", self, parent, ctx.pid_file);
  auto lf = LockFile::Open(ctx.pid_file, LockFile::Mode::Exclusive, ctx.pid_perm);
  if (!lf) {
    ZLOG_DEBUG(dlog, "[{} - {}] OpenLockFile {} error, {}", self, parent, ctx.pid_file, lf.error().msg);
    if (lf.error().code == ENOENT) return DaemonStatus{false, std::nullopt};
    return tl::unexpected(lf.error());
  }
  ZLOG_DEBUG(dlog, "[{} - {}] openlock {} succeed", self, parent, ctx.pid_file);
  bool unlocked = false;
  if (auto r = lf->TryLock(LockFile::Mode::Exclusive); !r) {
    ZLOG_DEBUG(dlog, "failed to aquire lock: {}", r.error().msg);
  } else {
    unlocked = true;
    ZLOG_DEBUG(dlog, "[{} - {}] lock pid file succeed", self, parent);
  }
  lf->Unlock();
  ZLOG_DEBUG(dlog, "daemon {}, PidUnlocked: {}", found ? std::to_string(*found) : "<nil>", unlocked);
  if (!unlocked) {
    ZLOG_DEBUG(dlog, "[{} - {}] pid file is locked, so daemon is running", self, parent);
    if (!found) ZLOG_DEBUG(dlog, "[{} - {}], but d nil", self, parent);
    return DaemonStatus{true, found};
  }
  ZLOG_DEBUG(dlog, "[{} - {}] daemon not found and pid not locked, means daemon not running", self, parent);
  ZLOG_DEBUG(dlog, "[{} - {}] delete pid file {}", self, parent, ctx.pid_file);
  ::unlink(ctx.pid_file.c_str());
  return DaemonStatus{false, found};
}

PidFileLock::~PidFileLock() { Release(); }

PidFileLock::PidFileLock(PidFileLock&& o) noexcept
    : path_(std::move(o.path_)), lock_(std::move(o.lock_)) {}

PidFileLock& PidFileLock::operator=(PidFileLock&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void PidFileLock::Release() {
  if (!lock_.held()) return;
  // Removed while still locked, so no other holder's file is removed.
  ::unlink(path_.c_str());
  lock_.Unlock();
}

Result<PidFileLock> PidFileLock::Acquire(const std::string& path, mode_t perm) {
  auto lk = LockFile::TryLock(path, LockFile::Mode::Exclusive, perm);
  if (!lk) return tl::unexpected(lk.error());
  int fd = lk->fd();
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0) return SysErr("truncate", path, errno);
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return SysErr("write", path, errno);
  if (::fsync(fd) != 0) return SysErr("sync", path, errno);
  PidFileLock p;
  p.path_ = path;
  p.lock_ = std::move(*lk);
  return p;
}

}  // namespace zorvane
