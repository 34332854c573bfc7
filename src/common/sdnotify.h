#pragma once
// The service manager's notification socket: "READY=1" once the service is up and
// "WATCHDOG=1" while it is alive, one datagram each (no library needed).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvane {

struct ServiceNotifier {
  std::string socket;  // NOTIFY_SOCKET: a path, or "@name" in the abstract namespace
  // How often the watchdog wants to hear from us (half its WATCHDOG_USEC); none when the
  // service has no watchdog or it watches another process.
  std::optional<std::chrono::microseconds> watchdog_every;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from the
  // environment, so that no child (a script, a service) speaks for this process.
  // also_pid: a process whose watchdog this one may serve (the supervisor that started it).
  static ServiceNotifier FromEnv(pid_t also_pid = 0);
  bool enabled() const { return !socket.empty(); }
  // Sends state ("READY=1"); nothing when not enabled.
  Result<> Notify(std::string_view state) const;
};

}  // namespace zorvane
