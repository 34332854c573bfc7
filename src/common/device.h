#pragma once
// Process-wide device helpers: platform API address, Android detection and properties,
// temporary directories, file digest, box serial number, machine id, status LED, debug
// bridge switch. Daemons (pid files, background copies): common/daemon.h.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "common/error.h"
#include "common/fileutil.h"

namespace zorvane {

// The platform HTTP API address; defaults to the deployment setting. Set once at start-up.
std::string PlatformApiServer();
void SetPlatformApiServer(std::string addr);
// Absolute URL of path on PlatformApiServer(), with the scheme chosen by https.
std::string GetPlatformApiAddr(std::string_view path, bool https);

bool IsAndroid();
std::string GetSysTempDir();
// "<workspace>/.tmp" (white space trimmed; created), or GetSysTempDir() without one.
std::string GetTmpDir(std::string_view workspace);

// MD5 of a file as 32 lowercase hex characters.
Result<std::string> FileMD5(const std::string& path);
Result<std::string> GetAndroidProp(const std::string& name);
// The DNS servers of a box whose /etc/resolv.conf names none (Android has no such file):
// the properties net.dns1 to net.dns4, else the setting fallback_dns.
std::vector<std::string> FallbackDnsServers();
// The vendor tool writes its answer into GetTmpDir(workspace).
std::string GetBoxSN(const std::string& workspace);
std::string GetMachineID();
// "off", "red" or "green"; other values change nothing. Always succeeds.
Result<> SetStatusLed(std::string_view status);
// Test hook: directory that stands for "/" for the LED files and the vendor storage tool.
void SetDeviceRootForTest(std::string root);
Result<> EnableAdbd(bool enable);

}  // namespace zorvane
