#pragma once
// The upgrade supervisor. The process that was started becomes the master: it runs the same
// program file again as its child, the slave, which does the real work; it restarts the
// slave whenever it ends, forwards signals to it, checks for new program files, swaps a new
// one in and then replaces its own image with it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::overseer {

// The bytes of a new program file. Read returns 0 at the end; dropping the reader closes it
// unread.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct CheckFetchReq {
  std::string CacheVersion;  // version of the file downloaded before, empty when none
  std::string CacheHash;     // not used
  bool NoDelay = false;      // skip the fetcher's waiting
  // Ends the fetcher's waiting early: CheckFetch then answers "no update" without asking
  // anything (the master cancels a waiting periodic check when a signal asks for one now).
  std::stop_token cancel;
};

struct CheckFetchResp {
  bool NeedUpdate = false;
  std::unique_ptr<Reader> reader;  // absent when there is none
  bool UseCache = false;           // the file downloaded before has the desired version
  // Fetches the detached signature of the new file ("<address>.sig"), for deployments that
  // sign their program files; absent when the fetcher has no address to derive it from.
  std::function<Result<std::string>()> signature;
};

// The master's source of new program files.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<CheckFetchResp> CheckFetch(const CheckFetchReq& req) = 0;
  // Shuts the fetcher down: its endpoint closes and a waiting CheckFetch returns.
  virtual void Destroy() = 0;
  // The new file's bytes, or none when nothing is wanted.
  virtual Result<std::unique_ptr<Reader>> Fetch() = 0;
  virtual Result<> Init() = 0;
};

struct Config {
  bool Required = false;
  std::function<Result<>()> Program;  // the slave's work, with its arguments bound
  int RestartSignal = SIGUSR2;
  int StopSignal = SIGTERM;
  int UpgradeSignal = SIGUSR1;
  int SlaveExitSignal = 0;  // 0: none, just wait for the forced exit
  std::chrono::nanoseconds TerminateTimeout{0};  // 30 s when zero or negative
  std::chrono::nanoseconds MinFetchInterval{0};  // 30 s when zero or negative
  std::function<Result<>(const std::string& path)> PreUpgrade;
  bool Debug = false;
  bool NoWarn = false;
  bool NoMasterUpgrade = false;
  std::shared_ptr<Fetcher> fetcher;
  bool CallOnly = false;
  std::string Version;  // of the running program, for the rollback's log line

  // Run right before the process ends (the caller's pid-file lock), and before it replaces
  // its image, then answering what to add to the new image's environment ("NAME=value").
  std::function<void()> BeforeExit;
  std::function<std::vector<std::string>()> BeforeExec;

  // Beyond the supervisor's own settings: the opt-in signature check of new files (an
  // Ed25519 public key in PEM; empty: none) and the rollback of a failed upgrade.
  std::string UpgradePublicKey;
  std::chrono::nanoseconds RollbackWindow{std::chrono::minutes(5)};
  int RollbackCrashes = 3;
};

// The environment that marks the slave, names the master's program file for it, and asks a
// process only to show that it runs.
inline constexpr const char* kIsSlaveEnv = "OVERSEER_IS_SLAVE";
inline constexpr const char* kBinPathEnv = "OVERSEER_BIN_PATH";
inline constexpr const char* kBinCheckEnv = "OVERSEER_BIN_CHECK";
inline constexpr const char* kBinCheckEnvOld = "GO_UPGRADE_BIN_CHECK";

// What the slave sends its master once its session is up (a real-time signal, so that the
// master can tell it from anything it forwards).
int SessionUpSignal();

// Takes out of set the signals that the slave's own watch waits for, so that the program's
// signal handling does not take them first.
void ExcludeSlaveSignals(sigset_t& set);

bool IsSlave();
bool IsBinCheck();

// A process started only to check a program file prints the variable's value and ends.
void SanityCheck();

// Runs the role this process has. Returns only after falling back to running Program in
// this process (then with Program's result); otherwise the process ends here.
Result<> Run(Config c);

// "overseer.tmp.bin" in the program's temporary folder.
std::string TmpBinPath();

}  // namespace zorvane::overseer
