/*
 * Gathers facts about the box and switches a few of its features, mostly by trying sources in a
 * fixed order and taking the first usable answer. The process-wide state is two function-local
 * statics, the API address override and the root prefix; neither is locked, so their setters must
 * run before other threads read them. Properties, the serial number and the debug bridge go
 * through external programs.
 */
#include "common/device.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

// No value means the deployment setting applies; once set, even an empty string overrides it.
std::optional<std::string>& ApiServerOverride() {
  static std::optional<std::string> v;
  return v;
}

// Put in front of absolute paths, so the empty default leaves them as they are.
std::string& DeviceRoot() {
  static std::string root;
  return root;
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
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
  // The scheme in the configured address is dropped, as https alone decides it. Exactly one slash
  // joins the parts: host:80/ with path v1, or host:80 with path /v1, both end in host:80/v1.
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
  // Without the environment variable both traces are required; one alone is not enough.
  return FileExists("/system/build.prop") && LookPath("getprop").has_value();
}

std::string GetSysTempDir() {
  if (IsAndroid()) return "/data/local/tmp";
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string GetTmpDir(std::string_view workspace) {
  std::string ws(TrimSpace(workspace));
  if (ws.empty()) return GetSysTempDir();
  std::string dir = JoinPath(ws, ".tmp");
  (void)MkdirAll(dir, 0755);
  // Returned even when the directory could not be made; the caller then finds out when it writes
  // there.
  return dir;
}

Result<std::string> FileMD5(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return WrapErr(fd.error(), "cannot read binary ({})");
  auto sum = Md5OfFd(fd->get(), path);
  if (!sum) return WrapErr(sum.error(), "copy data failed ({})");
  return sum;
}

Result<std::string> GetAndroidProp(const std::string& name) {
  CaptureOptions o;
  o.combined = false;
  auto r = RunCapture({"/system/bin/getprop", name}, o);
  ZTRY(r);
  // For an unset property getprop prints an empty line and exits with 0, so success with an empty
  // string means unset. Callers here test for both.
  if (!r->status.Success()) return tl::unexpected(r->status.AsError());
  return std::string(TrimSpace(r->out));
}

std::vector<std::string> FallbackDnsServers() {
  std::vector<std::string> out;
  for (int i = 1; i <= 4; ++i) {
    // Failed and empty properties are skipped and the order is kept: with only net.dns1 and
    // net.dns3 set, the list has those two, and the setting is not consulted.
    auto v = GetAndroidProp("net.dns" + std::to_string(i));
    if (v && !v->empty()) out.push_back(*v);
  }
  if (out.empty() && !GetSettings().fallback_dns.empty()) out = Split(GetSettings().fallback_dns, ",");
  return out;
}

std::string GetMachineID() {
  auto r = ReadFile("/etc/machine-id");
  if (!r) return "";
  return std::string(TrimSpace(*r));
}

std::string GetBoxSN(const std::string& workspace) {
  // The property comes first, then the vendor tool, then the machine id, so the result may be
  // empty when all three fail.
  if (auto sn = GetAndroidProp("ro.serialno"); sn && !sn->empty()) return *sn;
  std::string out_file = JoinPath(GetTmpDir(workspace), "sn");
  // The tool belongs to the box's root file system: taken from the working directory, a
  // root agent started in /tmp or a home folder would run whatever a user put there.
  auto r = RunCapture(
      {DeviceRoot() + "/bin/vendor_storage", "-r", "VENDOR_SN_ID", "-t", "file", "-i", out_file});
  if (r && r->status.Success()) {
    // The serial is taken from the file, not from the tool's output, and only after the tool has
    // succeeded, so a file left by an earlier run is not used after a failure.
    if (auto content = ReadFile(out_file); content && !content->empty()) {
      std::string sn(TrimSpace(*content));
      // Zero bytes would count in the string's length and in comparisons, so they go wherever they
      // stand.
      std::erase(sn, '\0');
      return sn;
    }
  }
  return GetMachineID();
}

void SetDeviceRootForTest(std::string root) { DeviceRoot() = std::move(root); }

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
    // Leaves before either write, so an unknown status keeps both LEDs as they are.
    return {};
  }
  // Boxes without these LEDs run normally: write errors do not matter.
  (void)WriteFile(DeviceRoot() + "/sys/class/leds/led2/brightness", led2, 0644);
  (void)WriteFile(DeviceRoot() + "/sys/class/leds/led1/brightness", led1, 0644);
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
  // One of the two ways is enough. Past this line both errors are set, which makes reading err1
  // and err2 below valid.
  if (!err1 || !err2) return {};
  return Errf("failed to set adbd to {}, err:{};{}, out:{};{}", value, err1->msg, err2->msg, out1, out2);
}

}  // namespace zorvane
