#pragma once
// The local admin HTTP API and its web page, for a technician next to the box: identity,
// time, load, network cards, routes and disks, a ping through a chosen card, the agent's
// log tail, a check of the embedded tools, the version, and the debug bridge switch.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/httpserver.h"

namespace zorvane::localapi {

inline constexpr int kPort = 3456;
inline constexpr int kPingCount = 3;
inline constexpr size_t kLogTail = 1048576;
inline constexpr size_t kAccessCodeLength = 16;
// Bounds that keep a client on the network from exhausting the agent.
inline constexpr size_t kMaxBody = 64 << 10;
inline constexpr size_t kMaxConns = 16;
inline constexpr std::chrono::seconds kCommandTimeout{15};
inline constexpr size_t kMaxCommandOutput = 1 << 20;

struct Identity {
  std::string box_id;
  std::string supplier_id;
  std::string supplier_device_id;
};
// Reads the identity file's three fields, also when its check value does not match.
using IdentityReader = std::function<Result<Identity>(const std::string& path)>;

class LocalHttpServer {
 public:
  std::string Workspace;
  std::string Listen;  // empty: the deployment setting
  IdentityReader ReadIdentity;
  // Where `ping`, `ip` and `df` are looked up; empty: this process's PATH.
  std::string SearchPath;

  // Serves until stop is requested; the error when it cannot listen.
  Result<> Start(std::stop_token stop) const;
  // The request handling, without a socket (Start serves it).
  HttpServerResponse Serve(const HttpServerRequest& req) const;
};

// The access code of the debug bridge switch for a day ("241014" for 14 October 2024).
std::string AccessCode(const std::string& secret, const std::string& yymmdd);

}  // namespace zorvane::localapi
