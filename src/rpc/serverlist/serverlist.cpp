#include "rpc/serverlist/serverlist.h"

namespace zorvane::rpc::serverlist {

const uint32_t INDICATOR = tavlo::HashIndicator("serverlist");

Result<std::vector<config::Server>> Invoker::List() {
  auto r = Call<ListRes>(*dialer_, "List");
  if (!r) return tl::unexpected(r.error());
  return std::move(r->ServerList);
}

Result<> Invoker::Set(const config::Server& s) {
  auto r = Call<ServerRes>(*dialer_, "Set", SetServerReq{s});
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<> Invoker::Delete(int64_t id) {
  auto r = Call<ServerRes>(*dialer_, "Delete", DeleteReq{id});
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<> Invoker::Ping() {
  auto r = Call<PingRes>(*dialer_, "Ping");
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace zorvane::rpc::serverlist
