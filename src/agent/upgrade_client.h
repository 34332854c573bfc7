#pragma once
// The agent's side of the upgrade endpoint: posts the desired version and its download
// address to the supervisor.
#include <string>

#include "agent/agent.h"

namespace zorvane::agent {

class OverseerHttpClient : public UpgradeClient {
 public:
  // addressType "unix": address is the endpoint's socket; otherwise it is host and port.
  OverseerHttpClient(std::string addressType, std::string address, std::string apiPath)
      : addressType_(std::move(addressType)), address_(std::move(address)), apiPath_(std::move(apiPath)) {}

  // Any answer up to and including 400 is success; above, "response code greather than 400:
  // <body>".
  Result<> SetDesiredVersion(const std::string& uri, const std::string& version) override;
  // Tells the supervisor, when this agent runs as its slave.
  void SessionUp() override;

 private:
  std::string addressType_;
  std::string address_;
  std::string apiPath_;
};

}  // namespace zorvane::agent
