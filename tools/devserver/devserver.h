#pragma once
// zorvane-devserver: a local management server to try the agent without a platform. It
// serves agent sessions from a configuration folder, the platform's identity and event
// paths over HTTP, and the operator's control socket, and prints one line per event.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "devserver/control.h"
#include "devserver/folder.h"
#include "devserver/http.h"
#include "devserver/server.h"

namespace zorvane::devserver {

struct Options {
  std::string listen = "127.0.0.1:22345";  // agent sessions
  std::string http = "127.0.0.1:22346";    // platform paths
  std::string folder = "examples";
  std::string control;  // empty: DefaultControlPath(), in a folder that Start makes owner-only
  std::string supplier = "100000";  // supplier id of identity answers to requests naming none
};

// "host:port" (IPv4 or a name; port 0 allowed) split in two.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

// The readable lines of the two reports the operator watches.
std::string RegisterLine(const Request& r);
std::string StateLine(const Request& r);

class DevServer {
 public:
  DevServer(Options opts, TokenFunc token, std::function<void(const std::string&)> print);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds every endpoint and starts watching the folder; fails on the first that cannot.
  Result<> Start();
  MgmtServer& server() { return server_; }
  int HTTPPort() const { return http_.Port(); }
  const std::string& ControlPath() const { return opts_.control; }

 private:
  void OnFolder(const Result<FolderConfig>& fc);

  Options opts_;
  bool default_control_ = false;
  std::function<void(const std::string&)> print_;
  MgmtServer server_;
  PlatformHTTP http_;
  std::optional<ControlServer> control_;
  std::unique_ptr<FolderWatcher> watcher_;
};

}  // namespace zorvane::devserver
