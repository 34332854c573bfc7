#pragma once
// The agent-control service "agent" on the local socket: local tools tag the device and
// uninstall every configuration through the running agent.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fields.h"
#include "rpc/call.h"
#include "rpc/deviceconfig/deviceconfig.h"

namespace zorvane::agent::control {


extern const uint32_t AGENT_INDICATOR;  // HashIndicator("agent")
inline constexpr const char* kMethodTagMe = "TAG_ME";
inline constexpr const char* kMethodUninstall = "UNINSTALL";

struct tagMeReq {
  StringMap Tags;
  static constexpr auto Fields() { return std::make_tuple(Field("Tags", "tags", &tagMeReq::Tags)); }
};
struct tagMeRes {
  std::string Err;
  static constexpr auto Fields() { return std::make_tuple(Field("Err", "err", &tagMeRes::Err)); }
};
struct uninstallReq {
  bool KillMe = false;
  static constexpr auto Fields() { return std::make_tuple(Field("KillMe", "killMe", &uninstallReq::KillMe)); }
};
struct uninstallRes {
  std::string Err;
  static constexpr auto Fields() { return std::make_tuple(Field("Err", "err", &uninstallRes::Err)); }
};

// What the agent core offers to its control service.
class AgentControl {
 public:
  virtual ~AgentControl() = default;
  virtual std::string BoxID() const = 0;
  // The configuration service's client; null until the agent has started its session.
  virtual std::shared_ptr<rpc::deviceconfig::Invoker> ConfigInvoker() = 0;
  // Uninstalls every configuration.
  virtual Result<> Uninstall() = 0;
  // True when the agent runs under the upgrade supervisor (it then has an upgrade client).
  virtual bool UnderSupervisor() const = 0;
};

class agentHandler : public tavlo::mux::Handler {
 public:
  explicit agentHandler(std::shared_ptr<AgentControl> agent) : agent_(std::move(agent)) {}
  // Reads the method, then serves it; any other method closes the connection unanswered.
  Result<> Handle(tavlo::mux::Conn conn) override;

  // The process that "kill me" ends, and how (tests replace it).
  std::chrono::milliseconds kill_delay{2000};
  std::function<void(pid_t)> terminate = [](pid_t pid) { ::kill(pid, SIGTERM); };

 private:
  Result<> TagMe(tavlo::rw::Stream& s);
  Result<> Uninstall(tavlo::rw::Stream& s);
  void KillLater(pid_t target);
  std::shared_ptr<AgentControl> agent_;
  // Pending "kill me" timers: the handler's end stops and joins them, so none runs past the
  // terminate function it copied. Not reaped: each one ends the process.
  std::mutex kill_mu_;
  std::vector<std::jthread> kill_timers_;
};

// Client side, used by local tools: each call opens its own connection.
class agentInvoker {
 public:
  explicit agentInvoker(std::shared_ptr<tavlo::mux::Dialer> dialer) : dialer_(std::move(dialer)) {}
  Result<> TagMe(const StringMap& tags);
  Result<> Uninstall(bool killMe);

 private:
  std::shared_ptr<tavlo::mux::Dialer> dialer_;
};

// A dialer of the agent's local socket that opens the "agent" service.
std::shared_ptr<tavlo::mux::Dialer> NewAgentDialer(const std::string& socket_path);

// The `tagme` built-in function: the "tag-me" tool with its arguments; the agent's socket is
// in workspace unless the arguments name another.
Result<> RunTagMe(const std::vector<std::string>& args, const std::string& workspace);
// The `uninstall` command.
Result<> RunUninstall(const std::string& workspace, bool killMe);

}  // namespace zorvane::agent::control
