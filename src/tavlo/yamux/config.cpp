/*
 * Supplies the session settings for each role and checks them. The server preset starts from the
 * client one, so changing a value it does not override affects both.
 */
#include "tavlo/yamux/config.h"

#include "tavlo/yamux/frame.h"

namespace zorvane::tavlo::yamux {

Config DefaultConfig() { return Config{}; }

Config AgentClientConfig() {
  Config c;
  c.AcceptBacklog = 16;
  c.KeepAliveInterval = milliseconds(30000);
  c.ConnectionWriteTimeout = milliseconds(5000);
  c.StreamOpenTimeout = milliseconds(15000);
  c.StreamCloseTimeout = milliseconds(300000);
  return c;
}

Config AgentServerConfig() {
  Config c = AgentClientConfig();
  c.StreamOpenTimeout = milliseconds(10000);
  c.StreamCloseTimeout = milliseconds(120000);
  return c;
}

Result<> VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return Err("backlog must be positive");
  // The interval is not checked when keep-alive is off.
  if (c.EnableKeepAlive && c.KeepAliveInterval <= milliseconds::zero()) {
    return Err("keep-alive interval must be positive");
  }
  // Exactly 262144, the default, passes.
  if (c.MaxStreamWindowSize < kInitialStreamWindow) {
    return Err("MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

}  // namespace zorvane::tavlo::yamux
