#pragma once
// Deployment values. Defaults are fixed at build time; an optional "settings.yaml" in the
// workspace overrides them when it is owned by this user (or root) and not writable by
// group or others. A value of the wrong shape is refused and its default kept. Secret
// fields are never logged.
#include <string>

#include "common/error.h"

namespace zorvane {

inline constexpr int kDefaultServerPort = 22345;

struct Settings {
  std::string platform_api_server;  // platform HTTP API address
  std::string builtin_server;       // address of the built-in management server
  std::string builtin_server_list;  // "<host name>:22345"
  std::string legacy_server_list;   // "<address>:22345", read as an empty server list
  // Secret: 13 printable characters, the session identity salt and the secret of the
  // platform identity request token.
  std::string identity_salt;
  std::string boxids_salt;     // secret: 8 characters, salt of the identity file's hash
  std::string token_alphabet;  // 27 distinct lowercase consonants and digits
  std::string admin_secret;    // secret: 8 characters
  std::string ping_host;       // default ping host
  // Address of the local admin API: "0.0.0.0:3456" serves the box's network; an operator may
  // bind it to loopback or one interface.
  std::string local_api_listen;
  // DNS servers ("ip", "ip:port" or "[ip6]:port", comma-separated) for a box whose
  // /etc/resolv.conf names none and whose properties net.dns1..4 are unset; empty: none.
  std::string fallback_dns;
  // Label keys under the platform's label domain that carry a device's class and supplier.
  std::string class_label_key;
  std::string supplier_label_key;
  // Ed25519 public key (PEM) that new program files must be signed with; empty: unsigned
  // files are installed.
  std::string upgrade_public_key;
};

// Build-time defaults.
Settings DefaultSettings();
// Current settings. Written only by LoadSettings during start-up, before readers run.
const Settings& GetSettings();
// Reads "<workspace>/settings.yaml" over the defaults. A missing file is no error; a file
// with unsafe ownership or mode is ignored with a warning; a file that cannot be parsed
// leaves the defaults in place and returns the error.
Result<> LoadSettings(const std::string& workspace);
// The reason value does not have the shape of setting key, or empty when it does.
std::string CheckSetting(const std::string& key, const std::string& value);

}  // namespace zorvane
