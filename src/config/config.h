#pragma once
// Configuration records: what the management platform wants a device to run
// (DeviceConfig and its bundle of Config scripts) and what a run produced (ConfigResult).
// Each record lists its fields once in Fields(); codec.h derives the JSON and YAML forms
// and the session codec the MessagePack form from that list.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/timeutil.h"
#include "common/fields.h"

namespace zorvane::config {

// A run takes at most this long unless the script header sets "timeout".
inline constexpr int64_t kDefaultTimeout = 5 * kMinute;
// Periodic runs never come closer together than this.
inline constexpr int64_t kMinInterval = 5 * kSecond;

// Run-at directives: "@boot", "@extras.<key>" or a duration; anything else is kept and
// ignored.
struct RunAt : std::vector<std::string> {
  using std::vector<std::string>::vector;

  bool OnBoot() const;
  std::vector<std::string> OnExtrasChanged() const;
  // First entry that parses as a duration, raised to at least kMinInterval.
  std::optional<int64_t> Interval() const;
};

// The header of a script: "key: value" comment lines above the fence line
// "# ----------------". Empty when the script has no fence.
std::map<std::string, std::string> kvFromHeaders(std::string_view script);

struct Config {
  std::string Name;
  std::string Version;
  config::RunAt RunAt;
  std::optional<int64_t> Timeout;  // nanoseconds
  StringMap Extras;
  std::string Scripts;  // the whole script, header included

  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &Config::Name),
                           Field("Version", "version", &Config::Version),
                           Field("RunAt", "runAt", &Config::RunAt),
                           Field("Timeout", "timeout", &Config::Timeout, kOmitEmpty | kDuration),
                           Field("Extras", "extras", &Config::Extras, kOmitEmpty),
                           Field("Scripts", "scripts", &Config::Scripts));
  }

  std::string Fullname() const { return Name + "_" + Version; }
  int64_t GetTimeout() const { return Timeout.value_or(kDefaultTimeout); }
  Config DeepCopy() const { return *this; }
  bool Equal(const Config& o) const { return *this == o; }
  bool operator==(const Config&) const = default;

  // Whether the header's "apis" list names the entry point; read from Scripts each time.
  bool SupportsUninstall() const;
  bool SupportRunIF() const;

  // Fill RunAt, Timeout and Scripts from a script file / text; Name and Version stay.
  Result<void> FromScriptFile(const std::string& file);
  Result<void> FromByte(std::string_view content);
};

struct NodeLevelConfig {
  StringMap Overrides;  // per-node extras; they win over the config's own
  Config InlineConfig;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Overrides", "overrides", &NodeLevelConfig::Overrides),
                           Field("InlineConfig", "InlineConfig", &NodeLevelConfig::InlineConfig));
  }

  const std::string& Name() const { return InlineConfig.Name; }
  const std::string& Version() const { return InlineConfig.Version; }
  const config::RunAt& RunAt() const { return InlineConfig.RunAt; }
  const std::optional<int64_t>& Timeout() const { return InlineConfig.Timeout; }
  const std::string& Scripts() const { return InlineConfig.Scripts; }

  // The config's extras with the overrides written over them.
  StringMap MergeExtras() const;
  // A copy whose config extras are: own extras, then overrides, then extras (later wins).
  NodeLevelConfig Clone(const StringMap& extras = {}) const;
  bool Equal(const NodeLevelConfig& o) const { return *this == o; }
  bool operator==(const NodeLevelConfig&) const = default;
};

struct ConfigBundle : std::vector<NodeLevelConfig> {
  using std::vector<NodeLevelConfig>::vector;
  // Same entries in the same order.
  bool Equals(const ConfigBundle& o) const;
};

struct DeviceVersion {
  std::string Version;
  std::string URI;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Version", "version", &DeviceVersion::Version),
                           Field("URI", "uri", &DeviceVersion::URI));
  }
  bool operator==(const DeviceVersion&) const = default;
};

struct ExecutableExtension {
  std::string Name;  // file name
  zorvane::Bytes Bytes;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &ExecutableExtension::Name),
                           Field("Bytes", "bytes", &ExecutableExtension::Bytes));
  }
  bool operator==(const ExecutableExtension&) const = default;
};

struct DeviceExtensions {
  std::vector<ExecutableExtension> ExecutableExtensions;

  static constexpr auto Fields() {
    return std::make_tuple(Field("ExecutableExtensions", "executableExtensions",
                                 &DeviceExtensions::ExecutableExtensions, kOmitEmpty));
  }
  bool operator==(const DeviceExtensions&) const = default;
};

struct Tag {
  std::string Key;
  std::string Value;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Key", "Key", &Tag::Key), Field("Value", "Value", &Tag::Value));
  }
  std::string String() const { return Key + "=" + Value; }
  bool operator==(const Tag&) const = default;
};

struct Server {
  int64_t ID = 0;
  std::string IP;  // address or host name
  int64_t Port = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Field("ID", "ID", &Server::ID), Field("IP", "IP", &Server::IP),
                           Field("Port", "Port", &Server::Port));
  }
  std::string String() const;
  bool operator==(const Server&) const = default;
};

struct DeviceConfig {
  std::string ID;
  DeviceVersion DesiredVersion;
  std::string Class;
  std::string Vendor;
  StringMap Extras;
  config::ConfigBundle ConfigBundle;
  DeviceExtensions Extensions;
  std::vector<Tag> Tags;
  int8_t Online = 0;
  int64_t ServerID = 0;
  StringMap Metadata;

  static constexpr auto Fields() {
    return std::make_tuple(Field("ID", "id", &DeviceConfig::ID),
                           Field("DesiredVersion", "desiredVersion", &DeviceConfig::DesiredVersion),
                           Field("Class", "class", &DeviceConfig::Class),
                           Field("Vendor", "vendor", &DeviceConfig::Vendor),
                           Field("Extras", "extras", &DeviceConfig::Extras),
                           Field("ConfigBundle", "configBundle", &DeviceConfig::ConfigBundle),
                           Field("Extensions", "extensions", &DeviceConfig::Extensions),
                           Field("Tags", "tags", &DeviceConfig::Tags),
                           Field("Online", "online", &DeviceConfig::Online),
                           Field("ServerID", "serverID", &DeviceConfig::ServerID),
                           Field("Metadata", "metadata", &DeviceConfig::Metadata));
  }

  // Device extras fill the keys that a bundle entry's config does not set itself.
  void MergeExtras();
  bool operator==(const DeviceConfig&) const = default;
};

struct ConfigResult {
  std::string Name;
  zorvane::Time Time;  // when the run started
  std::string Version;
  std::string Type;  // "changed", "failed", "skipped", "nothing", "success", "timeout" or ""
  std::string Reason;
  bool Expired = false;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &ConfigResult::Name),
                           Field("Time", "time", &ConfigResult::Time),
                           Field("Version", "version", &ConfigResult::Version),
                           Field("Type", "type", &ConfigResult::Type),
                           Field("Reason", "reason", &ConfigResult::Reason),
                           Field("Expired", "expired", &ConfigResult::Expired, kOmitEmpty));
  }
  bool operator==(const ConfigResult&) const = default;
};

}  // namespace zorvane::config
