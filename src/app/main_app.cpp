#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "app/builtins.h"
#include "agent/control/control.h"
#include "common/goargs.h"
#include "buildinfo.h"
#include "common/device.h"
#include "common/dns.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/strutil.h"
#include "common/workspace.h"
#include "embed/embed.h"
#include "pm/cli.h"
#include "overseer/overseer.h"
#include "psh/context.h"
#include "psh/psh.h"
#include "tavlo/rw/rw.h"

namespace zorvane::app {

namespace {

const logging::Module kLog{"main"};
std::string g_workspace;

std::string BaseName(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Step 1: Android keeps no writable /tmp.
void AdjustTmpdir() {
  if (!IsAndroid()) return;
  const char* t = std::getenv("TMPDIR");
  if (TrimSpace(t ? t : "").empty()) setenv("TMPDIR", "/data/local/tmp", 1);
}

// The default workspace gets its tool directory too: without one, every shell and script
// ran the bash and searched the PATH of the legacy directory in the shared temporary folder.
void ResolveWorkspace() {
  g_workspace = WorkspaceFromEnv();
  if (g_workspace.empty()) {
    g_workspace = DefaultWorkspace();
    setenv(kWorkspaceEnv, g_workspace.c_str(), 1);
  }
  embed::SetNewEmbedBinPath(g_workspace);
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  logging::Flush();
  return 1;
}

int Done(const Result<>& r) { return r ? 0 : Fail(r.error().msg); }

// Every invocation, in this order, before the command is known.
void EarlySetUp() {
  AdjustTmpdir();
  tavlo::rw::RaiseMaxBytesLength();
  // Step 3: a process started only to check that a program file runs answers and ends.
  overseer::SanityCheck();
  logging::InstallFormatter();
  embed::SetLegacyEmbedBinPath();
  // Read before anything can replace the executable file under us.
  (void)SelfPath();
  ResolveWorkspace();
  // Before anything reads a setting, built-in functions included. A bad file was reported
  // and left the defaults in place.
  (void)LoadSettings(g_workspace);
  SetDnsFallback(FallbackDnsServers);
}

// The script runtime over the built-in function table, with one instance made to show that
// it works (and to restore bash into the tool directories). Only the commands that run
// scripts or their functions build it.
std::shared_ptr<psh::PshFactory> NewRuntime(std::optional<psh::Psh>* instance = nullptr) {
  auto em = psh::NewExtensionManager();
  em->SetFuncs(BuiltinFuncs(g_workspace));
  auto factory = psh::NewPshFactory(em, g_workspace);
  auto inst = factory->CreateInstance();
  if (!inst) ZLOG_FATAL(kLog, "failed to get psh instance: {}", inst.error().msg);
  if (instance) instance->emplace(std::move(*inst));
  return factory;
}

// A script calling back into a built-in function ("... ::: <name> args"): the function runs
// and the process ends. The runtime's dispatch decides whether the words name one; only a
// ":::" with a word after it can.
void DispatchFunc(const std::vector<std::string>& args) {
  auto mark = std::find(args.begin(), args.end(), ":::");
  if (mark == args.end() || mark + 1 == args.end()) return;
  std::optional<psh::Psh> inst;
  auto factory = NewRuntime(&inst);
  if (inst->HandleFuncs(args)) {
    std::fflush(stdout);
    logging::Flush();
    _exit(0);
  }
}

// The flags and commands of the command line, and what each command runs.
struct CommandLine {
  CLI::App app;
  bool show_version = false;
  ServeOptions serve_opts;
  std::string fetch_interval = "5m0s";
  std::string uninstall_ws;
  bool kill_me = false;

  struct Command {
    CLI::App* sub;
    // Runs scripts, or needs the shell that making the runtime restores.
    bool runtime;
    std::function<int(psh::PshFactory*)> run;
  };
  std::vector<Command> commands;  // in the order of the help text

  explicit CommandLine(const std::string& prog) : app{"zorvane", prog} {
    app.set_help_flag("-h,--help", "show help");
    app.add_flag("-v,--version", show_version, "print the version");
    app.fallthrough(false);
    AddServe();
    AddPsh();
    AddUninstall();
    AddOsarch();
  }

  void AddServe() {
    ServeOptions& so = serve_opts;
    so.workspace = g_workspace;
    auto* serve = app.add_subcommand("serve", "start the agent");
    serve->add_option("-c,--class", so.class_name)->group("");
    serve->add_option("-s,--supplier-id", so.supplier_id);
    serve->add_option("--api-server", so.api_server);
    serve->add_option("-n,--supplier-device-id", so.supplier_device_id);
    serve->add_option("-w,--workspace", so.workspace)->default_str(g_workspace);
    serve->add_option("-r,--remote-servers", so.remote_servers);
    serve->add_flag("-d,--daemon", so.daemon)->default_str("true");
    serve->add_option("-l,--log-level", so.log_level)->default_str("info");
    serve->add_flag("--pm.enabled", so.pm_enabled)->default_str("true");
    serve->add_flag("--overseer.enabled", so.overseer_enabled)->default_str("true");
    serve->add_option("--overseer.fetch-interval", fetch_interval)->default_str("5m0s");
    // The agent's scripts run in the bash that the first instance restores.
    commands.push_back({serve, true, [this](psh::PshFactory*) { return RunServe(); }});
  }

  void AddPsh() {
    auto* psh_cmd = app.add_subcommand("psh", "interactive shell of the script runtime");
    psh_cmd->group("");
    commands.push_back({psh_cmd, true, [](psh::PshFactory* factory) { return Done(psh::StartPsh(*factory)); }});
  }

  void AddUninstall() {
    uninstall_ws = g_workspace;
    auto* uninstall = app.add_subcommand("uninstall", "uninstall every configuration of the running agent");
    uninstall->add_option("-w,--workspace", uninstall_ws)->default_str(g_workspace);
    uninstall->add_flag("--kill-me", kill_me)->default_str("false");
    commands.push_back({uninstall, false, [this](psh::PshFactory*) {
                          return Done(agent::control::RunUninstall(uninstall_ws, kill_me));
                        }});
  }

  void AddOsarch() {
    auto* osarch = app.add_subcommand("osarch", "print the build's os and architecture");
    commands.push_back({osarch, false, [](psh::PshFactory*) {
                          std::printf("%s-%s\n", build::OsBuild, build::ArchBuild);
                          return 0;
                        }});
  }

  int RunServe() {
    auto d = ParseDuration(fetch_interval);
    if (!d) {
      return Fail("invalid value \"" + fetch_interval + "\" for flag -overseer.fetch-interval: " + d.error().msg);
    }
    serve_opts.overseer_fetch_interval_ns = *d;
    return Done(Serve(serve_opts, argv));
  }

  std::vector<std::string> argv;  // the whole command line, for the background copy
};

}  // namespace

const std::string& ResolvedWorkspace() { return g_workspace; }

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string prog = BaseName(argc > 0 ? argv[0] : "zorvane-agent");

  EarlySetUp();
  DispatchFunc(args);

  // The hidden process-manager command set parses its own words (flags workspace, log-level).
  if (!args.empty() && args[0] == "service") {
    return Done(pm::RunServiceCommand(std::vector<std::string>(args.begin() + 1, args.end()), g_workspace));
  }

  CommandLine cl(prog);
  cl.argv.assign(argv, argv + argc);
  auto parsed = ParseGoArgs(cl.app, args);
  if (!parsed) return Fail(parsed.error().msg);
  if (*parsed == Parsed::Help) {
    std::cout << cl.app.help();
    return 0;
  }
  if (cl.show_version) {
    std::printf("%s version %s\n", prog.c_str(), build::Version);
    return 0;
  }
  for (const auto& c : cl.commands) {
    if (!c.sub->parsed()) continue;
    std::shared_ptr<psh::PshFactory> runtime;
    if (c.runtime) runtime = NewRuntime();
    return c.run(runtime.get());
  }
  std::cout << cl.app.help();
  return 0;
}

}  // namespace zorvane::app
