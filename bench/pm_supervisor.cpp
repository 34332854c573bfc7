// The process-manager daemon next to supervisord, both managing the same 50 `sleep`
// programs in one run: resident memory of each daemon, time until all 50 run, and time
// from SIGKILL of one service to its replacement running.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pm/master.h"

namespace {

using Clock = std::chrono::steady_clock;
// WaitAll and KillOne take this number of live children as complete. The printed column title
// spells out 50 and has to change with it.
constexpr int kServices = 50;

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// One field of /proc/<pid>/status as a number (kB for the memory fields).
long StatusField(pid_t pid, const std::string& key) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
  // The newline in front ties the key to the start of a line. Skipping key.size() + 2 passes the
  // newline and the colon; std::stol then skips the blanks and stops before the unit.
  auto p = s.find("\n" + key + ":");
  return p == std::string::npos ? -1 : std::stol(s.substr(p + key.size() + 2));
}

// Where the resident memory goes: anonymous (heap, stacks) and file pages, thread count.
struct Mem {
  long rss = -1, anon = -1, file = -1, threads = -1;
};
Mem MemOf(pid_t pid) {
  return {StatusField(pid, "VmRSS"), StatusField(pid, "RssAnon"), StatusField(pid, "RssFile"),
          StatusField(pid, "Threads")};
}

// Live `sleep` children of a daemon.
std::set<pid_t> SleepChildren(pid_t parent) {
  std::set<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string st = Slurp("/proc/" + n + "/stat");
    // The name in parentheses may itself hold a parenthesis or a blank, so the later fields are
    // counted from the last one. In "12 (sleep) S 7" that is index 9: the state is at 11 and the
    // parent pid starts at 13.
    auto rp = st.rfind(')');
    // A process can exit between the listing and the read; Slurp then returns an empty string and
    // the entry is skipped.
    if (rp == std::string::npos || st.find("(sleep)") == std::string::npos) continue;
    char state = st[rp + 2];
    pid_t ppid = std::atoi(st.c_str() + rp + 4);
    // A killed child stays listed as a zombie until its parent reaps it, and must not count as
    // running.
    if (ppid == parent && state != 'Z') out.insert(std::stoi(n));
  }
  return out;
}

double WaitAll(pid_t parent, Clock::time_point t0) {
  while (SleepChildren(parent).size() < kServices) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double KillOne(pid_t parent) {
  auto before = SleepChildren(parent);
  pid_t victim = *before.begin();
  auto t0 = Clock::now();
  kill(victim, SIGKILL);
  for (;;) {
    auto now = SleepChildren(parent);
    // Right after the kill the victim may still be listed among the 50, and once it is gone there
    // are 49 until the daemon acts. 50 without the victim means that a replacement runs.
    if (now.size() == kServices && !now.count(victim)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Goes through the shell with each argument in single quotes, so blanks survive but an argument
// must not hold a single quote itself. The result is the wait status from std::system, not a plain
// exit code.
int Run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (auto& a : argv) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zvbench-pm.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string ws = dir + "/ws", pm = ws + "/.pmgo";
  std::filesystem::create_directories(pm);

  // Ours: a table with 50 keep-alive services, revived by the daemon's start.
  zorvane::pm::DecodableMaster dm;
  dm.SysFolder = pm + "/";
  for (int i = 0; i < kServices; i++) {
    zorvane::pm::Bin b;
    b.Name = "s" + std::to_string(i);
    b.Cmd = "sleep";
    b.Args = {"3600"};
    b.KeepAlive = true;
    b.SysFolder = dm.SysFolder;
    dm.Procs.push_back(zorvane::pm::NewProcess(b));
  }
  (void)zorvane::pm::SafeWriteTomlFile(dm, pm + "/config.toml");
  auto t0 = Clock::now();
  Run({ZV_AGENT_EXE, "service", "--workspace=" + ws, "list"});
  // The daemon is not a child of this process, so its pid comes from the file. Run has waited for
  // the command to end, and the file has to exist by then.
  pid_t ours = std::stoi(Slurp(pm + "/main.pid"));
  double ours_start = WaitAll(ours, t0);  // includes the command's 1-second wait
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Mem ours_mem = MemOf(ours);
  double ours_kill = KillOne(ours);

  // supervisord with the same 50 programs.
  std::string conf = dir + "/supervisord.conf";
  {
    std::ofstream f(conf);
    f << "[supervisord]\nnodaemon=true\nlogfile=" << dir << "/sup.log\npidfile=" << dir
      << "/sup.pid\n[unix_http_server]\nfile=" << dir << "/sup.sock\n";
    for (int i = 0; i < kServices; i++)
      f << "[program:s" << i << "]\ncommand=sleep 3600\nautorestart=true\nstartsecs=0\n"
        << "stdout_logfile=" << dir << "/s" << i << ".out\nstderr_logfile=" << dir << "/s" << i
        << ".err\n";
  }
  t0 = Clock::now();
  // Our daemon and its services keep running during this half. The two sets of sleeps do not mix,
  // because SleepChildren filters by parent pid, and exec keeps the forked pid for supervisord.
  pid_t sup = fork();
  if (sup == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("supervisord", "supervisord", "-n", "-c", conf.c_str(), (char*)nullptr);
    _exit(127);
  }
  double sup_start = WaitAll(sup, t0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Mem sup_mem = MemOf(sup);
  double sup_kill = KillOne(sup);

  std::printf("%-14s %10s %10s %10s %8s %16s %20s\n", "daemon", "RSS (KiB)", "anon", "file",
              "threads", "all 50 run (ms)", "kill->replaced (ms)");
  auto row = [](const char* name, const Mem& m, double start, double killed) {
    std::printf("%-14s %10ld %10ld %10ld %8ld %16.1f %20.1f\n", name, m.rss, m.anon, m.file,
                m.threads, start, killed);
  };
  row("zorvane pm", ours_mem, ours_start, ours_kill);
  row("supervisord", sup_mem, sup_start, sup_kill);
  std::printf("RSS ratio ours/supervisord: %.2f (target <= 0.20)\n",
              sup_mem.rss > 0 ? static_cast<double>(ours_mem.rss) / static_cast<double>(sup_mem.rss) : 0.0);
  std::printf("(ours: the start time includes the command's fixed 1-second wait after starting the daemon)\n");

  Run({ZV_AGENT_EXE, "service", "--workspace=" + ws, "kill"});
  // waitpid works on children alone, so the end of our daemon is polled with signal 0, for at most
  // 600 x 100 ms = 60 s.
  for (int i = 0; i < 600 && kill(ours, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(sup, SIGTERM);
  waitpid(sup, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
