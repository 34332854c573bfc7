#include "rpc/serverlist/serverlist.h"

#include "rpc/call_codec.h"

namespace zorvane::rpc::serverlist {

const uint32_t INDICATOR = tavlo::mux::HashIndicator("serverlist");

Result<std::vector<config::Server>> Invoker::List() {
  auto r = Call<ListRes>(*dialer_, "List");
  ZTRY(r);
  return std::move(r->ServerList);
}

Result<> Invoker::Set(const config::Server& s) {
  return CallNoResult(*dialer_, "Set", SetServerReq{s});
}

Result<> Invoker::Delete(int64_t id) {
  return CallNoResult(*dialer_, "Delete", DeleteReq{id});
}

Result<> Invoker::Ping() {
  return CallNoResult<PingRes>(*dialer_, "Ping");
}

}  // namespace zorvane::rpc::serverlist
