#pragma once
// A session's settings, the presets of the roles this system plays, and their check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace zorvane::tavlo::yamux {

using std::chrono::milliseconds;

struct Config {
  // Streams opened by the peer that may wait for AcceptStream; more are reset.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  milliseconds KeepAliveInterval{30000};
  // Longest a frame write to the connection may take, and how long a ping may go
  // unanswered; beyond it the session is closed.
  milliseconds ConnectionWriteTimeout{10000};
  // Receive window of each stream (at least the protocol's initial 262144).
  uint32_t MaxStreamWindowSize = 262144;
  // An opened stream not acknowledged within this time closes the session (0: no limit).
  milliseconds StreamOpenTimeout{75000};
  // A stream closed here but not by the peer within this time is reset (0: no limit).
  milliseconds StreamCloseTimeout{300000};
  // The multiplexer's own log lines; unset discards them.
  std::function<void(std::string_view)> Log;
};

// The protocol library's defaults (used by the remote terminal's server role).
Config DefaultConfig();
// The agent's session to a management server (client role).
Config AgentClientConfig();
// The session library's server role.
Config AgentServerConfig();
Result<> VerifyConfig(const Config& c);

}  // namespace zorvane::tavlo::yamux
