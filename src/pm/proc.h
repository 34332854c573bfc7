#pragma once
// One supervised service: its persisted record, how it is started with its output captured
// into rotating files, stopped, probed and cleaned up.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fields.h"
#include "common/queue.h"

namespace zorvane::pm {

// The records below travel on the daemon's socket; peers of other versions read them, so
// integers go in their smallest form and a value of the wrong type reads as missing.
struct SysInfo {
  double CPU = 0;     // percent of one CPU over the process's life
  double Memory = 0;  // resident set as percent of the machine's memory
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("CPU", "CPU", &SysInfo::CPU),
                           Field("Memory", "Memory", &SysInfo::Memory));
  }
};

struct ProcStatus {
  std::string Status;
  int64_t Restarts = 0;
  int64_t StartTime = 0;
  std::string Uptime;
  std::optional<SysInfo> Sys;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Status", "Status", &ProcStatus::Status),
                           Field("Restarts", "Restarts", &ProcStatus::Restarts, kCompactInt),
                           Field("StartTime", "StartTime", &ProcStatus::StartTime, kCompactInt),
                           Field("Uptime", "Uptime", &ProcStatus::Uptime),
                           Field("Sys", "Sys", &ProcStatus::Sys));
  }
};

struct ProcCredential {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::vector<uint32_t> Groups;
  bool NoSetGroups = false;
  bool operator==(const ProcCredential&) const = default;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Uid", "Uid", &ProcCredential::Uid, kCompactInt),
                           Field("Gid", "Gid", &ProcCredential::Gid, kCompactInt),
                           Field("Groups", "Groups", &ProcCredential::Groups, kCompactInt),
                           Field("NoSetGroups", "NoSetGroups", &ProcCredential::NoSetGroups));
  }
};

// Exit report of a started child: nullopt for exit status 0, else the wait error.
using ExitResult = std::optional<Error>;
using ExitQueue = std::shared_ptr<Queue<ExitResult>>;

inline constexpr std::chrono::milliseconds kDefaultStopTimeout{30000};

// "59s", "1m", "23h", "29d", "11M", "2y" from two Unix times in seconds.
std::string FormatUptime(int64_t start, int64_t now);

// Daemon environment overlaid with the service's entries (later names win).
// An entry without "=" fails with "invalid segs: <entry>".
Result<std::vector<std::string>> MergeEnvs(const std::vector<std::string>& base,
                                           const std::vector<std::string>& extra);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<int64_t> ProcStartTicks(pid_t pid);
// This boot's id; empty when unknown.
const std::string& BootId();

class ProcContainer {
 public:
  virtual ~ProcContainer() = default;
  virtual void AddRestart() = 0;
  virtual Result<> Delete() = 0;
  virtual std::vector<std::string> GetArgs() const = 0;
  virtual std::string GetChroot() const = 0;
  virtual std::string GetCmd() const = 0;
  virtual std::optional<ProcCredential> GetCredential() const = 0;
  virtual std::vector<std::string> GetEnv() const = 0;
  virtual std::string GetErrFile() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetOutFile() const = 0;
  virtual std::string GetPath() const = 0;
  virtual int64_t GetPid() const = 0;
  virtual std::string GetPidFile() const = 0;
  virtual ProcStatus GetStatus() = 0;
  virtual std::string Identifier() const = 0;
  virtual bool IsAlive() const = 0;
  virtual void NotifyStopped() = 0;
  virtual Result<ExitQueue> Restart(std::chrono::milliseconds timeout = kDefaultStopTimeout) = 0;
  virtual void SetStatus(const std::string& word) = 0;
  virtual void SetSysInfo() = 0;
  virtual void SetUptime() = 0;
  virtual bool ShouldKeepAlive() const = 0;
  virtual Result<ExitQueue> Start() = 0;
  virtual Result<> Stop(std::chrono::milliseconds timeout = kDefaultStopTimeout) = 0;
  virtual void release() = 0;
};

class Proc final : public ProcContainer {
 public:
  Proc();
  ~Proc() override;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Persisted fields (written under the master's lock; Pid and Status also from stops and
  // status requests, hence guarded by mu_ for readers that run elsewhere).
  std::string Name;
  std::string Cmd;
  std::vector<std::string> Args;
  std::string Path;
  std::string Pidfile;
  std::string Outfile;
  std::string Errfile;
  bool KeepAlive = false;
  std::string WorkingDir;
  std::vector<std::string> Envs;
  std::string Chroot;
  std::optional<ProcCredential> Credential;
  // Who the recorded Pid was when it was started: its start time in clock ticks since boot
  // and the boot id. A left-over group is only signalled when the leader still matches.
  int64_t LeaderStartTicks = 0;
  std::string LeaderBootId;

  int64_t Pid() const;
  void SetPid(int64_t pid);
  ProcStatus StatusCopy() const;
  void SetStatusRecord(const ProcStatus& st);

  void AddRestart() override;
  Result<> Delete() override;
  std::vector<std::string> GetArgs() const override { return Args; }
  std::string GetChroot() const override { return Chroot; }
  std::string GetCmd() const override { return Cmd; }
  std::optional<ProcCredential> GetCredential() const override { return Credential; }
  std::vector<std::string> GetEnv() const override { return Envs; }
  std::string GetErrFile() const override { return Errfile; }
  std::string GetName() const override { return Name; }
  std::string GetOutFile() const override { return Outfile; }
  std::string GetPath() const override { return Path; }
  int64_t GetPid() const override { return Pid(); }
  std::string GetPidFile() const override { return Pidfile; }
  ProcStatus GetStatus() override;
  std::string Identifier() const override { return Name; }
  bool IsAlive() const override;
  void NotifyStopped() override;
  Result<ExitQueue> Restart(std::chrono::milliseconds timeout = kDefaultStopTimeout) override;
  void SetStatus(const std::string& word) override;
  void SetSysInfo() override;
  void SetUptime() override;
  bool ShouldKeepAlive() const override { return KeepAlive; }
  Result<ExitQueue> Start() override;
  Result<> Stop(std::chrono::milliseconds timeout = kDefaultStopTimeout) override;
  void release() override;

  Result<> ForceStop();
  std::string GetWorkingDir() const { return WorkingDir; }
  void ResetUpTime();
  // Blocks until the started child has ended and its group was cleaned up (tests).
  bool WaitExited(std::chrono::milliseconds timeout);

 private:
  struct Run;
  std::shared_ptr<Run> CurrentRun() const;
  void RetireLocked();

  mutable std::mutex mu_;  // guards pid_, status_, run_
  int64_t pid_ = -1;
  ProcStatus status_;
  std::shared_ptr<Run> run_;
  std::vector<std::shared_ptr<Run>> old_runs_;
};

}  // namespace zorvane::pm
