#pragma once
// The platform's HTTP services that an agent calls, as zorvane-devserver plays them: the
// identity request (a stable box id per supplier device id, for a request whose token is
// right) and the event report of installation time points.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace zorvane::devserver {

// The expected "Authorization" value of an identity request.
using TokenFunc = std::function<std::string(const std::string& supplierID, const std::string& supplierBoxID)>;

// "box" and the first 12 hexadecimal digits of SHA-256 of the supplier device id.
std::string BoxIDFor(const std::string& supplierBoxID);

class PlatformHTTP {
 public:
  // default_supplier answers requests that name no supplier; print gets one line per request.
  PlatformHTTP(TokenFunc token, std::string default_supplier, std::function<void(const std::string&)> print);
  ~PlatformHTTP();
  PlatformHTTP(const PlatformHTTP&) = delete;
  PlatformHTTP& operator=(const PlatformHTTP&) = delete;

  // Binds host:port (0: any free port) and serves from a thread of its own.
  Result<> Listen(const std::string& host, int port);
  int Port() const { return port_; }

 private:
  TokenFunc token_;
  std::string default_supplier_;
  std::function<void(const std::string&)> print_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int port_ = 0;
};

}  // namespace zorvane::devserver
