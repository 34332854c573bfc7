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
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fields.h"
#include "common/process.h"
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

// Exit report of a started child: success for exit status 0, else the wait error.
using ExitResult = Result<>;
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

// A service's state. Its text ("" before the first start) is what the table, the socket's
// records and the log show.
enum class ProcState { kNone, kStarted, kRunning, kWaitingStopped, kStopped };
std::string_view StateText(ProcState s);
// A text of another version reads as kNone.
ProcState ParseState(std::string_view text);

// One supervised service. Its record (the public fields) belongs to the master: written
// only before the service joins the table or under the master's lock, and read only there.
// What the stop, exit and status paths touch on other threads is held by Live, which has
// a rule of its own.
class Proc {
 public:
  Proc();
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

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
  // The status record as the table and the socket carry it.
  ProcStatus StatusCopy() const;
  void SetStatusRecord(const ProcStatus& st);

  // Starts the child with its output captured; the queue reports its exit. workspace names
  // the shell that diagnostic services are given.
  Result<ExitQueue> Start(const std::string& workspace);
  Result<> Stop(std::chrono::milliseconds timeout = kDefaultStopTimeout);
  Result<> ForceStop();
  bool IsAlive() const;
  // Forgets the child handle and removes the pid file.
  void release();
  // release, then the output files and the service's folder.
  Result<> Delete();

  void AddRestart();
  void NotifyStopped();
  void SetStatus(ProcState s);
  void SetUptime();
  void SetSysInfo();
  // The record refreshed from the child: uptime and usage while it lives, else stopped.
  ProcStatus GetStatus();
  // Blocks until the started child has ended and its group was cleaned up (tests).
  bool WaitExited(std::chrono::milliseconds timeout);

 private:
  struct Run;
  // The run state: every member is guarded by mu.
  struct Live {
    mutable std::mutex mu;
    int64_t pid = -1;
    ProcState state = ProcState::kNone;
    int64_t restarts = 0;
    int64_t start_time = 0;
    std::string uptime;
    std::optional<SysInfo> sys;
    std::shared_ptr<Run> run;
    std::vector<std::shared_ptr<Run>> old_runs;
  };

  std::string StartDir() const;
  Result<std::vector<std::string>> ChildEnv(const std::string& workspace) const;
  SpawnOptions ChildOptions(const std::string& dir, std::vector<std::string> env) const;
  std::shared_ptr<Run> Watch(Child child);
  Result<> Record(const std::shared_ptr<Run>& run);
  std::shared_ptr<Run> CurrentRun() const;
  void RetireLocked();

  Live live_;
};

}  // namespace zorvane::pm
