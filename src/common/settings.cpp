/*
 * Keeps one process-wide set of deployment values: build-time defaults, overlaid by a YAML file.
 * One table ties each key to its member and its shape check, and both CheckSetting and the loader
 * work from it. LoadSettings puts the defaults back first, then fills a local copy and moves it
 * into place only after the whole file has been handled, so a failure midway leaves plain
 * defaults. No lock guards the values, so loading must be over before other threads read them.
 */
#include "common/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <yaml-cpp/yaml.h>

#include "buildinfo.h"
#include "common/dns.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/socketserver.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

logging::Module logger("settings");

// Built on the first call, so a reader that comes before LoadSettings gets the defaults rather
// than empty fields.
Settings& Current() {
  static Settings s = DefaultSettings();
  return s;
}

// Space (0x20) and DEL (0x7f) fail along with control and non-ASCII bytes. Empty text passes, so
// callers check the length too.
bool Printable(const std::string& v) {
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Looks at the characters and the total length (253 is the DNS limit for a name in text form), not
// at the labels between the dots.
bool IsHostName(const std::string& v) {
  if (v.empty() || v.size() > 253) return false;
  for (unsigned char c : v) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// "<host>:22345" where host passes ok.
bool WithServerPort(const std::string& v, bool (*ok)(const std::string&)) {
  const std::string suffix = ":" + std::to_string(kDefaultServerPort);
  // "<=" demands at least one character of host: ":22345" alone has six and fails here. It also
  // keeps the subtraction from wrapping around on text shorter than the suffix.
  if (v.size() <= suffix.size() || v.compare(v.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return ok(v.substr(0, v.size() - suffix.size()));
}

bool TokenAlphabet(const std::string& v) {
  static const std::string allowed = "bcdfghjklmnpqrstvwxyz0123456789";
  if (v.size() != 27) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    // find gives the first position of a character, so a result other than i means it occurred
    // before: in "bcb..." the "b" at index 2 is found at 0. The 27 characters are thus a choice
    // from the 31 allowed ones.
    if (allowed.find(v[i]) == std::string::npos || v.find(v[i]) != i) return false;
  }
  return true;
}

// DNS servers as c-ares takes them: "ip", "ip:port" or "[ip6]:port", comma-separated; or none.
bool IsDnsServerList(const std::string& v) {
  if (v.empty()) return true;
  for (const auto& item : Split(v, ",")) {
    std::string host = item;
    if (!host.empty() && host[0] == '[') {
      if (!ParseListenAddress(host)) return false;
      continue;
    }
    // An item without brackets is cut at its first colon, so IPv6 needs the bracketed form with a
    // port. The host is then checked again by itself, because ParseListenAddress takes an empty
    // host, as in ":53", for every interface.
    if (auto colon = host.find(':'); colon != std::string::npos) {
      if (!ParseListenAddress(host)) return false;
      host = host.substr(0, colon);
    }
    if (!IsIPLiteral(host)) return false;
  }
  return true;
}

// An Ed25519 public key or any other in PEM; OpenSSL checks the rest where it is used.
bool IsPublicKeyPem(const std::string& v) {
  const std::string begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
  const size_t b = v.find(begin);
  // The end marker is looked for after the begin marker, so the two in reverse order fail. Text
  // around them is tolerated within the 4096 bytes.
  return v.size() <= 4096 && b != std::string::npos && v.find(end, b + begin.size()) != std::string::npos;
}

// One row of the settings table. The pointer to member lets the loader assign any setting without
// a branch for each key, and shape completes the phrase "must be ...".
struct Field {
  const char* key;
  std::string Settings::*member;
  const char* shape;                  // what a wrong value is told
  bool (*ok)(const std::string& v);   // null: any non-empty text
};

// A member of Settings without a row here could not be set from the file, and CheckSetting would
// call its key unknown. The lambdas capture nothing, so they convert to plain function pointers.
constexpr Field kFields[] = {
    {"platform_api_server", &Settings::platform_api_server, "an address", nullptr},
    {"builtin_server", &Settings::builtin_server, "an IP address", IsIPLiteral},
    {"builtin_server_list", &Settings::builtin_server_list, "a host name with port 22345",
     [](const std::string& v) { return WithServerPort(v, IsHostName); }},
    {"legacy_server_list", &Settings::legacy_server_list, "an IP address with port 22345",
     [](const std::string& v) { return WithServerPort(v, IsIPLiteral); }},
    {"identity_salt", &Settings::identity_salt, "13 printable characters",
     [](const std::string& v) { return v.size() == 13 && Printable(v); }},
    {"boxids_salt", &Settings::boxids_salt, "8 printable characters",
     [](const std::string& v) { return v.size() == 8 && Printable(v); }},
    {"token_alphabet", &Settings::token_alphabet, "27 distinct lowercase consonants and digits",
     TokenAlphabet},
    {"admin_secret", &Settings::admin_secret, "8 printable characters",
     [](const std::string& v) { return v.size() == 8 && Printable(v); }},
    {"ping_host", &Settings::ping_host, "a host name", IsHostName},
    {"local_api_listen", &Settings::local_api_listen, "an IP address with a port",
     [](const std::string& v) { return ParseListenAddress(v).has_value(); }},
    {"fallback_dns", &Settings::fallback_dns, "IP addresses (with ports) separated by commas", IsDnsServerList},
    {"class_label_key", &Settings::class_label_key, "a label key", nullptr},
    {"supplier_label_key", &Settings::supplier_label_key, "a label key", nullptr},
    {"upgrade_public_key", &Settings::upgrade_public_key, "a public key in PEM", IsPublicKeyPem},
};

}  // namespace

// upgrade_public_key is not set here and stays empty until a settings file supplies a key.
Settings DefaultSettings() {
  Settings s;
  s.platform_api_server = build::DefaultPlatformApiServer;
  s.builtin_server = build::DefaultBuiltinServer;
  s.builtin_server_list = build::DefaultBuiltinServerList;
  s.legacy_server_list = build::DefaultLegacyServerList;
  s.identity_salt = build::DefaultIdentitySalt;
  s.boxids_salt = build::DefaultBoxidsSalt;
  s.token_alphabet = build::DefaultTokenAlphabet;
  s.admin_secret = build::DefaultAdminSecret;
  s.ping_host = build::DefaultPingHost;
  s.local_api_listen = build::DefaultLocalApiListen;
  s.fallback_dns = build::DefaultFallbackDns;
  s.class_label_key = build::DefaultClassLabelKey;
  s.supplier_label_key = build::DefaultSupplierLabelKey;
  return s;
}

// A seven-character admin_secret, for example, gives "must be 8 printable characters". Without a
// check function the value just has to be non-empty.
std::string CheckSetting(const std::string& key, const std::string& value) {
  for (const auto& f : kFields) {
    if (key != f.key) continue;
    bool ok = f.ok ? f.ok(value) : !value.empty();
    return ok ? std::string() : std::string("must be ") + f.shape;
  }
  return "unknown setting";
}

const Settings& GetSettings() { return Current(); }

Result<> LoadSettings(const std::string& workspace) {
  std::string path = JoinPath(workspace, "settings.yaml");
  // Done before anything can fail, so each early return below leaves the defaults, even when an
  // earlier load had changed them.
  Current() = DefaultSettings();
  // Check the very file we read (no check-then-open race).
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // With O_NOFOLLOW a symbolic link in place of the file fails to open. That is returned as an
  // error, while a missing file counts as success.
  if (!fd) {
    if (fd.error().IsNotExist()) return {};
    ZLOG_WARN(logger, "settings file ignored: {}", fd.error().msg);
    return tl::unexpected(fd.error());
  }
  struct stat st;
  // 022 is the write bit of group and others: mode 0644 gives 0 and passes, 0664 gives 020 and is
  // refused. The file type is checked too, so a directory or device is not read as settings.
  bool ok = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
  if (!ok) {
    fd->reset();
    ZLOG_WARN(logger, "settings file {} ignored: it must be owned by this user or root and not writable by others", path);
    return {};
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd->get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // Saved before the descriptor is closed, since closing may overwrite errno.
  int rerr = n < 0 ? errno : 0;
  fd->reset();
  if (rerr) return SysErr("read", path, rerr);

  Settings s = DefaultSettings();
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file loads as a null node and means no overrides.
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return Err("settings file " + path + ": not a mapping");
      for (const auto& f : kFields) {
        auto v = root[f.key];
        // A key with nothing after it, as in "ping_host:", counts as absent and keeps its default
        // without a warning. Keys that have no row in the table are not looked up at all, so a
        // misspelt one goes unreported.
        if (!v || v.IsNull()) continue;
        std::string text = v.IsScalar() ? v.as<std::string>() : std::string();
        if (std::string why = CheckSetting(f.key, text); !why.empty()) {
          // The value itself may be a secret: name the key only.
          ZLOG_WARN(logger, "settings file {}: {} refused, it {}; the default stays", path, f.key, why);
          continue;
        }
        s.*f.member = std::move(text);
      }
    }
  } catch (const YAML::Exception& e) {
    // The parser's message may quote file content, which can hold secrets.
    return Errf("settings file {}: invalid YAML at line {}", path, e.mark.line + 1);
  }
  Current() = std::move(s);
  ZLOG_DEBUG(logger, "settings loaded from {}", path);
  return {};
}

}  // namespace zorvane
