#pragma once
// The process table of the process-manager daemon: persisted in a TOML file, revived at
// start, kept alive by restarting services that exit, refreshed every 30 seconds.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "pm/proc.h"
#include "pm/watcher.h"

namespace zorvane::pm {

// A service to enable; also the argument of the remote enable call.
struct Bin {
  std::string Name;
  std::string Cmd;
  std::string SysFolder;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::vector<std::string> Envs;
  bool KeepAlive = false;
  std::string Chroot;
  std::optional<ProcCredential> Credential;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "Name", &Bin::Name), Field("Cmd", "Cmd", &Bin::Cmd),
                           Field("SysFolder", "SysFolder", &Bin::SysFolder),
                           Field("Args", "Args", &Bin::Args),
                           Field("WorkingDir", "WorkingDir", &Bin::WorkingDir),
                           Field("Envs", "Envs", &Bin::Envs),
                           Field("KeepAlive", "KeepAlive", &Bin::KeepAlive),
                           Field("Chroot", "Chroot", &Bin::Chroot),
                           Field("Credential", "Credential", &Bin::Credential));
  }
};

std::shared_ptr<Proc> NewProcess(const Bin& bin);

// What the table file holds.
struct DecodableMaster {
  std::string SysFolder, PidFile, OutFile, ErrFile;
  std::vector<std::shared_ptr<Proc>> Procs;
};

// Table file access, serialised across threads and processes by a lock on "<path>.tmp".
Result<DecodableMaster> SafeReadTomlFile(const std::string& path);
Result<> SafeWriteTomlFile(const DecodableMaster& m, const std::string& path);
// TOML text of a table (the pure encoding step) and its decoding.
std::string EncodeTable(const DecodableMaster& m);
Result<DecodableMaster> DecodeTable(std::string_view text);
// Removes a file; a missing file is success.
Result<> DeleteFile(const std::string& path);

struct MasterOptions {
  // The workspace the daemon serves (empty: none).
  std::string workspace;
  std::chrono::milliseconds stop_timeout = kDefaultStopTimeout;
  std::chrono::milliseconds status_interval{30000};
  std::chrono::milliseconds restart_pause{200};
};

class Master {
 public:
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  static Result<std::unique_ptr<Master>> InitMaster(const std::string& config_file,
                                                     MasterOptions opts = {});

  Result<> RunProc(Bin bin);
  Result<> EnableBin(const Bin& bin);
  Result<> StartProcess(const std::string& name);
  Result<> StopProcess(const std::string& name);
  Result<> RestartProcess(const std::string& name);
  Result<> DeleteProcess(const std::string& name);
  Result<> SaveProcs();
  // Daemon shutdown: every service stopped, the table saved; the loops end.
  Result<> Stop();
  Result<> Revive();
  std::map<std::string, std::string> ProcInfo(const std::string& name);
  std::vector<std::shared_ptr<Proc>> ListProcs();
  Result<bool> IsExistProc(const std::string& name);

  struct Row {
    std::string Name;
    int64_t Pid = 0;
    ProcStatus Status;
  };
  // Every service with its refreshed status (the status request).
  std::vector<Row> MonitStatus();

  const std::string& SysFolder() const { return sys_folder_; }

 private:
  explicit Master(std::string config_file, MasterOptions opts);
  Result<> StartLocked(const std::shared_ptr<Proc>& p);
  Result<> StopLocked(const std::shared_ptr<Proc>& p);
  Result<> RestartLocked(const std::shared_ptr<Proc>& p);
  Result<> SaveLocked();
  Result<> DeleteLocked(const std::string& name);
  std::shared_ptr<Proc> FindLocked(const std::string& name);
  void WatchProcs();
  void UpdateStatus();

  const std::string config_file_;
  const MasterOptions opts_;
  std::mutex mu_;  // the master's lock: the table and every lifecycle operation
  std::string sys_folder_, pid_file_, out_file_, err_file_;
  std::map<std::string, std::shared_ptr<Proc>> procs_;
  Watcher watcher_;

  std::stop_source stop_;  // requested by Stop: the loops end, the restart pause too
  std::thread watch_thread_, status_thread_;
};

// Kills the group of a service left over by an earlier daemon, but only when it is
// provably that service's: the boot id matches and either the leader is the process that
// was started (same start time) or the leader is gone and its group still has members.
// For entries without boot id and start time, the leader must run the service's program.
// True when it was signalled.
bool KillLeftOver(const Proc& p);

}  // namespace zorvane::pm
