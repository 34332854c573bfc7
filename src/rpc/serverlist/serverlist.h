#pragma once
// Client of the server's server-list service "serverlist".
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "rpc/call.h"

namespace zorvane::rpc::serverlist {

extern const uint32_t INDICATOR;  // HashIndicator("serverlist")

struct ListRes {
  ServerRes Res;
  std::vector<config::Server> ServerList;
  static constexpr auto Fields() {
    return std::make_tuple(Field("ServerRes", "", &ListRes::Res, kEmbedded),
                           Field("ServerList", "serverList", &ListRes::ServerList));
  }
};
struct SetServerReq {
  config::Server Server;
  static constexpr auto Fields() { return std::make_tuple(Field("Server", "server", &SetServerReq::Server)); }
};
struct DeleteReq {
  int64_t ID = 0;
  static constexpr auto Fields() { return std::make_tuple(Field("ID", "id", &DeleteReq::ID)); }
};
using PingRes = ServerRes;

class Invoker {
 public:
  // Every call fails when the server makes no progress for call_timeout.
  explicit Invoker(std::shared_ptr<tavlo::mux::Dialer> dialer, std::chrono::milliseconds call_timeout = kCallTimeout)
      : dialer_(WithCallTimeout(std::move(dialer), call_timeout)) {}

  Result<std::vector<config::Server>> List();
  Result<> Set(const config::Server& s);
  Result<> Delete(int64_t id);
  Result<> Ping();

 private:
  std::shared_ptr<tavlo::mux::Dialer> dialer_;
};

}  // namespace zorvane::rpc::serverlist
