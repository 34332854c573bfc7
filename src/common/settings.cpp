#include "common/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "buildinfo.h"
#include "common/fileutil.h"
#include "common/log.h"

namespace zorvane {

namespace {

logging::Module logger("settings");

Settings& Current() {
  static Settings s = DefaultSettings();
  return s;
}

struct Field {
  const char* key;
  std::string Settings::*member;
};

constexpr Field kFields[] = {
    {"platform_api_server", &Settings::platform_api_server},
    {"builtin_servers", &Settings::builtin_servers},
    {"server_host", &Settings::server_host},
    {"legacy_server_list", &Settings::legacy_server_list},
    {"identity_salt", &Settings::identity_salt},
    {"token_secret", &Settings::token_secret},
    {"token_alphabet", &Settings::token_alphabet},
    {"admin_secret", &Settings::admin_secret},
    {"ping_host", &Settings::ping_host},
    {"class_label_key", &Settings::class_label_key},
    {"supplier_label_key", &Settings::supplier_label_key},
};

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.platform_api_server = build::DefaultPlatformApiServer;
  s.builtin_servers = build::DefaultBuiltinServers;
  s.server_host = build::DefaultServerHost;
  s.legacy_server_list = build::DefaultLegacyServerList;
  s.identity_salt = build::DefaultIdentitySalt;
  s.token_secret = build::DefaultTokenSecret;
  s.token_alphabet = build::DefaultTokenAlphabet;
  s.admin_secret = build::DefaultAdminSecret;
  s.ping_host = build::DefaultPingHost;
  s.class_label_key = build::DefaultClassLabelKey;
  s.supplier_label_key = build::DefaultSupplierLabelKey;
  return s;
}

const Settings& GetSettings() { return Current(); }

Result<> LoadSettings(const std::string& workspace) {
  std::string path = JoinPath(workspace, "settings.yaml");
  Current() = DefaultSettings();
  // Check the very file we read (no check-then-open race).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    auto e = SysError("open", path, errno);
    ZLOG_WARN(logger, "settings file ignored: {}", e.msg);
    return tl::unexpected(e);
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
  if (!ok) {
    ::close(fd);
    ZLOG_WARN(logger, "settings file {} ignored: it must be owned by this user or root and not writable by others", path);
    return {};
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int rerr = n < 0 ? errno : 0;
  ::close(fd);
  if (rerr) return SysErr("read", path, rerr);

  Settings s = DefaultSettings();
  try {
    YAML::Node root = YAML::Load(text);
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return Err("settings file " + path + ": not a mapping");
      for (const auto& f : kFields) {
        if (auto v = root[f.key]; v && !v.IsNull()) s.*f.member = v.as<std::string>();
      }
    }
  } catch (const YAML::Exception& e) {
    // The parser's message may quote file content, which can hold secrets.
    return Errf("settings file {}: invalid YAML at line {}", path, e.mark.line + 1);
  }
  Current() = std::move(s);
  ZLOG_INFO(logger, "settings loaded from {}", path);
  return {};
}

}  // namespace zorvane
