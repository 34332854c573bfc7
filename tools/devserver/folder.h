#pragma once
// The device configuration that zorvane-devserver serves, read from a folder: every "*.sh"
// file is one configuration of the bundle (named after the file), and an optional
// "device.yaml" adds the device's extras, executable extensions and desired version. A
// watcher rebuilds it when a file in the folder changes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace zorvane::devserver {

struct FolderConfig {
  config::DeviceConfig device;
  // Scripts left out of the bundle, each with the reason ("x.sh: missing head lines").
  std::vector<std::string> skipped;
};

// Fails only when the folder cannot be listed or "device.yaml" is unusable; a script
// without a valid header is skipped.
Result<FolderConfig> LoadFolder(const std::string& dir);

// Changes whenever a file under dir is added, removed, resized or modified.
std::string FolderSignature(const std::string& dir);

// Calls on_change with a fresh load after every change of the folder, from a thread of its
// own that looks every `period`. `known` is the signature of what the caller already
// loaded; without it the first look loads.
class FolderWatcher {
 public:
  FolderWatcher(std::string dir, std::function<void(const Result<FolderConfig>&)> on_change,
                std::optional<std::string> known = std::nullopt,
                std::chrono::milliseconds period = std::chrono::seconds(1));
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

 private:
  void Run();
  std::string dir_;
  std::function<void(const Result<FolderConfig>&)> on_change_;
  std::optional<std::string> known_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorvane::devserver
