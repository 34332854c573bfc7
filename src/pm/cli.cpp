#include "pm/cli.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/daemon.h"
#include "common/device.h"
#include "common/fileutil.h"
#include "common/goargs.h"
#include "common/lockfile.h"
#include "common/log.h"
#include "common/process.h"
#include "pm/master.h"
#include "pm/rpc.h"
#include "pm/table.h"

namespace zorvane::pm {

namespace {

using namespace std::chrono_literals;

const logging::Module kLog{"pm"};

struct Paths {
  std::string dir, table, pid, log, socket, lock;
};

Paths PmPaths(const std::string& workspace) {
  Paths p;
  p.dir = workspace.empty() ? ".pmgo" : JoinPath(workspace, ".pmgo");
  p.table = JoinPath(p.dir, "config.toml");
  p.pid = JoinPath(p.dir, "main.pid");
  p.log = JoinPath(p.dir, "main.log");
  p.socket = JoinPath(p.dir, "pm.socket");
  p.lock = JoinPath(p.dir, "pmgo.lock");
  return p;
}

DaemonContext Context(const Paths& p) {
  DaemonContext c;
  c.pid_file = p.pid;
  c.pid_perm = 0644;
  c.log_file = p.log;
  c.log_perm = 0640;
  c.work_dir = "./";
  c.umask = 027;
  return c;
}

bool DaemonRuns(const Paths& p) {
  auto st = IsDaemonRunning(Context(p));
  return st && st->running;
}

// Starts the daemon copy: the same program with the same arguments in a new session. The
// starter creates and locks main.pid and hands that very descriptor to the copy (as its
// standard input, which the copy replaces by the null device), so the lock that marks a
// live daemon is never released between starter and daemon.
Result<> StartDaemon(const Paths& p) {
  auto start_lock = LockFile::TryLock(p.lock, LockFile::Mode::Exclusive, 0777);
  if (!start_lock) return tl::unexpected(start_lock.error());
  if (DaemonRuns(p)) {
    ZLOG_DEBUG(kLog, "pmgo daemon is already running.");
    return {};
  }
  auto pid_lock = PidFileLock::Lock(p.pid, 0644);
  if (!pid_lock) {
    if (pid_lock.error().code == EWOULDBLOCK) return SysErr("lock", p.pid, EWOULDBLOCK);
    return tl::unexpected(pid_lock.error());
  }
  auto child = StartDetachedCopy(Context(p), SelfArgs(), kDaemonEnv, Stdio::FromFd(pid_lock->fd()));
  if (!child) return Errf("failed to reborn daemon due to {}", child.error().msg);
  // Recorded at once so that a check made before the copy writes it finds a number.
  (void)pid_lock->Record(child->pid());
  pid_lock->HandOver();
  ZLOG_DEBUG(kLog, "daemon started");
  return {};
}

Result<> EnsureDaemon(const Paths& p) {
  if (DaemonRuns(p)) return {};
  auto r = StartDaemon(p);
  std::this_thread::sleep_for(1s);
  return r;
}

Result<RpcClient> Connect(const Paths& p) {
  for (int i = 0; i < 5; i++) {
    if (!FileExists(p.socket)) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    return RpcClient::Dial(p.socket, 2s);
  }
  return Err("reach max attempts");
}

Result<RpcClient> Client(const Paths& p) {
  auto wrap = [](const Error& e) { return Errf("Failed to start remote client due to: {}\n", e.msg); };
  if (auto r = EnsureDaemon(p); !r) return wrap(r.error());
  auto c = Connect(p);
  if (!c) return wrap(c.error());
  return c;
}

// ---- the daemon ----

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

Result<> RunDaemon(const Paths& p) {
  ::unsetenv(kDaemonEnv);  // services must not take themselves for the daemon
  // A long-lived daemon of small threads: one heap instead of an arena per thread, and
  // freed memory handed back early, keep it at a few MiB resident.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  // Stop signals are taken by sigwait below; blocked before any thread exists.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The locked pid file arrives as standard input.
  int pidfd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (pidfd < 0) {
    ZLOG_DEBUG(kLog, "failed to set O_CLOEXEC flag for pid file: errno={}", ErrnoText(errno));
    pidfd = ::dup(0);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::close(devnull);
  }
  auto pid_lock = pidfd < 0 ? Result<PidFileLock>(Err("no pid file")) : PidFileLock::TakeOver(pidfd, p.pid);
  if (!pid_lock) return Err("the pid file was not handed over locked");
  // Held for the daemon's life; the starter lets go of it right after the start.
  auto start_lock = LockFile::Lock(p.lock, LockFile::Mode::Exclusive, 30s, 0600);

  ZLOG_DEBUG(kLog, "Starting remote master server...");
  auto cleanup = [&] { pid_lock->Release(); };
  std::unique_ptr<Master> master;
  // The socket listens before the table is revived: calls that arrive meanwhile wait for
  // the master instead of finding none.
  std::promise<Master*> ready_p;
  std::shared_future<Master*> ready = ready_p.get_future().share();
  RpcServer server([ready](const std::string& m, const Packed& a) -> Result<Packed> {
    Master* mp = ready.get();
    if (!mp) return Err("master is not running");
    return MasterHandler(*mp)(m, a);
  });
  if (auto r = server.Listen(p.socket); !r) {
    cleanup();
    if (r.error().IsNotExist() || r.error().msg.rfind("remove", 0) == 0) return r;
    return Errf("failed to listen {}", r.error().msg);
  }
  auto m = Master::InitMaster(p.table);
  if (!m) {
    ready_p.set_value(nullptr);
    server.Close();
    cleanup();
    return Errf("failed to start remote master server: {}", m.error().msg);
  }
  master = std::move(*m);
  ready_p.set_value(master.get());
  logging::RotateOptions ro;
  ro.max_size_bytes = 5 * 1000 * 1000;
  ro.max_backups = 2;
  ro.max_age_days = 28;
  ro.compress = true;
  (void)logging::LogToFile(p.log, ro);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ZLOG_INFO(kLog, "Received signal to stop...");
  (void)master->Stop();
  server.Close();
  master.reset();
  cleanup();
  return {};
}

// ---- commands ----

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

Result<> Kill(Invocation& inv) {
  {
    auto c = Client(inv.paths);
    if (!c) return tl::unexpected(c.error());
    auto st = c->Call(kOpMonitStatus, PackString(""));
    if (!st) return Errf("Failed to get status due to: {}\n", st.error().msg);
    auto pr = UnpackProcResponse(*st).value_or(ProcResponse{});
    for (const auto& row : pr.Procs) {
      (void)c->Call(kOpDelete, PackString(row.Name));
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

Result<> List(Invocation& inv) {
  auto c = Client(inv.paths);
  if (!c) return tl::unexpected(c.error());
  auto st = c->Call(kOpMonitStatus, PackString(""));
  if (!st) return Errf("Failed to get status due to: {}\n", st.error().msg);
  auto pr = UnpackProcResponse(*st);
  if (!pr) return Errf("Failed to get status due to: {}\n", pr.error().msg);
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
  if (!c) return tl::unexpected(c.error());
  auto r = c->Call(kOpEnableBin, PackBin(bin));
  if (!r) return Errf("Failed to start service due to: {}\n", r.error().msg);
  return {};
}

Result<> Start(Invocation& inv) {
  auto c = Client(inv.paths);
  if (!c) return tl::unexpected(c.error());
  auto r = c->Call(kOpStart, PackString(inv.Name()));
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<> Save(Invocation& inv) {
  auto c = Client(inv.paths);
  if (!c) return tl::unexpected(c.error());
  auto r = c->Call(kOpSave, PackString(""));
  if (!r) return Errf("Failed to save list of processes due to: {}\n", r.error().msg);
  return {};
}

// The daemon's record of the named service (empty when there is none).
Result<std::map<std::string, std::string>> ServiceInfo(RpcClient& c, const std::string& name) {
  auto raw = c.Call(kOpGetProcByName, PackString(name));
  if (!raw) return tl::unexpected(raw.error());
  return UnpackStringMap(*raw).value_or(std::map<std::string, std::string>{});
}

Result<> Status(Invocation& inv) {
  auto c = Client(inv.paths);
  if (!c) return tl::unexpected(c.error());
  auto info = ServiceInfo(*c, inv.Name());
  if (!info) return tl::unexpected(info.error());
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
Result<> Change(Invocation& inv, const char* op) {
  auto c = Client(inv.paths);
  if (!c) return tl::unexpected(c.error());
  auto info = ServiceInfo(*c, inv.Name());
  if (!info) return tl::unexpected(info.error());
  if (info->empty()) return Errf("porcess {} not found", inv.Name());
  auto r = c->Call(op, PackString(inv.Name()));
  if (!r) return Errf("Failed to {} process due to: {}\n", inv.sub->get_name(), r.error().msg);
  return {};
}

// The words a command takes after its name; without them it shows its help.
enum class Words { None, Name, Program };

struct Command {
  const char* name;
  const char* desc;
  Words words;
  Result<> (*run)(Invocation&);
};
// In the order of the help text.
constexpr Command kCommands[] = {
    {"list", "list all services", Words::None, List},
    {"enable", "enable a service", Words::Program, Enable},
    {"stop", "stop a service", Words::Name, [](Invocation& i) { return Change(i, kOpStop); }},
    {"start", "start a service", Words::Name, Start},
    {"restart", "restart a service", Words::Name, [](Invocation& i) { return Change(i, kOpRestart); }},
    {"delete", "delete a service", Words::Name, [](Invocation& i) { return Change(i, kOpDelete); }},
    {"status", "show service status", Words::Name, Status},
    {"save", "save all services", Words::None, Save},
    {"kill", "kill daemon", Words::None, Kill},
    {"daemon", "run daemon", Words::None, Daemon},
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
  if (!head_words) return tl::unexpected(head_words.error());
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
Result<> RunCommandSet(const std::string& prog, std::vector<std::string> args, bool completion) {
  const bool complete = completion && !args.empty() && args.back() == kGoCompletionFlag;
  if (complete) args.pop_back();
  CLI::App app{"qzor service manager", prog};
  app.set_help_flag("-h,--help", "show help");
  std::string workspace;
  if (const char* w = std::getenv("ZORVANE_WORKSPACE")) workspace = w;
  std::string level = "info";
  app.add_option("--workspace", workspace, "workspace folder")->envname("ZORVANE_WORKSPACE");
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
  if (!words) return tl::unexpected(words.error());
  auto parsed = ParseCanonical(app, *words);
  if (!parsed) return tl::unexpected(parsed.error());
  CLI::App* sub = inv.sub;
  if (*parsed == Parsed::Help) {
    std::cout << (sub && sub->parsed() ? sub->help() : app.help());
    return {};
  }

  auto lvl = logging::ParseLevel(level);
  if (!lvl) return Errf("failed to parse log-level: {}", lvl.error().msg);
  logging::SetLevel(*lvl);
  logging::InstallFormatter();

  inv.paths = PmPaths(workspace);
  if (auto r = MkdirAll(inv.paths.dir, 0755); !r) return r;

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
  return cmd.run(inv);
}

}  // namespace

Result<> RunServiceCommand(const std::vector<std::string>& args) {
  return RunCommandSet("service", args, false);
}

Result<> RunQzservice(const std::vector<std::string>& args) {
  return RunCommandSet("qzservice", args, true);
}

}  // namespace zorvane::pm
