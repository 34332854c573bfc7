#include "rpc/state/state.h"

#include "rpc/call_codec.h"

namespace zorvane::rpc::state {

const uint32_t INDICATOR = tavlo::mux::HashIndicator("state");

Result<> Invoker::SetState(const std::string& name, const std::string& key, const std::string& value) {
  return CallNoResult(*dialer_, "SetState", setStateReq{name, key, value});
}

Result<> Invoker::DelState(const std::string& name, const std::string& key) {
  return CallNoResult(*dialer_, "DelState", delStateReq{name, key});
}

Result<> Invoker::Delete(const std::string& name) {
  return CallNoResult(*dialer_, "Delete", deleteReq{name});
}

Result<std::optional<config::ConfigResult>> Invoker::QueryState(const std::string& deviceID,
                                                                const std::string& cfg) {
  auto r = Call<queryStateRes>(*dialer_, "QueryState", queryStateReq{deviceID, cfg});
  ZTRY(r);
  return std::move(r->Result);
}

Result<ResultMap> Invoker::QueryStates(const std::string& deviceID) {
  auto r = Call<queryStatesRes>(*dialer_, "QueryStates", queryStatesReq{deviceID});
  ZTRY(r);
  return std::move(r->Results);
}

Result<ResultMap> Invoker::QueryStateOfAll(const std::string& cfg, const std::string& expr) {
  auto r = Call<queryStateOfAllRes>(*dialer_, "QueryStateOfAll", queryStateOfAllReq{cfg, expr});
  ZTRY(r);
  return std::move(r->Results);
}

}  // namespace zorvane::rpc::state
