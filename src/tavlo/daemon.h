#pragma once
// The session daemon: keeps one yamux session to a management server (dialing again after a
// growing random delay when it breaks), hands every stream the server opens to a router, and
// serves local connections on a listener with another router.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "tavlo/logger/logger.h"
#include "tavlo/mux/mux.h"
#include "tavlo/rand/rand.h"
#include "common/gate.h"
#include "common/tasks.h"
#include "tavlo/yamux/yamux.h"

namespace zorvane::tavlo {

// Reconnect delays are drawn from [0, limit); limit grows by STEP up to MAX and is never
// reset (seconds).
inline constexpr int SESSION_CLIENT_RETRY_MIN = 5;
inline constexpr int SESSION_CLIENT_RETRY_STEP = 5;
inline constexpr int SESSION_CLIENT_RETRY_MAX = 120;

// A local client has this long to send its method indicator.
inline constexpr std::chrono::seconds kLocalIndicatorTimeout{10};

class DaemonCallback {
 public:
  virtual ~DaemonCallback() = default;
  virtual Result<> OnStart() = 0;
  virtual Result<> OnRun() = 0;
  virtual Result<> OnStop() = 0;
};

// Start/stop state machine: Start runs OnStart and then OnRun in a task of its own; Stop
// runs OnStop and joins that task once OnRun has returned. Both are idempotent.
class DaemonState {
 public:
  DaemonState(DaemonCallback* daemon, std::shared_ptr<logger::Logger> log)
      : logger_(std::move(log)), daemon_(daemon) {}
  ~DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;
  Result<> Start();
  Result<> Stop();
  Result<> Wait();
  bool Running();

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable stopped_;  // state_ went to 0
  int state_ = 0;
  std::shared_ptr<logger::Logger> logger_;
  DaemonCallback* daemon_;
  std::thread run_;
};

class SessionDaemonCallback {
 public:
  virtual ~SessionDaemonCallback() = default;
  virtual void OnConnect() = 0;
  virtual void OnDisconnect() = 0;
  virtual void OnStart() = 0;
  virtual void OnStop() = 0;
};

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // Blocks until a connection arrives; fails once Close was called.
  virtual Result<mux::Conn> Accept() = 0;
  virtual std::string Addr() const = 0;
  virtual Result<> Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::shared_ptr<Acceptor>> Listen() = 0;
};

// A Unix stream socket for local tools: an existing file at the path is removed first, the
// socket is owner-only, and only root or this process's user may connect (SO_PEERCRED);
// other peers are closed at once.
class UnixListener : public Listener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {}
  Result<std::shared_ptr<Acceptor>> Listen() override;

 private:
  std::string path_;
};

class ListenerSessionDaemon : public DaemonCallback {
 public:
  ListenerSessionDaemon(std::string tag, std::shared_ptr<Listener> listener,
                        std::shared_ptr<mux::Handler> handler, std::shared_ptr<mux::Dialer> dialer,
                        std::shared_ptr<mux::Handler> sHandler);
  ~ListenerSessionDaemon() override;

  Result<> Start() { return state_.Start(); }
  Result<> Stop() { return state_.Stop(); }
  Result<> Wait() { return state_.Wait(); }
  bool Running() { return state_.Running(); }
  std::shared_ptr<Acceptor> GetAcceptor();
  std::shared_ptr<yamux::Session> Session();
  void SetCallback(std::shared_ptr<SessionDaemonCallback> cb, bool async);

  Result<> OnStart() override;
  Result<> OnRun() override;
  Result<> OnStop() override;

  // Test seams: the random source of the reconnect delays and the clock of the back-off
  // sleep (null: the steady clock).
  std::function<std::unique_ptr<rand::Rand>()> new_rand = rand::NewRand;
  Clock* clock = nullptr;
  yamux::Config session_config = yamux::AgentClientConfig();

 private:
  void ConnectLoop(std::stop_token stop);
  void OneSession(std::stop_token stop);
  void Deliver(void (SessionDaemonCallback::*event)());
  void BackOff(std::chrono::nanoseconds d, std::stop_token stop);
  void CloseSession();
  std::stop_token StopToken();
  void RequestStop();
  // Local connections whose handler still runs; all are closed when the daemon stops, so
  // that no idle client keeps it from ending.
  uint64_t TrackLocal(const mux::Conn& c);
  void UntrackLocal(uint64_t id);
  void CloseLocal();

  DaemonState state_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<mux::Handler> handler_;
  std::shared_ptr<mux::Dialer> dialer_;
  std::shared_ptr<mux::Handler> sHandler_;
  std::shared_ptr<logger::Logger> logger_;

  std::mutex mu_;  // guards stop_, acceptor_, session_, callback_, async_, local_
  std::stop_source stop_;  // a fresh one for every run
  std::shared_ptr<Acceptor> acceptor_;
  std::map<uint64_t, mux::Conn> local_;
  uint64_t next_local_ = 0;
  std::shared_ptr<yamux::Session> session_;
  std::shared_ptr<SessionDaemonCallback> callback_;
  bool async_ = false;

  TaskGroup tasks_;  // streams, local connections, asynchronous callbacks; joined by each run
};

// ---- the library's agent object ----

class AgentCallback {
 public:
  virtual ~AgentCallback() = default;
  virtual void OnConnect(const std::string& name) = 0;
  virtual void OnDisconnect(const std::string& name) = 0;
  virtual void OnStart(const std::string& name) = 0;
  virtual void OnStop(const std::string& name) = 0;
};

// The two routers, category 0 then 1; a router left null is made. Two by type, so that no
// caller can hand over a list of another length.
using AgentRouters = std::array<std::shared_ptr<mux::uint32MuxHandler>, 2>;

// The session library's client: a session daemon dialing with the identity of name, with
// its two routers. Server dialers that outlive it fail with "session not ready".
class Agent {
 public:
  Agent(const std::string& logtag, std::string name, std::shared_ptr<Listener> listener,
        std::shared_ptr<mux::Dialer> dialer, AgentRouters handlers,
        std::map<std::string, std::string> metadata);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Result<> Start() { return daemon_->Start(); }
  Result<> Stop() { return daemon_->Stop(); }
  Result<> Wait() { return daemon_->Wait(); }
  bool Running() { return daemon_->Running(); }
  std::shared_ptr<tavlo::Acceptor> Acceptor() { return daemon_->GetAcceptor(); }
  std::shared_ptr<yamux::Session> Session() { return daemon_->Session(); }
  // Outgoing streams on the current session, each starting with the indicator.
  std::shared_ptr<mux::Dialer> NewServerDialer(uint32_t indicator);
  // Category 0: streams the server opens; 1: local connections. Others: "invalid Category".
  Result<> RegisterHandler(uint16_t category, uint32_t indicator, std::shared_ptr<mux::Handler> handler);
  // A null callback clears it; async runs every event in its own task.
  void SetCallback(std::shared_ptr<AgentCallback> cb, bool async);

 private:
  std::string name_;
  AgentRouters handlers_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<ListenerSessionDaemon> daemon_;
  const std::shared_ptr<CallGate> dial_gate_ = std::make_shared<CallGate>();
};

// dialer yields raw connections to a server; the identity of name and the metadata are
// written on each before the session starts. Server dialers that outlive the agent fail
// with "session not ready".
std::unique_ptr<Agent> NewAgent(const std::string& logtag, const std::string& name,
                                std::shared_ptr<Listener> listener,
                                std::shared_ptr<mux::Dialer> dialer, AgentRouters handlers = {},
                                std::map<std::string, std::string> metadata = {});

}  // namespace zorvane::tavlo
