#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "app/builtins.h"
#include "agent/control/control.h"
#include "common/goargs.h"
#include "buildinfo.h"
#include "common/device.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/strutil.h"
#include "common/workspace.h"
#include "embed/embed.h"
#include "pm/cli.h"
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

// Step 3: a process started only to check that a new executable runs answers with the
// variable's value and ends.
void SanityCheck() {
  const char* v = std::getenv("OVERSEER_BIN_CHECK");
  if (v && *v) {
    std::fputs(v, stdout);
    std::fflush(stdout);
    _exit(0);
  }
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

}  // namespace

const std::string& ResolvedWorkspace() { return g_workspace; }

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string prog = BaseName(argc > 0 ? argv[0] : "zorvane-agent");

  AdjustTmpdir();
  tavlo::rw::RaiseMaxBytesLength();
  SanityCheck();
  logging::InstallFormatter();
  embed::SetLegacyEmbedBinPath();
  // Read before anything can replace the executable file under us.
  (void)SelfPath();
  ResolveWorkspace();
  // Before anything reads a setting, built-in functions included. A bad file was reported
  // and left the defaults in place.
  (void)LoadSettings(g_workspace);

  auto em = psh::NewExtensionManager();
  em->SetFuncs(BuiltinFuncs(g_workspace));
  auto factory = psh::NewPshFactory(em, g_workspace);
  {
    auto inst = factory->CreateInstance();
    if (!inst) ZLOG_FATAL(kLog, "failed to get psh instance: {}", inst.error().msg);
    if (inst->HandleFuncs(args)) {
      std::fflush(stdout);
      logging::Flush();
      _exit(0);
    }
  }

  // The hidden process-manager command set parses its own words (flags workspace, log-level).
  if (!args.empty() && args[0] == "service") {
    auto r = pm::RunServiceCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!r) return Fail(r.error().msg);
    return 0;
  }

  CLI::App app{"zorvane", prog};
  app.set_help_flag("-h,--help", "show help");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "print the version");
  app.fallthrough(false);

  ServeOptions so;
  so.workspace = g_workspace;
  std::string fetch_interval = "5m0s";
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

  auto* psh_cmd = app.add_subcommand("psh", "interactive shell of the script runtime");
  psh_cmd->group("");
  std::string uninstall_ws = g_workspace;
  bool kill_me = false;
  auto* uninstall = app.add_subcommand("uninstall", "uninstall every configuration of the running agent");
  uninstall->add_option("-w,--workspace", uninstall_ws)->default_str(g_workspace);
  uninstall->add_flag("--kill-me", kill_me)->default_str("false");
  auto* osarch = app.add_subcommand("osarch", "print the build's os and architecture");

  auto parsed = ParseGoArgs(app, args);
  if (!parsed) return Fail(parsed.error().msg);
  if (*parsed == Parsed::Help) {
    std::cout << app.help();
    return 0;
  }

  if (show_version) {
    std::printf("%s version %s\n", prog.c_str(), build::Version);
    return 0;
  }
  if (psh_cmd->parsed()) {
    if (auto r = psh::StartPsh(*factory); !r) return Fail(r.error().msg);
    return 0;
  }
  if (uninstall->parsed()) {
    if (auto r = agent::control::RunUninstall(uninstall_ws, kill_me); !r) return Fail(r.error().msg);
    return 0;
  }
  if (osarch->parsed()) {
    std::printf("%s-%s\n", build::OsBuild, build::ArchBuild);
    return 0;
  }
  if (serve->parsed()) {
    auto d = ParseDuration(fetch_interval);
    if (!d) {
      return Fail("invalid value \"" + fetch_interval +
                  "\" for flag -overseer.fetch-interval: " + d.error().msg);
    }
    so.overseer_fetch_interval_ns = *d;
    auto r = Serve(so, std::vector<std::string>(argv, argv + argc));
    if (!r) return Fail(r.error().msg);
    return 0;
  }
  std::cout << app.help();
  return 0;
}

}  // namespace zorvane::app
