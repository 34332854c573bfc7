#pragma once
// The process manager's daemon: its files in the workspace, how a command starts it (a
// detached copy of the program holding the locked pid file) and reaches it (its socket), and
// the daemon's own run.
#include <chrono>
#include <stop_token>
#include <string>

#include "common/daemon.h"
#include "common/error.h"

namespace zorvane::pm {

class RpcClient;  // pm/rpc.h

struct Paths {
  std::string workspace;  // as given; the daemon hands it to its services
  std::string dir, table, pid, log, socket, lock;
};

// The files under "<workspace>/.pmgo" (".pmgo" of the working directory without a workspace).
Paths PmPaths(const std::string& workspace);
// The daemon's pid and log files and start-up settings, for the common daemon helpers.
DaemonContext Context(const Paths& p);

// A connection to the daemon, which is started first when it does not run. Its waits end
// at once on stop.
Result<RpcClient> Client(const Paths& p, std::stop_token stop = {});

// Waits up to limit for a daemon that was told to stop to end (its pid file no longer
// locked); false when it still runs or stop was requested.
bool WaitForDaemonEnd(const Paths& p, std::chrono::milliseconds limit, std::stop_token stop = {});

// The daemon: serves the socket until a stop signal. Runs in the started copy, which finds
// the locked pid file as its standard input.
Result<> RunDaemon(const Paths& p);

}  // namespace zorvane::pm
