#pragma once
// Deployment values. Defaults are fixed at build time; an optional "settings.yaml" in the
// workspace overrides them when it is owned by this user (or root) and not writable by
// group or others. Secret fields are never logged.
#include <string>

#include "common/error.h"

namespace zorvane {

struct Settings {
  std::string platform_api_server;  // platform HTTP API address
  std::string builtin_servers;      // built-in management servers, "id:host:port,..."
  std::string server_host;          // management server host name
  std::string legacy_server_list;   // legacy server list text
  std::string identity_salt;        // secret
  std::string token_secret;         // secret
  std::string token_alphabet;
  std::string admin_secret;  // secret
  std::string ping_host;     // default ping host
  // Label keys under the platform's label domain that carry a device's class and supplier.
  std::string class_label_key;
  std::string supplier_label_key;
};

// Build-time defaults.
Settings DefaultSettings();
// Current settings. Written only by LoadSettings during start-up, before readers run.
const Settings& GetSettings();
// Reads "<workspace>/settings.yaml" over the defaults. A missing file is no error; a file
// with unsafe ownership or mode is ignored with a warning; a file that cannot be parsed
// leaves the defaults in place and returns the error.
Result<> LoadSettings(const std::string& workspace);

}  // namespace zorvane
