#include "pm/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "common/fileutil.h"
#include "common/log.h"
#include "common/number.h"
#include "common/process.h"
#include "common/rotate.h"
#include "common/strutil.h"
#include "pm/ioloop.h"

namespace zorvane::pm {

namespace {

const logging::Module kLog{"pm"};

// Output files roll at 51200 kB (of 1000 bytes) on a line end, or at twice that without
// one (progress lines ended by "\r" only); the newest 3 rolls stay.
RotatingFileOptions OutputRotation() {
  RotatingFileOptions o;
  o.max_size_bytes = 51200ULL * 1000;
  o.hard_max_size_bytes = 2 * o.max_size_bytes;
  o.max_backups = 3;
  o.max_age_days = 0;
  o.compress = true;
  o.naming = RotatingFileOptions::Naming::Numbered;
  o.rotate_after_newline = true;
  o.file_mode = 0644;
  // Compressing a roll takes seconds: never in the loop that copies every service's output.
  o.mill = [](const std::string& path, std::function<void()> job) {
    IoLoop::Get().Offload(path, std::move(job));
  };
  return o;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += e + "\n";
  return s;
}

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

bool IsDiagnosticName(const std::string& n) { return n == "dummy" || n == "vekt"; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string FormatUptime(int64_t start, int64_t now) {
  int64_t d = now - start;
  if (d < 60) return std::to_string(d) + "s";
  if (d < 3600) return std::to_string(d / 60) + "m";
  if (d <= 86399) return std::to_string(d / 3600) + "h";
  if (d <= 2591999) return std::to_string(d / 86400) + "d";
  if (d <= 31103999) return std::to_string(d / 2592000) + "M";
  return std::to_string(d / 31104000) + "y";
}

Result<std::vector<std::string>> MergeEnvs(const std::vector<std::string>& base,
                                           const std::vector<std::string>& extra) {
  std::map<std::string, std::string> m;
  for (const auto* list : {&base, &extra}) {
    for (const auto& e : *list) {
      auto eq = e.find('=');
      if (eq == std::string::npos) return Errf("invalid segs: {}", e);
      m[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

std::optional<int64_t> ProcStartTicks(pid_t pid) {
  auto s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return std::nullopt;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto rp = s->rfind(')');
  if (rp == std::string::npos) return std::nullopt;
  auto f = Fields(std::string_view(*s).substr(rp + 1));
  // f[0] is field 3 (state); the start time is field 22.
  if (f.size() < 20) return std::nullopt;
  auto ticks = ParseInt<int64_t>(f[19]);
  if (!ticks) return std::nullopt;
  return *ticks;
}

std::string_view StateText(ProcState s) {
  switch (s) {
    case ProcState::kNone: return "";
    case ProcState::kStarted: return "started";
    case ProcState::kRunning: return "running";
    case ProcState::kWaitingStopped: return "waiting-stopped";
    case ProcState::kStopped: return "stopped";
  }
  return "";
}

ProcState ParseState(std::string_view text) {
  for (ProcState s : {ProcState::kStarted, ProcState::kRunning, ProcState::kWaitingStopped, ProcState::kStopped})
    if (text == StateText(s)) return s;
  return ProcState::kNone;
}

const std::string& BootId() {
  static const std::string id = [] {
    auto s = ReadFile("/proc/sys/kernel/random/boot_id");
    return s ? std::string(TrimSpace(*s)) : std::string();
  }();
  return id;
}

// One started child. Its exit and its output are served by the process-wide I/O loop; a
// thread waits for the exit only on kernels without pidfds.
struct Proc::Run {
  Child child;
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // reaped, and its group signalled while it was still a zombie
  ExitQueue exitq;
  uint64_t out_id = 0, err_id = 0, exit_id = 0;
  std::jthread waiter;

  ~Run() {
    bool ended;
    {
      std::lock_guard lk(mu);
      ended = exited;
    }
    // The daemon is letting go of a child it did not stop: end it rather than hang.
    if (!ended && pid > 0) ::kill(-pid, SIGKILL);
    if (exit_id) WaitExited(std::nullopt);
    auto& loop = IoLoop::Get();
    loop.Remove(exit_id);
    loop.Remove(out_id);
    loop.Remove(err_id);
  }

  // The leader has ended but is not reaped yet: while it is a zombie its id cannot be
  // reused, so the group can be signalled safely to end what it left behind.
  void Reap() {
    ::kill(-pid, SIGTERM);
    ::kill(-pid, SIGKILL);
    auto st = child.Wait();
    {
      std::lock_guard lk(mu);
      exited = true;
    }
    cv.notify_all();
    ExitResult res;
    if (!st) {
      res = tl::unexpected(st.error());
    } else if (!st->Success()) {
      res = tl::unexpected(st->AsError());
    }
    exitq->TrySend(std::move(res));
  }

  bool WaitExited(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lk(mu);
    if (!timeout) {
      cv.wait(lk, [&] { return exited; });
      return true;
    }
    return cv.wait_for(lk, *timeout, [&] { return exited; });
  }
};

namespace {

// Copies one pipe into a rotating file until the pipe ends (or its run is dropped). A file
// that cannot be written is logged once; the pipe is drained all the same so that the
// service never blocks on its output. 0 when the pipe could not be watched (it is closed).
uint64_t CopyOutput(int fd, const std::string& path) {
  auto file = std::make_shared<RotatingFile>(path, OutputRotation());
  auto reported = std::make_shared<bool>(false);
  return IoLoop::Get().AddOutput(UniqueFd(fd), [file, reported](std::string_view data) {
    if (auto w = file->Write(data); !w && !*reported) {
      ZLOG_ERROR(kLog, "failed to write output file {}: {}", file->path(), w.error().msg);
      *reported = true;
    }
  });
}

}  // namespace

Proc::Proc() = default;

Proc::~Proc() = default;

int64_t Proc::Pid() const {
  std::lock_guard lk(live_.mu);
  return live_.pid;
}

void Proc::SetPid(int64_t pid) {
  std::lock_guard lk(live_.mu);
  live_.pid = pid;
}

ProcStatus Proc::StatusCopy() const {
  std::lock_guard lk(live_.mu);
  return ProcStatus{std::string(StateText(live_.state)), live_.restarts, live_.start_time, live_.uptime,
                    live_.sys};
}

void Proc::SetStatusRecord(const ProcStatus& st) {
  std::lock_guard lk(live_.mu);
  live_.state = ParseState(st.Status);
  live_.restarts = st.Restarts;
  live_.start_time = st.StartTime;
  live_.uptime = st.Uptime;
  live_.sys = st.Sys;
}

std::shared_ptr<Proc::Run> Proc::CurrentRun() const {
  std::lock_guard lk(live_.mu);
  return live_.run;
}

Result<ExitQueue> Proc::Start(const std::string& workspace) {
  ZTRY(MkdirAll(DirName(Outfile), 0755));
  const std::string dir = StartDir();
  auto env = ChildEnv(workspace);
  ZTRY(env);
  if (!Chroot.empty()) {
    // The new root is applied in the child only: the daemon's root and directory stay.
    ZLOG_INFO(kLog, "command {} chroot to {}", Name, Chroot);
  }
  auto child = Spawn(ChildOptions(dir, std::move(*env)));
  ZTRY(child);
  auto run = Watch(std::move(*child));
  ZTRY(Record(run));
  return run->exitq;
}

// The service's own folder; without one, "/" inside a new root, else the daemon's.
std::string Proc::StartDir() const {
  if (!WorkingDir.empty()) return WorkingDir;
  if (!Chroot.empty()) return "/";
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// The daemon's environment overlaid with the service's. Diagnostic services have every step
// logged and are given the workspace's bash as SHELL when they set none.
Result<std::vector<std::string>> Proc::ChildEnv(const std::string& workspace) const {
  const std::vector<std::string> daemon_env = Environ();
  const bool diag = IsDiagnosticName(Name);
  if (diag) {
    ZLOG_INFO(kLog, "{} origin env:", Name);
    ZLOG_INFO(kLog, "\n{}\n", Lines(daemon_env));
    ZLOG_INFO(kLog, "pro env:");
    ZLOG_INFO(kLog, "\n{}\n", Lines(Envs));
  }
  auto merged = MergeEnvs(daemon_env, Envs);
  ZTRY(merged);
  if (!diag) return merged;
  ZLOG_INFO(kLog, "{} merge env:", Name);
  ZLOG_INFO(kLog, "\n{}\n", Lines(*merged));
  if (!EnvGet(*merged, "SHELL")) {
    if (!workspace.empty()) {
      ZLOG_INFO(kLog, "workspace:{}", workspace);
      merged->push_back(fmt::format("SHELL={}", JoinPath(JoinPath(workspace, ".psh/bin"), "bash")));
    } else {
      ZLOG_WARN(kLog, "no workspace");
    }
  }
  return merged;
}

SpawnOptions Proc::ChildOptions(const std::string& dir, std::vector<std::string> env) const {
  SpawnOptions so;
  so.argv.push_back(Cmd);
  so.argv.insert(so.argv.end(), Args.begin(), Args.end());
  so.env = std::move(env);
  const char* path = std::getenv("PATH");
  so.path_env = path ? path : "";
  so.dir = dir;
  so.group = SpawnOptions::Group::NewGroup;
  so.pdeathsig = SIGTERM;
  if (Credential) {
    so.cred = zorvane::Credential{Credential->Uid, Credential->Gid, Credential->Groups,
                                  Credential->NoSetGroups};
  }
  so.in = Stdio::Null();
  so.out = Stdio::Pipe();
  so.err = Stdio::Pipe();
  so.chroot = Chroot;
  return so;
}

// The run of a started child: its output copied into the service's files, its exit
// reported to the run's queue.
std::shared_ptr<Proc::Run> Proc::Watch(Child child) {
  auto run = std::make_shared<Run>();
  run->pid = child.pid();
  int out_fd = child.TakeStdout(), err_fd = child.TakeStderr();
  run->child = std::move(child);
  run->out_id = CopyOutput(out_fd, Outfile);
  run->err_id = CopyOutput(err_fd, Errfile);
  run->exitq = std::make_shared<Queue<ExitResult>>(1);
  Run* rp = run.get();
  if (UniqueFd pidfd = OpenPidfd(rp->pid); pidfd) {
    // Readable once the child has ended; it is not reaped until Reap.
    run->exit_id = IoLoop::Get().Add(std::move(pidfd), [rp] {
      rp->Reap();
      return false;
    });
  }
  if (run->exit_id == 0) {
    run->waiter = std::jthread([rp] {
      siginfo_t si{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(rp->pid), &si, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      rp->Reap();
    });
  }
  return run;
}

// Makes run the current one: who its leader is, its pid file, and the "started" state.
Result<> Proc::Record(const std::shared_ptr<Run>& run) {
  auto ticks = ProcStartTicks(run->pid);
  LeaderStartTicks = ticks.value_or(0);
  LeaderBootId = BootId();
  {
    std::lock_guard lk(live_.mu);
    RetireLocked();
    live_.run = run;
    live_.pid = run->pid;
  }
  ZTRY(WriteFile(Pidfile, std::to_string(run->pid), 0660));
  std::lock_guard lk(live_.mu);
  live_.start_time = NowUnix();
  live_.state = ProcState::kStarted;
  return {};
}

Result<> Proc::Stop(std::chrono::milliseconds timeout) {
  auto run = CurrentRun();
  if (!run) return Err("Process does not exist.");
  SetStatus(ProcState::kWaitingStopped);
  bool ended;
  {
    std::lock_guard lk(run->mu);
    ended = run->exited;
  }
  if (!ended) ::kill(-run->pid, SIGTERM);
  // The waiter sends SIGKILL to the group once the leader has ended.
  if (run->WaitExited(timeout)) return {};
  if (::kill(run->pid, 0) == 0) {
    ::kill(-run->pid, SIGKILL);
    run->WaitExited(std::nullopt);
    return {};
  }
  return Err("Process does not exist.");
}

Result<> Proc::ForceStop() {
  auto run = CurrentRun();
  if (!run) return Err("Process does not exist.");
  Result<> res;
  bool ended;
  {
    std::lock_guard lk(run->mu);
    ended = run->exited;
  }
  if (!ended && ::kill(-run->pid, SIGKILL) != 0) res = SysErr("kill", "", errno);
  run->WaitExited(std::nullopt);
  SetStatus(ProcState::kStopped);
  release();
  return res;
}

bool Proc::IsAlive() const {
  std::shared_ptr<Run> run;
  int64_t pid;
  {
    std::lock_guard lk(live_.mu);
    run = live_.run;
    pid = live_.pid;
  }
  if (pid <= 0) return false;
  // With the handle of the started child its own state is the truth: its id may already
  // name another process once it was reaped.
  if (run && run->pid == pid) {
    std::lock_guard lk(run->mu);
    return !run->exited;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void Proc::release() {
  {
    std::lock_guard lk(live_.mu);
    if (live_.run) RetireLocked();
  }
  (void)RemoveFile(Pidfile);
}

void Proc::RetireLocked() {
  // Forgotten handles are kept until their child has ended, so that their threads are
  // joined rather than left behind.
  std::erase_if(live_.old_runs, [](const std::shared_ptr<Run>& r) {
    std::lock_guard lk(r->mu);
    return r->exited;
  });
  if (live_.run) live_.old_runs.push_back(std::move(live_.run));
  live_.run.reset();
}

Result<> Proc::Delete() {
  release();
  Result<> first;
  for (const auto& f : {Outfile, Errfile}) {
    if (f.empty()) continue;
    if (auto r = RemoveFile(f); !r && first) first = r;
  }
  if (!Path.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
    if (ec && first) first = Err("remove " + Path + ": " + ec.message());
  }
  return first;
}

void Proc::NotifyStopped() {
  std::lock_guard lk(live_.mu);
  live_.state = ProcState::kStopped;
  live_.pid = -1;
}

void Proc::AddRestart() {
  std::lock_guard lk(live_.mu);
  live_.restarts++;
}

void Proc::SetStatus(ProcState st) {
  std::lock_guard lk(live_.mu);
  live_.state = st;
}

void Proc::SetUptime() {
  std::lock_guard lk(live_.mu);
  live_.uptime = FormatUptime(live_.start_time, NowUnix());
}

void Proc::SetSysInfo() {
  auto run = CurrentRun();
  if (!run) return;
  pid_t pid = run->pid;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto statm = ReadFile("/proc/" + std::to_string(pid) + "/statm");
  auto up = ReadFile("/proc/uptime");
  auto mem = ReadFile("/proc/meminfo");
  if (!stat || !statm || !up || !mem) {
    ZLOG_ERROR(kLog, "{}", (!stat ? stat.error() : !statm ? statm.error() : !up ? up.error() : mem.error()).msg);
    return;
  }
  auto rp = stat->rfind(')');
  const auto f = Fields(std::string_view(*stat).substr(rp + 1));
  const auto mf = Fields(*statm);
  std::string_view total;  // "MemTotal:       16384000 kB"
  if (auto pos = mem->find("MemTotal:"); pos != std::string::npos) {
    total = std::string_view(*mem).substr(pos + 9);
    total = total.substr(0, total.find('\n'));
  }
  auto nth = [](const std::vector<std::string>& v, size_t i) { return i < v.size() ? ParseFloat(v[i]) : ParseFloat(""); };
  const auto utime = nth(f, 11), stime = nth(f, 12), start = nth(f, 19), uptime_s = nth(Fields(*up), 0),
             rss_pages = nth(mf, 1), total_kb = nth(Fields(total), 0);
  if (!utime || !stime || !start || !uptime_s || !rss_pages || !total_kb) {
    ZLOG_ERROR(kLog, "{}", "stod");  // the text this line has always had (std::stod's exception)
    return;
  }
  SysInfo si;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpu_s = (*utime + *stime) / hz;
  double started = *start / hz;
  double uptime = *uptime_s;
  if (uptime > started) si.CPU = 100.0 * cpu_s / (uptime - started);
  double rss = *rss_pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (*total_kb > 0) si.Memory = 100.0 * rss / (*total_kb * 1024);
  std::lock_guard lk(live_.mu);
  live_.sys = si;
}

ProcStatus Proc::GetStatus() {
  if (IsAlive()) {
    SetUptime();
    if (CurrentRun()) SetSysInfo();
  } else {
    std::lock_guard lk(live_.mu);
    live_.uptime = "0s";
    live_.state = ProcState::kStopped;
    live_.pid = -1;
  }
  return StatusCopy();
}

bool Proc::WaitExited(std::chrono::milliseconds timeout) {
  auto run = CurrentRun();
  return run ? run->WaitExited(timeout) : true;
}

}  // namespace zorvane::pm
