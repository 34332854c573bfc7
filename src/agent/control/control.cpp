/*
 * Serves two requests on the agent's local socket, tagging the device and uninstalling its
 * configurations, and provides the client side that command-line tools use to send them. The
 * handler reads a method string and then one msgpack object, and answers with one object whose
 * error text is empty on success. It closes the connection after a single request, so the client
 * dials again for each call.
 */
#include "agent/control/control.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/device.h"
#include "common/fileutil.h"
#include "common/goargs.h"
#include "common/log.h"
#include "common/sleep.h"
#include "rpc/call_codec.h"
#include "tavlo/rw/object.h"

namespace zorvane::agent::control {

const uint32_t AGENT_INDICATOR = tavlo::mux::HashIndicator("agent");

namespace {

const logging::Module& Log() {
  static const logging::Module m("main");
  return m;
}

// Calls a method of the agent-control service: "remote err: %v" carries the agent's error.
template <class Res, class Req>
Result<> CallAgent(tavlo::mux::Dialer& d, const char* method, const Req& req) {
  auto conn = rpc::Begin(d, method, req);
  ZTRY(conn);
  Res res;
  auto r = tavlo::rw::ReadMsgpackObject(**conn, res);
  (void)(*conn)->Close();
  // Checked only after the close, so a failed read also releases the connection.
  ZTRY(r);
  // A failed exchange has already returned above; this is the agent's own refusal, carried in an
  // answer that arrived intact.
  if (!res.Err.empty()) return Errf("remote err: {}", res.Err);
  return {};
}

// Lets the tools report a missing socket with its path before they dial.
Result<> StatSocket(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysErr("stat", path, errno);
  return {};
}

}  // namespace

Result<> agentHandler::Handle(tavlo::mux::Conn conn) {
  Result<> r;
  auto method = tavlo::rw::ReadStringAlt(*conn);
  if (!method) {
    r = tl::unexpected(method.error());
  } else if (*method == kMethodTagMe) {
    r = TagMe(*conn);
  } else if (*method == kMethodUninstall) {
    r = Uninstall(*conn);
  }
  (void)conn->Close();
  return r;
}

Result<> agentHandler::TagMe(tavlo::rw::Stream& s) {
  tagMeReq req;
  ZTRY(tavlo::rw::ReadMsgpackObject(s, req));
  tagMeRes res;
  // Looked up per request and after the request is read, so a caller that comes before the session
  // is up still gets an answer.
  auto invoker = agent_->ConfigInvoker();
  if (!invoker) {
    res.Err = tavlo::mux::kErrSessionNotReadyText;
  } else {
    const std::string id = agent_->BoxID();
    // Tags are set one at a time and the first failure ends the loop. If the second of three
    // fails, the first stays set and the third is not sent.
    for (const auto& [k, v] : req.Tags) {
      if (auto r = invoker->SetTag(id, k, v); !r) {
        res.Err = r.error().msg;
        break;
      }
    }
  }
  return tavlo::rw::WriteObject(s, res);
}

Result<> agentHandler::Uninstall(tavlo::rw::Stream& s) {
  uninstallReq req;
  ZTRY(tavlo::rw::ReadMsgpackObject(s, req));
  uninstallRes res;
  if (auto r = agent_->Uninstall(); !r) res.Err = r.error().msg;
  // Does not depend on the uninstall result: the process is ended even when the answer carries an
  // error.
  if (req.KillMe) {
    // Under the supervisor the parent must go, or it would start the agent again.
    KillLater(agent_->UnderSupervisor() ? ::getppid() : ::getpid());
  }
  return tavlo::rw::WriteObject(s, res);
}

// After kill_delay, time enough for the answer to reach the caller.
void agentHandler::KillLater(pid_t target) {
  std::lock_guard l(kill_mu_);
  // The delay and the function are copied into the timer, so the thread reads no handler members
  // while it waits.
  kill_timers_.emplace_back([delay = kill_delay, fn = terminate, target](std::stop_token stop) {
    if (SleepFor(delay, stop)) fn(target);
  });
}

Result<> agentInvoker::TagMe(const StringMap& tags) {
  return CallAgent<tagMeRes>(*dialer_, kMethodTagMe, tagMeReq{tags});
}

Result<> agentInvoker::Uninstall(bool killMe) {
  return CallAgent<uninstallRes>(*dialer_, kMethodUninstall, uninstallReq{killMe});
}

std::shared_ptr<tavlo::mux::Dialer> NewAgentDialer(const std::string& socket_path) {
  // The path is captured by value because the dialer outlives this call.
  auto unix_dialer = std::make_shared<tavlo::mux::funcDialer>([socket_path]() -> Result<tavlo::mux::Conn> {
    auto c = tavlo::rw::DialUnix(socket_path);
    ZTRY(c);
    return tavlo::mux::Conn(std::move(*c));
  });
  return std::make_shared<tavlo::mux::uint32MuxDialer>(AGENT_INDICATOR, unix_dialer);
}

Result<> RunTagMe(const std::vector<std::string>& args, const std::string& default_workspace) {
  CLI::App app{"qzor tag me", "tag-me"};
  app.set_help_flag("-h,--help", "show help");
  std::string workspace = default_workspace;
  app.add_option("-w,--workspace", workspace)->default_str(workspace);
  std::vector<std::string> tags_args;
  app.add_option("tags", tags_args, "key=value");
  app.allow_extras(false);
  auto parsed = ParseGoArgs(app, args);
  ZTRY(parsed);
  if (*parsed == Parsed::Help || tags_args.empty()) {
    std::cout << app.help();
    return {};
  }
  StringMap tags;
  for (const auto& a : tags_args) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
    // value. A repeated key keeps its last value. One malformed argument returns before anything
    // is sent.
    auto eq = a.find('=');
    if (eq == std::string::npos) return Errf("invalid tag segs: {}", a);
    tags[a.substr(0, eq)] = a.substr(eq + 1);
  }
  const std::string sock = JoinPath(workspace, "zorvane.sock");
  ZTRY(StatSocket(sock));
  return agentInvoker(NewAgentDialer(sock)).TagMe(tags);
}

Result<> RunUninstall(const std::string& workspace, bool killMe) {
  const std::string sock = JoinPath(workspace, "zorvane.sock");
  ZTRY(StatSocket(sock));
  ZLOG_WARN(Log(), "Uninstalling ....");
  if (auto r = agentInvoker(NewAgentDialer(sock)).Uninstall(killMe); !r)
    return WrapErr(r.error(), "uninstall enctouner some errors: {}");
  return {};
}

}  // namespace zorvane::agent::control
