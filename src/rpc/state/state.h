#pragma once
// Client of the server's state service "state": where reconcile results are reported.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "rpc/call.h"

namespace zorvane::rpc::state {

extern const uint32_t INDICATOR;  // HashIndicator("state")

struct setStateReq {
  std::string Name, Key, Value;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &setStateReq::Name), Field("Key", "key", &setStateReq::Key),
                           Field("Value", "value", &setStateReq::Value));
  }
};
struct delStateReq {
  std::string Name, Key;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &delStateReq::Name), Field("Key", "key", &delStateReq::Key));
  }
};
struct deleteReq {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(Field("Name", "name", &deleteReq::Name)); }
};
struct queryStateReq {
  std::string DeviceID, Config;
  static constexpr auto Fields() {
    return std::make_tuple(Field("DeviceID", "deviceID", &queryStateReq::DeviceID),
                           Field("Config", "config", &queryStateReq::Config));
  }
};
struct queryStateRes {
  std::optional<config::ConfigResult> Result;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Result", "result", &queryStateRes::Result),
                           Field("Error", "error", &queryStateRes::Error));
  }
};
struct queryStatesReq {
  std::string DeviceID;
  static constexpr auto Fields() { return std::make_tuple(Field("DeviceID", "deviceID", &queryStatesReq::DeviceID)); }
};
using ResultMap = std::map<std::string, config::ConfigResult>;
struct queryStatesRes {
  ResultMap Results;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Results", "results", &queryStatesRes::Results),
                           Field("Error", "error", &queryStatesRes::Error));
  }
};
struct queryStateOfAllReq {
  std::string Config, Expr;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Config", "config", &queryStateOfAllReq::Config),
                           Field("Expr", "expr", &queryStateOfAllReq::Expr));
  }
};
using queryStateOfAllRes = queryStatesRes;

class Invoker {
 public:
  // Every call fails when the server makes no progress for call_timeout.
  explicit Invoker(std::shared_ptr<tavlo::mux::Dialer> dialer, std::chrono::milliseconds call_timeout = kCallTimeout)
      : dialer_(WithCallTimeout(std::move(dialer), call_timeout)) {}

  // value: the result as JSON text.
  Result<> SetState(const std::string& name, const std::string& key, const std::string& value);
  Result<> DelState(const std::string& name, const std::string& key);
  Result<> Delete(const std::string& name);
  Result<std::optional<config::ConfigResult>> QueryState(const std::string& deviceID,
                                                         const std::string& cfg);
  Result<ResultMap> QueryStates(const std::string& deviceID);
  Result<ResultMap> QueryStateOfAll(const std::string& cfg, const std::string& expr);

 private:
  std::shared_ptr<tavlo::mux::Dialer> dialer_;
};

}  // namespace zorvane::rpc::state
