// A program under the upgrade supervisor whose behaviour the tests choose through its
// environment. Its slave appends what happens to $PROG_LOG, one line per event.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "buildinfo.h"
#include "common/duration.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "overseer/http.h"
#include "overseer/overseer.h"

using namespace zorvane;

namespace {

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Opens in append mode and closes again on each call, so successive slaves add to one log and a
// line is in the file when the call returns.
void Note(const std::string& line) {
  std::ofstream(Env("PROG_LOG"), std::ios::app) << line << "\n";
}

// Counts over the whole log, including the starts of earlier slaves. A log that can't be read
// counts as 0.
int Starts() {
  auto text = ReadFile(Env("PROG_LOG"));
  int n = 0;
  if (text) {
    for (size_t p = 0; (p = text->find("start ", p)) != std::string::npos; p += 6) ++n;
  }
  return n;
}

// Falls back to the default when the variable is unset, malformed, zero or negative.
std::chrono::nanoseconds EnvDuration(const char* name, std::chrono::nanoseconds def) {
  auto d = ParseDuration(Env(name));
  return d && *d > 0 ? std::chrono::nanoseconds(*d) : def;
}

Result<> Slave(int argc, char** argv) {
  std::string line = "start " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  Note(line);
  const std::string version = build::Version;
  // Copies stamped "crash-..." or "mute-..." stand for new versions that never work.
  if (Starts() <= std::atoi(Env("PROG_CRASH_FIRST").c_str()) || version.rfind("crash-", 0) == 0) ::_exit(3);
  if (Env("PROG_SESSION_UP") == "1" && version.rfind("mute-", 0) != 0) {
    ::kill(::getppid(), overseer::SessionUpSignal());
  }
  // sigwait needs these signals blocked, which main has done before the slave runs.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      Note("hup " + std::to_string(::getpid()));
    } else if (sig == SIGTERM && Env("PROG_IGNORE_TERM") == "1") {
      Note("ignored term " + std::to_string(::getpid()));
    } else {
      // Reached by SIGINT too, even when PROG_IGNORE_TERM makes SIGTERM a mere log line.
      Note("end " + std::to_string(::getpid()));
      return {};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent does: signals are taken by the threads that wait for them.
  sigset_t all;
  sigfillset(&all);
  // Faults stay unblocked so that a real crash still ends the process in the usual way. Threads
  // inherit the mask, so it has to be set before Run or any other code starts one.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  logging::InstallFormatter();
  const std::string version = build::Version;
  // Answered before any supervision is set up, so asking a copy for its version starts no slave
  // and writes no event.
  if (argc > 1 && std::string(argv[1]) == "--version") {
    // Copies stamped "exit-..." or "hang-..." stand for broken new versions.
    if (version.rfind("exit-", 0) == 0) return 1;
    if (version.rfind("hang-", 0) == 0) std::this_thread::sleep_for(std::chrono::minutes(5));
    std::printf("prog version %s\n", version.c_str());
    return 0;
  }
  overseer::Config c;
  c.Program = [argc, argv] { return Slave(argc, argv); };
  c.SlaveExitSignal = SIGTERM;
  c.Debug = true;
  c.Version = version;
  c.TerminateTimeout = EnvDuration("PROG_TERMINATE_TIMEOUT", std::chrono::seconds(30));
  c.RollbackWindow = EnvDuration("PROG_ROLLBACK_WINDOW", std::chrono::minutes(5));
  if (auto key = ReadFile(Env("PROG_PUBKEY_FILE")); key) c.UpgradePublicKey = *key;
  if (Env("PROG_VETO") == "1") c.PreUpgrade = [](const std::string&) -> Result<> { return Err("vetoed"); };
  // Without a socket path no fetcher is configured, and the program runs with supervision alone.
  if (std::string sock = Env("PROG_FETCHER_SOCK"); !sock.empty()) {
    auto f = std::make_shared<overseer::HTTP>();
    f->AddressType = "unix";
    f->Address = sock;
    f->Api = "/upgrade";
    f->Version = version;
    f->Interval = EnvDuration("PROG_FETCH_INTERVAL", std::chrono::seconds(60));
    c.fetcher = std::move(f);
  }
  auto r = overseer::Run(std::move(c));
  return r ? 0 : 1;
}
