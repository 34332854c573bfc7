#pragma once
// What the local API's files share: the answers of its routes.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpserver.h"
#include "localapi/localapi.h"

namespace zorvane::localapi::detail {

// One embedded web file by its name under /admin/ ("index.html"); null when there is none.
struct WebFile {
  std::string_view name;
  std::string_view type;
  std::string_view data;
};
const WebFile* FindWebFile(std::string_view name);

// The DeviceInfo document.
std::string DeviceInfoJson(const LocalHttpServer& s, std::stop_token stop);
HttpServerResponse Ping(const LocalHttpServer& s, const HttpServerRequest& req);
HttpServerResponse LogTail(const std::string& workspace);
HttpServerResponse VerifyComponent(const std::string& workspace, std::stop_token stop);
HttpServerResponse StartAdbd(const HttpServerRequest& req);

// Runs a command of the box (looked up on the server's search path) under the API's time
// and output limits.
struct CommandResult {
  std::string failure;  // empty when it ran and succeeded; else why not ("exit status 2")
  std::string out;
  std::string err;  // standard error
};
CommandResult RunCommand(const LocalHttpServer& s, std::vector<std::string> argv, std::stop_token stop);

}  // namespace zorvane::localapi::detail
