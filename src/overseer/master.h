#pragma once
// The supervisor's master: owns the slave (its fork loop is the one place that starts and
// reaps it), handles every signal on a thread that waits for them, runs the upgrade checks
// and replaces its own image after an upgrade.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/process.h"
#include "common/tasks.h"
#include "overseer/overseer.h"

namespace zorvane::overseer {

// What a master that has just installed a new file hands over, through its environment, to
// the image that replaces it: enough to go back when the new version does not work.
struct Trial {
  int64_t swapped_ms = 0;  // wall-clock time of the swap
  bool previous_up = false;  // a slave of the previous version had its session up
  std::string old_version, new_version, new_hash;

  std::string Encode() const;
  static std::optional<Trial> Decode(const std::string& text);
};

inline constexpr const char* kTrialEnv = "OVERSEER_TRIAL";
inline constexpr const char* kRefusedEnv = "OVERSEER_REFUSED_MD5";

class Master {
 public:
  explicit Master(Config& c) : c_(c) {}
  // Ends the process, or returns why supervising could not start.
  Result<> Run();

  // The check of a new program file; by_signal when a signal asked for it now.
  void Check(bool by_signal);

 private:
  Result<> CheckBinary();
  void InitFetcher();
  void StartPeriodicChecks();
  void PeriodicChecks(std::stop_token stop);
  void SignalLoop();
  void HandleSignal(int sig, pid_t from);
  Result<> Fork();
  [[noreturn]] void ExecSelf();
  void TriggerRestart();
  void TriggerUpgrade();
  void Stop();
  void SendSignal(int sig);
  bool SlaveRunning();
  bool IsCurrentSlave(pid_t pid);
  [[noreturn]] void Exit(int code);
  // The master's diagnostic messages, written only when debugging.
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (c_.Debug) DebugLine(fmt::format(f, std::forward<A>(a)...));
  }
  void DebugLine(const std::string& msg);

  // The check's steps (check.cpp).
  void CheckLocked(bool by_signal, const std::stop_token& cancel);
  std::string CachedVersion(const std::string& tmp);
  struct NewFile;
  std::optional<NewFile> TakeCache(const std::string& tmp);
  std::optional<NewFile> Download(CheckFetchResp& resp, const std::string& tmp);
  bool Prepare(NewFile& f);
  bool Verify(const NewFile& f, CheckFetchResp& resp);
  bool Install(const NewFile& f, const std::string& version);
  bool KeepPrevious();

  // The rollback of a new version that does not work (trial.cpp).
  void StartTrial();
  void OnSlaveEnded(int code, bool asked);
  void OnSessionUp(pid_t from);
  void WatchTrial(std::stop_token stop);
  void RollBack(const std::string& why);

  Config& c_;
  std::string binPath_;
  mode_t binPerms_ = 0;
  std::string binHash_;  // guarded by checkMu_
  std::shared_ptr<Fetcher> fetcher_;

  std::mutex mu_;  // guards slave_, periodic_, restartedGen_
  std::shared_ptr<Child> slave_;
  std::condition_variable restartedCv_;
  uint64_t restartedGen_ = 0;
  std::stop_source periodic_;  // the waiting of the periodic check under way

  std::atomic<bool> restarting_{false}, needUpdate_{false}, stopping_{false};
  std::atomic<bool> sessionUp_{false};  // a slave of this image had its session up
  std::mutex checkMu_;                  // one check at a time
  int downloadCount_ = 0;               // guarded by checkMu_

  std::optional<Trial> trial_;  // set while this version is on trial; read-only once started
  std::atomic<int> trialCrashes_{0};
  std::atomic<bool> rolledBack_{false};
  // What the next image is told (guarded by mu_): its trial, and the file refused since its
  // version was rolled back (by MD5).
  std::optional<Trial> nextTrial_;
  std::string refused_;

  std::mutex exitMu_;
  TaskGroup tasks_;  // restart, upgrade and stop requests
  // The master's threads live as long as its process, which ends by Exit or by replacing
  // its image; nothing joins them.
  std::jthread signals_, checks_, trialWatch_;
};

// Milliseconds of the wall clock: a trial's start must mean the same to the next image.
int64_t WallMillis();

// The swap of a new program file into place (rename, else a copy through "<dst>.progressing").
Result<> Move2(const std::string& dst, const std::string& src);

// Runs path with "--version" for at most `limit`; the combined output, or why it failed.
struct VersionRun {
  std::string out;
  Result<> status;
  bool timed_out = false;
};
// Standard error joins the output when combined.
VersionRun RunVersion(const std::string& path, std::chrono::milliseconds limit, bool combined);
// The last space-separated word of the trimmed text.
std::string LastWord(const std::string& text);

// Checks a detached Ed25519 signature of the file at path with a public key in PEM.
Result<> VerifySignature(const std::string& path, const std::string& sig, const std::string& public_key_pem);

}  // namespace zorvane::overseer
