#pragma once
// The fetcher of the supervisor: a local endpoint where the agent posts the version it should
// run and where to get it, and the download of that file when it differs from ours.
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/httpserver.h"
#include "overseer/overseer.h"

namespace zorvane::overseer {

// The endpoint's answers.
inline constexpr const char* kSetSuccessText = "set success,wait for upgrade";
inline constexpr const char* kNeedBothText = "download url or version are needed!";

class HTTP : public Fetcher {
 public:
  std::string AddressType;  // only "unix" is served; default "tcp"
  std::string Address;      // socket path; default ":20111"
  std::string Api;          // default "/upgrade"
  std::string Version;      // of the running program
  std::chrono::nanoseconds Interval{0};  // wait before each check after the first; default 60 s
  std::shared_ptr<Clock> clock;          // that wait's clock; null: the steady clock

  ~HTTP() override;

  // Opens the endpoint. The download address it accepts names a file that the master runs
  // as root, so it listens only on an owner-only unix socket: any other AddressType fails.
  Result<> Init() override;
  void Destroy() override;
  Result<CheckFetchResp> CheckFetch(const CheckFetchReq& req) override;
  Result<std::unique_ptr<Reader>> Fetch() override;

 private:
  struct Desired {
    std::string version;
    std::string url;
  };
  Desired Stored();
  void ApplyDefaults();
  // Waits the interval unless this is the first check or no_delay; false when destroyed or
  // cancelled.
  bool Pause(bool no_delay, const std::stop_token& cancel);
  HttpServerResponse Serve(const HttpServerRequest& req);
  // GET url: the body as a stream when the answer is 200, else the answer's error.
  Result<std::unique_ptr<Reader>> Get(const std::string& url);
  Result<std::string> GetSignature(const std::string& url);

  std::mutex mu_;  // guards delay_, desireVersion_, downloadUrl_, server_
  bool delay_ = false;
  std::string desireVersion_;
  std::string downloadUrl_;
  std::unique_ptr<HttpServer> server_;
  std::stop_source stop_;  // Destroy
};

}  // namespace zorvane::overseer
