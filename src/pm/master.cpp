/*
 * Keeps the table of services: loads it from a TOML file, starts and stops the processes it lists,
 * restarts those that die and writes the table back. InitMaster reads the file, kills processes
 * left by an earlier daemon, revives the services and then starts two threads, one for restarts
 * reported by the watcher and one that refreshes the states. These threads and the public calls
 * share procs_ under mu_; the methods ending in Locked expect their caller to hold it. Reads and
 * writes of the file are serialised by a mutex in the process and a lock file beside the table.
 */
#include "pm/master.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

// Has to stand before the include, which reads it to choose how the library is built in.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "common/atomicfile.h"
#include "common/fileutil.h"
#include "common/lockfile.h"
#include "common/log.h"
#include "common/process.h"
#include "common/sleep.h"

namespace zorvane::pm {

namespace {

const logging::Module kLog{"pm"};

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
  return s + "]";
}

// A missing credential prints as <nil>, which keeps it apart from one whose ids are all 0.
std::string CredText(const std::optional<ProcCredential>& c) {
  if (!c) return "<nil>";
  std::string g;
  for (size_t i = 0; i < c->Groups.size(); i++) g += (i ? " " : "") + std::to_string(c->Groups[i]);
  return fmt::format("{{Uid:{} Gid:{} Groups:[{}] NoSetGroups:{}}}", c->Uid, c->Gid, g,
                     c->NoSetGroups);
}

toml::array StrArray(const std::vector<std::string>& v) {
  toml::array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string Str(const toml::table& t, std::string_view k) {
  return t[k].value<std::string>().value_or("");
}
int64_t Int(const toml::table& t, std::string_view k) { return t[k].value<int64_t>().value_or(0); }
// Elements that yield no string are dropped, so the result can be shorter than the array; a
// missing key gives an empty list.
std::vector<std::string> Strs(const toml::table& t, std::string_view k) {
  std::vector<std::string> out;
  if (auto* a = t[k].as_array())
    for (auto& e : *a)
      if (auto v = e.value<std::string>()) out.push_back(*v);
  return out;
}

// One in-process mutex in front of the cross-process lock on "<table>.tmp". That file is a
// lock only: the table is replaced through an AtomicFile of its own name, so no writer
// renames the locked file away from under one that waits for it.
std::mutex g_file_mu;

// Lock takes g_file_mu first and the file lock second, so threads of this process queue on the
// mutex and one at a time goes on to the file. Close gives them back in the reverse order. Make
// alone does not take the mutex; locked_ records whether this object holds it.
class FileMutex {
 public:
  static Result<FileMutex> Make(const std::string& path) {
    std::string tmp = path + ".tmp";
    auto f = LockFile::Open(tmp, LockFile::Mode::Exclusive, 0777);
    if (!f) {
      ZLOG_ERROR(kLog, "Create file handle and mutex error: {}", f.error().msg);
      return tl::unexpected(f.error());
    }
    return FileMutex(std::move(*f));
  }
  // The source's locked_ becomes false, so its destructor does not unlock a mutex that now belongs
  // to the new object.
  FileMutex(FileMutex&& o) noexcept : file_(std::move(o.file_)), locked_(std::exchange(o.locked_, false)) {}
  ~FileMutex() { Close(); }
  // A failed lock is the caller's failure: the table stays as it is and the daemon goes on.
  Result<> Lock() {
    g_file_mu.lock();
    if (auto r = file_.Lock(LockFile::Mode::Exclusive); !r) {
      g_file_mu.unlock();
      ZLOG_ERROR(kLog, "File mutex lock error: {}", r.error().msg);
      return r;
    }
    locked_ = true;
    return {};
  }
  // Runs twice on the usual path, once by an explicit call and once from the destructor; the
  // exchange makes sure that g_file_mu is unlocked a single time.
  void Close() {
    file_.Unlock();
    if (std::exchange(locked_, false)) g_file_mu.unlock();
  }

 private:
  explicit FileMutex(LockFile f) : file_(std::move(f)) {}
  LockFile file_;
  bool locked_ = false;
};

}  // namespace

// Derives the service's folder and files from SysFolder and Name: "/ws/.pmgo/" and "web" give the
// Path "/ws/.pmgo/web" and the Outfile "/ws/.pmgo/web/web.out". One trailing slash is dropped
// first, so the joined path has no double slash. Nothing is started or created on disk here.
std::shared_ptr<Proc> NewProcess(const Bin& bin) {
  std::string sys = bin.SysFolder;
  if (!sys.empty() && sys.back() == '/') sys.pop_back();
  auto p = std::make_shared<Proc>();
  p->Path = sys + "/" + bin.Name;
  p->Pidfile = p->Path + "/" + bin.Name + ".pid";
  p->Outfile = p->Path + "/" + bin.Name + ".out";
  p->Errfile = p->Path + "/" + bin.Name + ".err";
  p->Name = bin.Name;
  p->Cmd = bin.Cmd;
  p->Args = bin.Args;
  p->WorkingDir = bin.WorkingDir;
  p->Envs = bin.Envs;
  p->KeepAlive = bin.KeepAlive;
  p->Chroot = bin.Chroot;
  p->Credential = bin.Credential;
  p->SetPid(0);
  return p;
}

// Writes the field names that DecodeTable reads, so a field added to one has to be added to the
// other. Services are keyed by Name under Procs, and insert does not replace an existing key, so
// names must be unique in m.
std::string EncodeTable(const DecodableMaster& m) {
  toml::table root;
  root.insert("SysFolder", m.SysFolder);
  root.insert("PidFile", m.PidFile);
  root.insert("OutFile", m.OutFile);
  root.insert("ErrFile", m.ErrFile);
  root.insert("Watcher", toml::table{});
  toml::table procs;
  for (const auto& p : m.Procs) {
    toml::table t;
    t.insert("Name", p->Name);
    t.insert("Cmd", p->Cmd);
    t.insert("Args", StrArray(p->Args));
    t.insert("Path", p->Path);
    t.insert("Pidfile", p->Pidfile);
    t.insert("Outfile", p->Outfile);
    t.insert("Errfile", p->Errfile);
    t.insert("KeepAlive", p->KeepAlive);
    t.insert("WorkingDir", p->WorkingDir);
    t.insert("Pid", p->Pid());
    t.insert("Envs", StrArray(p->Envs));
    t.insert("Chroot", p->Chroot);
    // Together these two let KillLeftOver tell, after a daemon restart, whether the saved pid
    // still means the same process.
    t.insert("LeaderStartTicks", p->LeaderStartTicks);
    t.insert("LeaderBootId", p->LeaderBootId);
    ProcStatus st = p->StatusCopy();
    toml::table s;
    s.insert("Status", st.Status);
    s.insert("Restarts", st.Restarts);
    s.insert("StartTime", st.StartTime);
    s.insert("Uptime", st.Uptime);
    if (st.Sys) s.insert("Sys", toml::table{{"CPU", st.Sys->CPU}, {"Memory", st.Sys->Memory}});
    t.insert("Status", std::move(s));
    // Left out when there is none, so that decoding gives an empty optional again. EnableBin
    // compares credentials, and a block of zeros would count as a change.
    if (p->Credential) {
      toml::array g;
      // TOML integers are signed 64-bit, so each uint32_t id fits without loss.
      for (auto x : p->Credential->Groups) g.push_back(static_cast<int64_t>(x));
      t.insert("Credential", toml::table{{"Uid", static_cast<int64_t>(p->Credential->Uid)},
                                         {"Gid", static_cast<int64_t>(p->Credential->Gid)},
                                         {"Groups", std::move(g)},
                                         {"NoSetGroups", p->Credential->NoSetGroups}});
    }
    procs.insert(p->Name, std::move(t));
  }
  root.insert("Procs", std::move(procs));
  std::ostringstream os;
  os << toml::toml_formatter(root);
  os << "\n";
  return os.str();
}

// Text that is not valid TOML is an error, while a missing key just takes its default. The
// parser's exception is turned into a Result here, so callers need no try block.
Result<DecodableMaster> DecodeTable(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err(std::string(e.description()));
  }
  DecodableMaster m;
  m.SysFolder = Str(root, "SysFolder");
  m.PidFile = Str(root, "PidFile");
  m.OutFile = Str(root, "OutFile");
  m.ErrFile = Str(root, "ErrFile");
  if (auto* procs = root["Procs"].as_table()) {
    for (auto& [key, node] : *procs) {
      auto* t = node.as_table();
      if (!t) continue;
      auto p = std::make_shared<Proc>();
      p->Name = Str(*t, "Name");
      p->Cmd = Str(*t, "Cmd");
      p->Args = Strs(*t, "Args");
      p->Path = Str(*t, "Path");
      p->Pidfile = Str(*t, "Pidfile");
      p->Outfile = Str(*t, "Outfile");
      p->Errfile = Str(*t, "Errfile");
      // Without the key the service counts as not kept alive, and Revive then does not start it.
      p->KeepAlive = (*t)["KeepAlive"].value<bool>().value_or(false);
      p->WorkingDir = Str(*t, "WorkingDir");
      // This is the pid of an earlier daemon's run; InitMaster hands it to KillLeftOver and then
      // overwrites it.
      p->SetPid(Int(*t, "Pid"));
      p->Envs = Strs(*t, "Envs");
      p->Chroot = Str(*t, "Chroot");
      p->LeaderStartTicks = Int(*t, "LeaderStartTicks");
      p->LeaderBootId = Str(*t, "LeaderBootId");
      ProcStatus st;
      if (auto* s = (*t)["Status"].as_table()) {
        st.Status = Str(*s, "Status");
        st.Restarts = Int(*s, "Restarts");
        st.StartTime = Int(*s, "StartTime");
        st.Uptime = Str(*s, "Uptime");
        if (auto* sys = (*s)["Sys"].as_table()) {
          st.Sys = SysInfo{(*sys)["CPU"].value<double>().value_or(0),
                           (*sys)["Memory"].value<double>().value_or(0)};
        }
      }
      p->SetStatusRecord(st);
      if (auto* c = (*t)["Credential"].as_table()) {
        ProcCredential cr;
        cr.Uid = static_cast<uint32_t>(Int(*c, "Uid"));
        cr.Gid = static_cast<uint32_t>(Int(*c, "Gid"));
        if (auto* g = (*c)["Groups"].as_array())
          for (auto& e : *g)
            if (auto v = e.value<int64_t>()) cr.Groups.push_back(static_cast<uint32_t>(*v));
        cr.NoSetGroups = (*c)["NoSetGroups"].value<bool>().value_or(false);
        p->Credential = cr;
      }
      // A record without a Name takes its table key, so [Procs.web] becomes the service "web".
      // InitMaster files services by this name.
      if (p->Name.empty()) p->Name = std::string(key.str());
      m.Procs.push_back(std::move(p));
    }
  }
  return m;
}

// Reads and decodes the table under both locks. A table that does not exist yet is an empty one,
// so a first run succeeds; other failures are returned, and InitMaster then refuses to start.
Result<DecodableMaster> SafeReadTomlFile(const std::string& path) {
  auto fm = FileMutex::Make(path);
  // No folder yet: no table either.
  if (!fm && fm.error().IsNotExist() && !FileExists(path)) return DecodableMaster{};
  ZTRY(fm);
  ZTRY(fm->Lock());
  auto text = ReadFile(path);
  Result<DecodableMaster> res;
  if (!text) {
    if (text.error().IsNotExist()) {
      res = DecodableMaster{};
    } else {
      res = tl::unexpected(text.error());
    }
  } else {
    res = DecodeTable(*text);
  }
  fm->Close();
  if (!res) ZLOG_ERROR(kLog, "Read toml file errer: {}", res.error().msg);
  return res;
}

// Replaces the whole table while holding both locks. The steps are create, write, sync and commit,
// and the first one that fails skips the rest, so Commit is reached only with the full text
// written and synced.
Result<> SafeWriteTomlFile(const DecodableMaster& m, const std::string& path) {
  auto fm = FileMutex::Make(path);
  ZTRY(fm);
  ZTRY(fm->Lock());
  std::string text = EncodeTable(m);
  AtomicFile::Options opts;
  opts.umask = true;  // 0777 less the umask, as a plain create gives
  auto f = AtomicFile::Create(path, 0777, opts);
  Result<> res = f ? f->Write(text) : Result<>(tl::unexpected(f.error()));
  if (!res) {
    ZLOG_ERROR(kLog, "Write toml file errer: {}", res.error().msg);
  } else if (res = f->Sync(); !res) {
    ZLOG_ERROR(kLog, "Sync toml file error: {}", res.error().msg);
  } else {
    res = f->Commit();
  }
  fm->Close();
  return res;
}

Result<> DeleteFile(const std::string& path) { return RemoveFile(path); }

// Kills the process group of a service that an earlier daemon started, after proving that the
// saved pid still belongs to it. Process ids are reused, so the pid alone is no proof. Returns
// true only when the kill signal was sent; a pid of 0 or less, or an identity that does not match,
// returns false with nothing killed.
bool KillLeftOver(const Proc& p) {
  const pid_t pid = static_cast<pid_t>(p.Pid());
  if (pid <= 0) return false;
  bool same = false;
  if (!p.LeaderBootId.empty() && p.LeaderStartTicks > 0) {
    // Ids of another boot name nothing of ours.
    if (p.LeaderBootId != BootId()) return false;
    // Signal 0 only asks whether the process exists; EPERM means that it does but belongs to
    // another user.
    if (::kill(pid, 0) == 0 || errno == EPERM) {
      auto ticks = ProcStartTicks(pid);
      // A saved pid 500 with start ticks 9000 does not match a process 500 that started at 12000:
      // the number was reused, and the new process is left alone.
      same = ticks && *ticks == p.LeaderStartTicks;
    } else {
      // The leader is gone, but what it started may remain in its group. The kernel hands
      // out no process id that is still the id of a living group, so the group can only
      // be the one the leader made.
      same = ::kill(-pid, 0) == 0;
    }
  } else {
    // Written by a daemon that kept no identity: the leader must still run the program.
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      std::string cmd = p.Cmd;
      // The exe link names the resolved file, so Cmd has to be resolved the same way: a bare "sh"
      // is first looked up to a path such as "/bin/sh", and realpath then follows its symbolic
      // links. If either step fails, the text reached so far is compared.
      if (cmd.find('/') == std::string::npos) {
        if (auto lp = LookPath(cmd)) cmd = *lp;
      }
      char real[4096];
      if (::realpath(cmd.c_str(), real)) cmd = real;
      same = exe == cmd;
    }
  }
  if (!same) return false;
  // The negative pid addresses the whole group, so children the service started go with it.
  return ::kill(-pid, SIGKILL) == 0;
}

Master::Master(std::string config_file, MasterOptions opts)
    : config_file_(std::move(config_file)), opts_(opts) {}

// Covers an owner that did not call Stop itself, as on an early return; RunDaemon does call it,
// and then the services are not stopped a second time.
Master::~Master() {
  // Services must not outlive the table that knows them.
  if (!stop_.stop_requested()) (void)Stop();
  watcher_.Close();
  // Both threads use this object through a raw pointer, so they must end before its members are
  // destroyed. The stop request made by now ends their waits.
  if (watch_thread_.joinable()) watch_thread_.join();
  if (status_thread_.joinable()) status_thread_.join();
}

// Builds a running master from the table file. A table that cannot be read or parsed fails the
// call before any service is touched; a service that cannot be revived does not.
Result<std::unique_ptr<Master>> Master::InitMaster(const std::string& config_file,
                                                   MasterOptions opts) {
  // Read before the master exists: a master that is destroyed saves its table, and one
  // that never got the table must not write an empty one over the operator's file.
  auto dm = SafeReadTomlFile(config_file);
  if (!dm) {
    ZLOG_ERROR(kLog, "SafeReadTomlFile failed {}", dm.error().msg);
    return WrapErr(dm.error(), "SafeReadTomlFile failed {}");
  }
  std::unique_ptr<Master> m(new Master(config_file, opts));
  for (auto& p : dm->Procs) {
    // A survivor of an earlier daemon is killed rather than adopted, so that Revive does not start
    // a second copy beside it.
    if (p->Pid() > 0) KillLeftOver(*p);
    ZLOG_INFO(kLog, "proc {{Name:{} Cmd:{} Args:{} Path:{} Pidfile:{} Outfile:{} Errfile:{} "
                    "KeepAlive:{} WorkingDir:{} Pid:{} Envs:{} Chroot:{} Credential:{}}}\n",
              p->Name, p->Cmd, ListText(p->Args), p->Path, p->Pidfile, p->Outfile, p->Errfile,
              p->KeepAlive, p->WorkingDir, p->Pid(), ListText(p->Envs), p->Chroot,
              CredText(p->Credential));
    // Set only after KillLeftOver and the log line have used the saved pid.
    p->SetPid(-1);
    m->procs_[p->Name] = p;
  }
  m->sys_folder_ = dm->SysFolder;
  m->pid_file_ = dm->PidFile;
  m->out_file_ = dm->OutFile;
  m->err_file_ = dm->ErrFile;
  // A new table has no folder yet, so the services go beside the table file:
  // "/ws/.pmgo/config.toml" gives "/ws/.pmgo/".
  if (m->sys_folder_.empty()) {
    std::string dir = DirName(config_file);
    (void)MkdirAll(dir, 0777);
    m->sys_folder_ = dir + "/";
  }
  (void)m->Revive();
  ZLOG_INFO(kLog, "All procs revived...");
  // The threads capture the object's address, not m: returning m moves the pointer while the
  // Master stays where it is.
  Master* raw = m.get();
  m->watch_thread_ = std::thread([raw] { raw->WatchProcs(); });
  m->status_thread_ = std::thread([raw] { raw->UpdateStatus(); });
  return m;
}

std::shared_ptr<Proc> Master::FindLocked(const std::string& name) {
  auto it = procs_.find(name);
  return it == procs_.end() ? nullptr : it->second;
}

// The list shares the live Proc objects instead of copying them, so mu_ has to stay held until the
// text is encoded and written.
Result<> Master::SaveLocked() {
  DecodableMaster dm{sys_folder_, pid_file_, out_file_, err_file_, {}};
  for (auto& [n, p] : procs_) dm.Procs.push_back(p);
  return SafeWriteTomlFile(dm, config_file_);
}

// Does nothing for a live process, so a repeated start succeeds. After a launch, what Start
// returned goes to the watcher, which reports the exit to WatchProcs. A failed save does not fail
// the start, as the process already runs.
Result<> Master::StartLocked(const std::shared_ptr<Proc>& p) {
  if (p->IsAlive()) return {};
  ZLOG_INFO(kLog, "Proc {} not alive, starting now", p->Name);
  auto q = p->Start(opts_.workspace);
  ZTRY(q);
  watcher_.AddProcWatcher(p, *q, opts_.stop_timeout);
  p->SetStatus(ProcState::kRunning);
  p->SetUptime();
  (void)SaveLocked();
  return {};
}

// Does nothing for a process that is not alive. Otherwise the watcher is told first, the process
// is stopped next, and only then is the watcher's answer awaited, so an exit wanted here is not
// taken for a crash to restart.
Result<> Master::StopLocked(const std::shared_ptr<Proc>& p) {
  if (!p->IsAlive()) return {};
  auto done = watcher_.StopWatcher(p->Name);
  ZTRY(p->Stop(opts_.stop_timeout));
  // done is empty when the watcher had nothing to wait for under this name.
  if (done) done->Recv();
  p->NotifyStopped();
  p->SetUptime();
  ZLOG_INFO(kLog, "Proc {} successfully stopped.", p->Name);
  (void)SaveLocked();
  return {};
}

// Also serves a crashed service: StopLocked then returns at once, leaving just the pause and the
// start. The restart is counted first, so a failed attempt counts too.
Result<> Master::RestartLocked(const std::shared_ptr<Proc>& p) {
  p->AddRestart();
  ZTRY(StopLocked(p));
  // Held under the master's lock like the stop before it; a daemon stop cuts it short.
  (void)SleepFor(opts_.restart_pause, stop_.get_token());
  // StartLocked saves only after a launch; the save below also records the new restart count when
  // the start failed.
  auto r = StartLocked(p);
  (void)SaveLocked();
  return r;
}

// Restarts services that are alive, starts dead ones marked KeepAlive and marks the others
// stopped. One service's failure is logged and the loop goes on, so the result is success in each
// case.
Result<> Master::Revive() {
  std::lock_guard lk(mu_);
  ZLOG_INFO(kLog, "Reviving all processes");
  for (auto& [name, p] : procs_) {
    ZLOG_INFO(kLog, "Restoring proc {}", name);
    Result<> r;
    if (p->IsAlive()) {
      r = StopLocked(p);
      if (r) r = StartLocked(p);
    } else if (p->KeepAlive) {
      r = StartLocked(p);
    } else {
      p->NotifyStopped();
    }
    if (!r) ZLOG_INFO(kLog, "Failed to restore {}: {}", name, r.error().msg);
  }
  return {};
}

// Handles the exits reported by the watcher until a stop is requested. An event carries the Proc
// object itself and is checked by pointer, not by name: when a service was deleted and enabled
// again under the same name, the old object's event does not restart the new one.
void Master::WatchProcs() {
  for (;;) {
    auto got = watcher_.RestartProc().Recv(stop_.get_token());
    if (!got) return;
    const std::shared_ptr<Proc>& p = *got;
    std::lock_guard lk(mu_);
    if (p->KeepAlive) {
      ZLOG_INFO(kLog, "Restarting proc {}.", p->Name);
      if (p->IsAlive()) ZLOG_WARN(kLog, "Proc {} was supposed to be dead, but it is alive.", p->Name);
      // The stop may have been requested while this thread waited for mu_. Restarting now could
      // start a service that Stop has already stopped.
      if (stop_.stop_requested()) return;
      // A service deleted meanwhile is not brought back.
      if (FindLocked(p->Name) != p) continue;
      if (auto r = RestartLocked(p); !r) {
        ZLOG_WARN(kLog, "Could not restart process {} due to {}.", p->Name, r.error().msg);
      }
    } else {
      if (p->IsAlive()) {
        p->SetStatus(ProcState::kRunning);
      } else {
        p->NotifyStopped();
      }
      ZLOG_INFO(kLog, "Proc {} does not have keep alive set. Will not be restarted.", p->Name);
    }
  }
}

void Master::UpdateStatus() {
  do {
    // The guard's scope ends with the loop body, so mu_ is free during the sleep in the condition.
    std::lock_guard lk(mu_);
    for (auto& [n, p] : procs_) {
      if (p->IsAlive()) {
        p->SetStatus(ProcState::kRunning);
      } else {
        p->NotifyStopped();
      }
    }
  } while (SleepFor(opts_.status_interval, stop_.get_token()));
}

// Starts a service that is not in the table yet; a known name is refused, and EnableBin deletes
// the old service first when its settings changed.
Result<> Master::RunProc(Bin bin) {
  std::lock_guard lk(mu_);
  if (procs_.count(bin.Name)) {
    ZLOG_WARN(kLog, "Proc {} already exist.", bin.Name);
    return Err("Trying to start a process that already exist.");
  }
  // The folder comes from the master whatever the caller sent, so all services live under the same
  // one.
  bin.SysFolder = sys_folder_;
  auto p = NewProcess(bin);
  auto q = p->Start(opts_.workspace);
  ZTRY(q);
  // Entered only after a successful Start, so a program that cannot be launched leaves no record
  // behind.
  procs_[p->Name] = p;
  (void)SaveLocked();
  watcher_.AddProcWatcher(p, *q, opts_.stop_timeout);
  p->SetStatus(ProcState::kRunning);
  return {};
}

Result<> Master::StartProcess(const std::string& name) {
  std::lock_guard lk(mu_);
  auto p = FindLocked(name);
  if (!p) return Err("Unknown process.");
  return StartLocked(p);
}

Result<> Master::StopProcess(const std::string& name) {
  std::lock_guard lk(mu_);
  auto p = FindLocked(name);
  if (!p) return Err("Unknown process.");
  return StopLocked(p);
}

Result<> Master::RestartProcess(const std::string& name) {
  std::lock_guard lk(mu_);
  auto p = FindLocked(name);
  if (!p) return Err("unknow process.");
  return RestartLocked(p);
}

// An unknown name counts as success, so deleting twice is no error. If the stop fails, the service
// stays in the table. The local p keeps the object alive after the erase for its Delete call.
Result<> Master::DeleteLocked(const std::string& name) {
  ZLOG_INFO(kLog, "Trying to delete proc {}", name);
  auto p = FindLocked(name);
  if (!p) return {};
  ZTRY(StopLocked(p));
  procs_.erase(name);
  ZTRY(p->Delete());
  ZLOG_INFO(kLog, "Successfully deleted proc {}", name);
  return {};
}

Result<> Master::DeleteProcess(const std::string& name) {
  std::lock_guard lk(mu_);
  return DeleteLocked(name);
}

Result<> Master::SaveProcs() {
  std::lock_guard lk(mu_);
  return SaveLocked();
}

Result<> Master::Stop() {
  // Requested before taking mu_: RestartLocked may be sleeping with the lock held, and the request
  // cuts that pause short. It also ends the waits of both threads.
  stop_.request_stop();
  std::lock_guard lk(mu_);
  ZLOG_INFO(kLog, "Stopping pmgo...");
  // Errors are ignored here so that one service that will not stop does not keep the others
  // running.
  for (auto& [name, p] : procs_) {
    ZLOG_INFO(kLog, "Stopping proc {}", name);
    (void)StopLocked(p);
  }
  ZLOG_INFO(kLog, "Saving and returning list of procs.");
  return SaveLocked();
}

// Brings a service to the wanted settings, whatever its present state: an unknown one is started,
// an unchanged live one is left alone, an unchanged dead one is restarted, and a changed one is
// deleted and started anew. Only the first difference found is put in the log.
Result<> Master::EnableBin(const Bin& bin) {
  std::shared_ptr<Proc> p;
  std::string diff;
  {
    std::lock_guard lk(mu_);
    p = FindLocked(bin.Name);
    if (p) {
      std::vector<std::string> want_env = bin.Envs;
      // Environment order does not matter: "B=2", "A=1" equals "A=1", "B=2" once both are sorted.
      // The stored list is sorted in place. Arguments are compared in order, since their position
      // has meaning.
      std::sort(want_env.begin(), want_env.end());
      std::sort(p->Envs.begin(), p->Envs.end());
      if (bin.Cmd != p->Cmd) {
        diff = fmt::format("cmd changed, expect:{}, actual:{}", bin.Cmd, p->Cmd);
      } else if (bin.Args != p->Args) {
        diff = fmt::format("args changed, expect:{}, actual:{}", ListText(bin.Args), ListText(p->Args));
      } else if (want_env != p->Envs) {
        diff = fmt::format("env changed, expect:{}, actual:{}", ListText(want_env), ListText(p->Envs));
      } else if (bin.Chroot != p->Chroot) {
        diff = fmt::format("chroot changed, expect:{}, actual:{}", bin.Chroot, p->Chroot);
      } else if (bin.Credential != p->Credential) {
        diff = fmt::format("credentials changed, diff: {} -> {}", CredText(p->Credential),
                           CredText(bin.Credential));
      }
    }
  }
  // The calls from here on take mu_ themselves, which is why the block above had to release it.
  if (!p) {
    ZTRY(RunProc(bin));
    // RunProc saves before it marks the service as running; this second save records that state.
    return SaveProcs();
  }
  if (diff.empty()) {
    if (p->IsAlive()) return {};
    return RestartProcess(bin.Name);
  }
  ZLOG_WARN(kLog, "process changed({}) should update and restarting", diff);
  ZTRY(DeleteProcess(bin.Name));
  ZTRY(RunProc(bin));
  return SaveProcs();
}

// An unknown name gives an empty map, which the command line reports as not found. Arguments are
// joined by single spaces for display, so an argument containing a space cannot be told from two.
std::map<std::string, std::string> Master::ProcInfo(const std::string& name) {
  std::lock_guard lk(mu_);
  auto p = FindLocked(name);
  if (!p) return {};
  ProcStatus st = p->GetStatus();
  std::string args;
  for (size_t i = 0; i < p->Args.size(); i++) args += (i ? " " : "") + p->Args[i];
  return {{"pid", std::to_string(p->Pid())},
          {"outFile", p->Outfile},
          {"pidFile", p->Pidfile},
          {"errorFile", p->Errfile},
          {"path", p->Path},
          {"args", args},
          {"name", p->Name},
          {"uptime", st.Uptime},
          {"status", st.Status},
          {"restart", std::to_string(st.Restarts)},
          {"chroot", p->Chroot}};
}

// The shared pointers keep each Proc alive for the caller, even when it is deleted from the table
// after the lock is released.
std::vector<std::shared_ptr<Proc>> Master::ListProcs() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Proc>> out;
  for (auto& [n, p] : procs_) out.push_back(p);
  return out;
}

std::vector<Master::Row> Master::MonitStatus() {
  std::lock_guard lk(mu_);
  std::vector<Row> rows;
  for (auto& [n, p] : procs_) {
    Row r{p->Name, p->Pid(), {}};
    r.Status = p->GetStatus();
    rows.push_back(std::move(r));
  }
  return rows;
}

// More than a lookup: a known service that is not alive is restarted first. False means an unknown
// name, while a failed restart comes back as an error. The lock is released before RestartProcess,
// which takes it again.
Result<bool> Master::IsExistProc(const std::string& name) {
  std::shared_ptr<Proc> p;
  {
    std::lock_guard lk(mu_);
    p = FindLocked(name);
  }
  if (!p) return false;
  if (!p->IsAlive()) {
    ZTRY(RestartProcess(name));
  }
  return true;
}

}  // namespace zorvane::pm
