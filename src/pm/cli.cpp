#include "pm/cli.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include "common/fileutil.h"
#include "common/goargs.h"
#include "common/log.h"
#include "common/workspace.h"
#include "pm/daemon.h"
#include "pm/master.h"
#include "pm/rpc.h"
#include "pm/table.h"

namespace zorvane::pm {

namespace {

const logging::Module kLog{"pm"};

// What a command works with: the process manager's paths and the words after its name.
struct Invocation {
  Paths paths;
  CLI::App* sub = nullptr;
  std::vector<std::string> names;        // a by-name command's service (the first word)
  std::vector<std::string> positionals;  // enable: the program's command line
  Bin bin;                               // enable's options
  uint32_t uid = 0;
  std::vector<int64_t> gids;

  std::string Name() const { return names.empty() ? "" : names.front(); }
};

Result<> Daemon(Invocation& inv) {
  ZLOG_INFO(kLog, "RunDaemon");
  auto c = Client(inv.paths);
  if (!c) {
    ZLOG_ERROR(kLog, "can not run qzservice daemon: {}", c.error().msg);
    return tl::unexpected(c.error());
  }
  return {};
}

// The daemon's answer to its status call: every service with its state.
Result<Packed> StatusOfAll(RpcClient& c) {
  auto st = c.Call(kOpMonitStatus, Pack(""));
  if (!st) return WrapErr(st.error(), "Failed to get status due to: {}\n");
  return st;
}

Result<> Kill(Invocation& inv) {
  {
    auto c = Client(inv.paths);
    ZTRY(c);
    auto st = StatusOfAll(*c);
    ZTRY(st);
    auto pr = Unpack<ProcResponse>(*st).value_or(ProcResponse{});
    for (const auto& row : pr.Procs) {
      (void)c->Call(kOpDelete, Pack(row.Name));
      ZLOG_INFO(kLog, "proc: {} has quit", row.Name);
    }
    if (pr.Procs.empty()) ZLOG_WARN(kLog, "All processes have been stopped and deleted");
  }
  ZLOG_INFO(kLog, "pmgo stopping...");
  auto st = IsDaemonRunning(Context(inv.paths));
  if (st && st->running) {
    if (!st->pid || ::kill(*st->pid, SIGQUIT) != 0) {
      ZLOG_FATAL(kLog, "Failed to kill daemon {}", st->pid ? ErrnoText(errno) : "process not found");
    }
  } else {
    (void)RemoveFile(inv.paths.pid);
    ZLOG_INFO(kLog, "instance is not running.");
  }
  ZLOG_INFO(kLog, "pmgo daemon terminated");
  return {};
}

Result<> List(Invocation&, RpcClient& c) {
  auto st = StatusOfAll(c);
  ZTRY(st);
  auto pr = Unpack<ProcResponse>(*st);
  if (!pr) return WrapErr(pr.error(), "Failed to get status due to: {}\n");
  bool color = UseColor();
  std::vector<std::vector<Cell>> rows;
  std::sort(pr->Procs.begin(), pr->Procs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  rows.push_back({MakeCell("NAME", nullptr, false), MakeCell("PID", nullptr, false),
                  MakeCell("STATUS", nullptr, false), MakeCell("UPTIME", nullptr, false),
                  MakeCell("RESTART", nullptr, false)});
  for (const auto& r : pr->Procs) {
    rows.push_back({MakeCell(r.Name, "36", color), MakeCell(std::to_string(r.Pid), nullptr, false),
                    MakeCell(r.Status.Status, r.Status.Status == "running" ? "32" : "31", color),
                    MakeCell(r.Status.Uptime, nullptr, false),
                    MakeCell(std::to_string(r.Status.Restarts), nullptr, false)});
  }
  PrintTable(rows);
  return {};
}

void EnableOptions(CLI::App* en, Invocation& inv) {
  inv.bin.KeepAlive = true;
  en->add_option("-n,--name", inv.bin.Name, "service name");
  en->add_flag("-k,--keepalive", inv.bin.KeepAlive)->default_str("true");
  en->add_option("-e,--env", inv.bin.Envs, "service environments");
  en->add_option("-w,--workingDir", inv.bin.WorkingDir);
  en->add_option("-c,--chroot", inv.bin.Chroot);
  en->add_option("-U,--uid", inv.uid);
  en->add_option("-G,--gid", inv.gids);
}

Result<> Enable(Invocation& inv) {
  Bin& bin = inv.bin;
  // The name becomes a folder under the pm folder: an empty or path-like name could make
  // a later delete remove something else.
  if (!ValidPathComponent(bin.Name)) {
    return Errf("Failed to start service due to: invalid service name {:?}: a name must not "
                "be empty, \".\", \"..\" or contain \"/\"\n",
                bin.Name);
  }
  bin.Cmd = inv.positionals.front();
  bin.Args.assign(inv.positionals.begin() + 1, inv.positionals.end());
  if (inv.uid != 0 || !inv.gids.empty()) {
    ProcCredential cr;
    cr.Uid = inv.uid;
    if (!inv.gids.empty()) cr.Gid = static_cast<uint32_t>(inv.gids.front());
    for (size_t i = 1; i < inv.gids.size(); i++) cr.Groups.push_back(static_cast<uint32_t>(inv.gids[i]));
    bin.Credential = cr;
  }
  auto c = Client(inv.paths);
  ZTRY(c);
  auto r = c->Call(kOpEnableBin, Pack(bin));
  if (!r) return WrapErr(r.error(), "Failed to start service due to: {}\n");
  return {};
}

Result<> Start(Invocation& inv, RpcClient& c) {
  auto r = c.Call(kOpStart, Pack(inv.Name()));
  ZTRY(r);
  return {};
}

Result<> Save(Invocation&, RpcClient& c) {
  auto r = c.Call(kOpSave, Pack(""));
  if (!r) return WrapErr(r.error(), "Failed to save list of processes due to: {}\n");
  return {};
}

// The daemon's record of the named service (empty when there is none).
Result<std::map<std::string, std::string>> ServiceInfo(RpcClient& c, const std::string& name) {
  auto raw = c.Call(kOpGetProcByName, Pack(name));
  ZTRY(raw);
  return Unpack<std::map<std::string, std::string>>(*raw).value_or(std::map<std::string, std::string>{});
}

Result<> Status(Invocation& inv, RpcClient& c) {
  auto info = ServiceInfo(c, inv.Name());
  ZTRY(info);
  if (info->empty()) {
    ZLOG_ERROR(kLog, "porcess {} not found", inv.Name());
    return {};
  }
  bool color = UseColor();
  std::vector<std::vector<Cell>> rows;
  for (const auto& [k, v] : *info) rows.push_back({MakeCell(k, "32", color), WrapCell(v, 30)});
  PrintTable(rows);
  return {};
}

// stop, restart, delete: a service the daemon knows, changed by op.
Result<> Change(Invocation& inv, RpcClient& c, const char* op) {
  auto info = ServiceInfo(c, inv.Name());
  ZTRY(info);
  if (info->empty()) return Errf("porcess {} not found", inv.Name());
  auto r = c.Call(op, Pack(inv.Name()));
  if (!r) return WrapErr(r.error(), "Failed to {} process due to: {}\n", inv.sub->get_name());
  return {};
}

// The words a command takes after its name; without them it shows its help.
enum class Words { None, Name, Program };

// A command either runs by itself (run) or is handed a connection to the daemon, which is
// started first when it does not run (call).
struct Command {
  const char* name;
  const char* desc;
  Words words;
  Result<> (*run)(Invocation&);
  Result<> (*call)(Invocation&, RpcClient&);
};
// In the order of the help text.
constexpr Command kCommands[] = {
    {"list", "list all services", Words::None, nullptr, List},
    {"enable", "enable a service", Words::Program, Enable, nullptr},
    {"stop", "stop a service", Words::Name, nullptr, [](Invocation& i, RpcClient& c) { return Change(i, c, kOpStop); }},
    {"start", "start a service", Words::Name, nullptr, Start},
    {"restart", "restart a service", Words::Name, nullptr,
     [](Invocation& i, RpcClient& c) { return Change(i, c, kOpRestart); }},
    {"delete", "delete a service", Words::Name, nullptr,
     [](Invocation& i, RpcClient& c) { return Change(i, c, kOpDelete); }},
    {"status", "show service status", Words::Name, nullptr, Status},
    {"save", "save all services", Words::None, nullptr, Save},
    {"kill", "kill daemon", Words::None, Kill, nullptr},
    {"daemon", "run daemon", Words::None, Daemon, nullptr},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Global flags come before the command word; the command's own words follow it. The index
// of the command word, args.size() when there is none.
size_t CommandWordAt(const std::vector<std::string>& args, CLI::App& app) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') return i;
    if (a == "--") return i + 1;
    std::string body = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
    if (body.find('=') == std::string::npos) {
      if (auto* o = FindGoOption(&app, body); o && o->get_expected_min() > 0) i++;
    }
  }
  return args.size();
}

// CLI11's words: the global flags, the command word and the command's own flags. The
// command's positional words follow them, except a program's command line, which stays out
// of CLI11 in inv.positionals.
Result<std::vector<std::string>> CommandSetWords(const std::vector<std::string>& args, size_t cmd_at,
                                                 CLI::App& app, Invocation& inv) {
  std::vector<std::string> head(args.begin(), args.begin() + static_cast<long>(std::min(cmd_at, args.size())));
  auto head_words = NormalizeGoArgs(head, app);
  ZTRY(head_words);
  std::vector<std::string> words = std::move(head_words->words);
  if (cmd_at >= args.size()) return words;
  const std::string& cname = args[cmd_at];
  words.push_back(cname);
  std::vector<std::string> rest(args.begin() + static_cast<long>(cmd_at) + 1, args.end());
  const Command* cmd = FindCommand(cname);
  if (cmd == nullptr) {
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  }
  inv.sub = app.get_subcommand(cname);
  auto split = SplitGoArgs(rest, *inv.sub);
  words.insert(words.end(), split.flags.begin(), split.flags.end());
  inv.positionals = std::move(split.positionals);
  if (cmd->words != Words::Program) words.insert(words.end(), inv.positionals.begin(), inv.positionals.end());
  return words;
}

// completion: whether the set answers shell completion (the stand-alone set does).
// workspace: the caller's, the default of the workspace flag.
Result<> RunCommandSet(const std::string& prog, std::vector<std::string> args, bool completion,
                       std::string workspace) {
  const bool complete = completion && !args.empty() && args.back() == kGoCompletionFlag;
  if (complete) args.pop_back();
  CLI::App app{"qzor service manager", prog};
  app.set_help_flag("-h,--help", "show help");
  std::string level = "info";
  app.add_option("--workspace", workspace, "workspace folder")->envname(kWorkspaceEnv);
  app.add_option("-l,--log-level", level, "log level")->default_str("info");
  app.require_subcommand(0, 1);
  Invocation inv;
  for (const Command& c : kCommands) {
    CLI::App* s = app.add_subcommand(c.name, c.desc);
    s->set_help_flag("-h,--help", "show help");
    if (c.words == Words::Program) EnableOptions(s, inv);
    if (c.words == Words::Name) s->add_option("name", inv.names, "service name");
  }

  const size_t cmd_at = CommandWordAt(args, app);
  if (complete) {
    const Command* cmd = cmd_at < args.size() ? FindCommand(args[cmd_at]) : nullptr;
    PrintGoCompletion(cmd ? *app.get_subcommand(cmd->name) : app, std::cout);
    return {};
  }
  auto words = CommandSetWords(args, cmd_at, app, inv);
  ZTRY(words);
  auto parsed = ParseCanonical(app, *words);
  ZTRY(parsed);
  CLI::App* sub = inv.sub;
  if (*parsed == Parsed::Help) {
    std::cout << (sub && sub->parsed() ? sub->help() : app.help());
    return {};
  }

  auto lvl = logging::ParseLevel(level);
  if (!lvl) return WrapErr(lvl.error(), "failed to parse log-level: {}");
  logging::SetLevel(*lvl);
  logging::InstallFormatter();

  inv.paths = PmPaths(workspace);
  ZTRY(MkdirAll(inv.paths.dir, 0755));

  // The started copy of any command is the daemon.
  if (const char* d = std::getenv(kDaemonEnv); d && *d) return RunDaemon(inv.paths);

  if (!sub) {
    std::cout << app.help();
    return {};
  }
  const Command& cmd = *FindCommand(sub->get_name());
  if ((cmd.words == Words::Program && inv.positionals.empty()) || (cmd.words == Words::Name && inv.Name().empty())) {
    std::cout << sub->help();
    return {};
  }
  if (cmd.run) return cmd.run(inv);
  auto c = Client(inv.paths);
  ZTRY(c);
  return cmd.call(inv, *c);
}

}  // namespace

Result<> RunServiceCommand(const std::vector<std::string>& args, const std::string& workspace) {
  return RunCommandSet("service", args, false, workspace);
}

Result<> RunQzservice(const std::vector<std::string>& args, const std::string& workspace) {
  return RunCommandSet("qzservice", args, true, workspace);
}

}  // namespace zorvane::pm
