// The process manager through the built executable: daemon start on demand, keep-alive,
// enable semantics, left-over groups, kill, stale pid files, concurrent starters.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/daemon.h"
#include "common/device.h"
#include "common/lockfile.h"
#include "pm/master.h"
#include "pm/pm_workspace.h"
#include "pm/rpc.h"
#include "support/testutil.h"

namespace zorvane::pm {
namespace {

using namespace std::chrono_literals;
using namespace pmtest;

TEST(PmDaemon, FirstCommandStartsDaemonOnCleanWorkspace) {
  PmWorkspace w;
  auto r = w.Svc({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME\tPID\tSTATUS\tUPTIME\tRESTART\n");
  auto pid = w.DaemonPid();
  ASSERT_TRUE(pid) << Slurp(w.pm() + "/main.log");
  struct stat st {};
  ASSERT_EQ(stat((w.pm() + "/pm.socket").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DaemonContext ctx;
  ctx.pid_file = w.pm() + "/main.pid";
  auto running = IsDaemonRunning(ctx);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  // A second command finds it and starts none.
  ASSERT_EQ(w.Svc({"list"}).status, 0);
  EXPECT_EQ(w.DaemonPid(), pid);
}

TEST(PmDaemon, KeepAliveAndEnableSemantics) {
  PmWorkspace w;
  auto r = w.Svc({"enable", "-n", "web", "sleep", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto web = w.Row("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Status.Status, "running");
  pid_t first = static_cast<pid_t>(web->Pid);
  ASSERT_TRUE(Alive(first));
  ASSERT_EQ(Slurp("/proc/" + std::to_string(first) + "/cmdline"), std::string("sleep\0" "300\0", 10));

  // Killed from outside: started again with a new pid, one more restart.
  kill(first, SIGKILL);
  std::optional<ProcDataResponse> now;
  ASSERT_TRUE(zvtest::WaitFor([&] {
    now = w.Row("web");
    return now && now->Pid > 0 && now->Pid != first && now->Status.Restarts == 1 &&
           now->Status.Status == "running";
  }, 20));
  pid_t second = static_cast<pid_t>(now->Pid);

  // The same service again, or with another env order or working directory: untouched.
  ASSERT_EQ(w.Svc({"enable", "-n", "web", "sleep", "300"}).status, 0);
  EXPECT_EQ(w.Row("web")->Pid, second);
  ASSERT_EQ(w.Svc({"enable", "-n", "web", "-e", "A=1", "-e", "B=2", "sleep", "300"}).status, 0);
  pid_t third = static_cast<pid_t>(w.Row("web")->Pid);
  EXPECT_NE(third, second) << "a new environment recreates it";
  ASSERT_EQ(w.Svc({"enable", "-n", "web", "-e", "B=2", "-e", "A=1", "-w", "/tmp", "sleep", "300"}).status, 0);
  EXPECT_EQ(w.Row("web")->Pid, third);

  // Changed arguments: deleted and enabled anew, the counter starts over.
  kill(third, SIGKILL);
  ASSERT_TRUE(zvtest::WaitFor([&] {
    auto r = w.Row("web");
    return r && r->Pid > 0 && r->Pid != third && r->Status.Restarts == 1;
  }, 20));
  ASSERT_EQ(w.Svc({"enable", "-n", "web", "-e", "A=1", "-e", "B=2", "sleep", "301"}).status, 0);
  auto re = w.Row("web");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Status.Restarts, 0);
  EXPECT_EQ(re->Status.Status, "running");

  // Without keep-alive an exit is final.
  ASSERT_EQ(w.Svc({"enable", "-n", "once", "-k=false", "sleep", "300"}).status, 0);
  pid_t once = static_cast<pid_t>(w.Row("once")->Pid);
  kill(once, SIGKILL);
  ASSERT_TRUE(zvtest::WaitFor([&] {
    auto r = w.Row("once");
    return r && r->Status.Status == "stopped";
  }, 20));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.Row("once")->Pid, -1);

  // "-k false": the word false is the program.
  ASSERT_EQ(w.Svc({"enable", "-n", "kf", "-k", "false", "sleep", "1"}).status, 0);
  auto t = w.Table();
  bool found = false;
  for (auto& p : t.Procs)
    if (p->Name == "kf") {
      found = true;
      EXPECT_EQ(p->Cmd, "false");
      EXPECT_EQ(p->Args, (std::vector<std::string>{"sleep", "1"}));
      EXPECT_TRUE(p->KeepAlive);
    }
  EXPECT_TRUE(found);
}

TEST(PmDaemon, EnableArgumentsAndCredentials) {
  PmWorkspace w;
  // Without keep-alive: a restart would append to the output before it is read.
  ASSERT_EQ(w.Svc({"enable", "-n", "echo", "-k=false", "/bin/echo", "--port", "80"}).status, 0);
  std::string out = w.pm() + "/echo/echo.out";
  EXPECT_TRUE(zvtest::WaitFor([&] { return Slurp(out) == "--port 80\n"; }, 10)) << Slurp(out);

  ASSERT_EQ(w.Svc({"enable", "-n", "dash", "-k=false", "--", "/bin/echo", "-e", "x"}).status, 0);
  out = w.pm() + "/dash/dash.out";
  EXPECT_TRUE(zvtest::WaitFor([&] { return Slurp(out) == "x\n"; }, 10)) << Slurp(out);
  bool env_free = false;
  for (auto& p : w.Table().Procs)
    if (p->Name == "dash") env_free = p->Envs.empty() && p->Args == std::vector<std::string>{"-e", "x"};
  EXPECT_TRUE(env_free);

  if (geteuid() == 0) {
    ASSERT_EQ(w.Svc({"enable", "-n", "cred", "-U", "1000", "-G", "1000", "-G", "44", "--", "sh",
                     "-c", "grep -E '^(Uid|Gid|Groups)' /proc/self/status; sleep 300"})
                  .status,
              0);
    out = w.pm() + "/cred/cred.out";
    EXPECT_TRUE(zvtest::WaitFor([&] { return Slurp(out).find("Groups") != std::string::npos; }, 10));
    std::string s = Slurp(out);
    EXPECT_NE(s.find("Uid:\t1000\t1000"), std::string::npos) << s;
    EXPECT_NE(s.find("Gid:\t1000\t1000"), std::string::npos) << s;
    EXPECT_NE(s.find("Groups:\t44"), std::string::npos) << s;
  }

  // Names that are not one path component are refused.
  for (std::string bad : {"", ".", "..", "a/b"}) {
    auto r = w.Svc({"enable", "-n=" + bad, "sleep", "1"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("invalid service name"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(std::filesystem::exists(w.pm()));
}

TEST(PmDaemon, HelpAndUnknownNames) {
  PmWorkspace w;
  auto h = w.Svc({"enable"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("enable"), std::string::npos);
  auto s = w.Svc({"status"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out.find("NAME"), std::string::npos) << "help, not the list";
  for (std::string cmd : {"stop", "restart", "delete"}) {
    auto r = w.Svc({cmd, "nope"});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("porcess nope not found"), std::string::npos) << r.err;
  }
  auto st = w.Svc({"start", "nope"});
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(st.err.find("Unknown process."), std::string::npos) << st.err;
  auto stat = w.Svc({"status", "nope"});
  EXPECT_EQ(stat.status, 0);
  EXPECT_NE(stat.err.find("porcess nope not found"), std::string::npos);
}

TEST(PmDaemon, StopStartStatusAndDelete) {
  PmWorkspace w;
  ASSERT_EQ(w.Svc({"enable", "-n", "svc", "sleep", "300"}).status, 0);
  ASSERT_EQ(w.Svc({"stop", "svc"}).status, 0);
  EXPECT_EQ(w.Row("svc")->Status.Status, "stopped");
  ASSERT_EQ(w.Svc({"start", "svc"}).status, 0);
  EXPECT_EQ(w.Row("svc")->Status.Status, "running");
  auto st = w.Svc({"status", "svc"});
  ASSERT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("running"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find(w.pm() + "/svc/svc.out"), std::string::npos) << st.out;
  pid_t pid = static_cast<pid_t>(w.Row("svc")->Pid);
  ASSERT_EQ(w.Svc({"delete", "svc"}).status, 0);
  EXPECT_FALSE(w.Row("svc"));
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(std::filesystem::exists(w.pm() + "/svc"));
  EXPECT_TRUE(w.Table().Procs.empty());
}

TEST(PmDaemon, KillLeavesEmptyTableAndStalePidFileIsReplaced) {
  PmWorkspace w;
  ASSERT_EQ(w.Svc({"enable", "-n", "a", "sleep", "300"}).status, 0);
  ASSERT_EQ(w.Svc({"enable", "-n", "b", "sleep", "300"}).status, 0);
  pid_t a = static_cast<pid_t>(w.Row("a")->Pid);
  auto d = w.DaemonPid();
  ASSERT_TRUE(d);
  ASSERT_EQ(w.Svc({"kill"}).status, 0);
  ASSERT_TRUE(zvtest::WaitFor([&] { return !Alive(*d); }, 60));
  EXPECT_FALSE(Alive(a));
  EXPECT_TRUE(w.Table().Procs.empty());
  EXPECT_FALSE(std::filesystem::exists(w.pm() + "/pm.socket"));

  // A pid file nobody holds (our own pid in it) is replaced by the next daemon's.
  zvtest::WriteFile(w.pm() + "/main.pid", std::to_string(getpid()));
  auto r = w.Svc({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME\tPID\tSTATUS\tUPTIME\tRESTART\n");
  auto nd = w.DaemonPid();
  ASSERT_TRUE(nd);
  EXPECT_NE(*nd, getpid());
}

TEST(PmDaemon, TwoStartersLeaveOneDaemon) {
  PmWorkspace w;
  zvtest::RunResult r1, r2;
  std::thread t1([&] { r1 = w.Svc({"list"}); });
  std::thread t2([&] { r2 = w.Svc({"list"}); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.status == 0 || r2.status == 0) << r1.err << r2.err;
  ASSERT_EQ(w.Svc({"list"}).status, 0);
  // Count the agent processes serving this workspace: exactly one daemon.
  int daemons = 0;
  const std::string exe = std::filesystem::canonical(zvtest::AgentExe()).string();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(n);
    if (ExeOf(pid) != exe || !Alive(pid)) continue;
    if (Slurp("/proc/" + n + "/cmdline").find(w.ws()) != std::string::npos) daemons++;
  }
  EXPECT_EQ(daemons, 1);
}

// A daemon in its last step has removed its pid file and still holds the start lock; the
// identity reset's `service daemon` right after `service kill` meets it. The starter waits
// for that daemon to end and starts a fresh one, instead of failing on the lock.
TEST(PmDaemon, StarterWaitsForADaemonStillEnding) {
  PmWorkspace w;
  std::filesystem::create_directories(w.pm());
  auto ending = LockFile::TryLock(w.pm() + "/pmgo.lock", LockFile::Mode::Exclusive, 0600);
  ASSERT_TRUE(ending) << ending.error().msg;
  std::thread release([&] {
    std::this_thread::sleep_for(700ms);
    ending->Unlock();
  });
  auto r = w.Svc({"daemon"});
  release.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(w.DaemonPid()) << Slurp(w.pm() + "/main.log");
}

TEST(PmDaemon, LeftOverGroupsKilledOnlyWhenStillTheirs) {
  PmWorkspace w;
  // Three entries left by a daemon that ended without stopping them.
  zvtest::Child ours({"/bin/sleep", "300"});        // same leader: identity matches
  zvtest::Child legacy({"/bin/sleep", "301"});      // older entry without identity, runs Cmd
  zvtest::Child unrelated({"/bin/sleep", "302"});   // id now names another process
  ASSERT_TRUE(zvtest::WaitFor([&] { return ProcStartTicks(ours.pid()).has_value(); }, 5));
  DecodableMaster dm;
  dm.SysFolder = w.pm() + "/";
  auto add = [&](const std::string& name, pid_t pid, int64_t ticks, std::string boot, bool keep) {
    Bin b;
    b.Name = name;
    b.Cmd = "sleep";
    b.Args = {"300"};
    b.KeepAlive = keep;
    b.SysFolder = dm.SysFolder;
    auto p = NewProcess(b);
    p->SetPid(pid);
    p->LeaderStartTicks = ticks;
    p->LeaderBootId = boot;
    dm.Procs.push_back(p);
  };
  add("ours", ours.pid(), *ProcStartTicks(ours.pid()), BootId(), true);
  add("legacy", legacy.pid(), 0, "", false);
  add("unrelated", unrelated.pid(), *ProcStartTicks(unrelated.pid()) + 1, BootId(), false);
  std::filesystem::create_directories(w.pm());
  ASSERT_TRUE(SafeWriteTomlFile(dm, w.pm() + "/config.toml"));

  ASSERT_EQ(w.Svc({"list"}).status, 0);
  EXPECT_EQ(ours.Wait(10), 128 + SIGKILL);
  EXPECT_EQ(legacy.Wait(10), 128 + SIGKILL);
  EXPECT_EQ(unrelated.Wait(1), -1) << "an unrelated process is left alone";
  auto row = w.Row("ours");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status.Status, "running");
  EXPECT_NE(row->Pid, ours.pid());
  EXPECT_EQ(w.Row("legacy")->Status.Status, "stopped") << "no keep-alive: not revived";
  ASSERT_TRUE(zvtest::WaitFor([&] {
    for (auto& p : w.Table().Procs)
      if (p->Name == "ours") return p->Pid() == row->Pid;
    return false;
  }, 10));
}

TEST(PmDaemon, KilledDaemonIsReplacedAndServicesNotDoubled) {
  PmWorkspace w;
  // Ignores SIGTERM, so the parent-death signal does not end it with the daemon.
  ASSERT_EQ(w.Svc({"enable", "-n", "tough", "--", "sh", "-c", "trap '' TERM; exec sleep 300"}).status, 0);
  pid_t svc = static_cast<pid_t>(w.Row("tough")->Pid);
  auto d = w.DaemonPid();
  ASSERT_TRUE(d);
  kill(*d, SIGKILL);
  ASSERT_TRUE(zvtest::WaitFor([&] { return !Alive(*d); }, 10));
  ASSERT_TRUE(Alive(svc));

  auto r = w.Svc({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto nd = w.DaemonPid();
  ASSERT_TRUE(nd);
  EXPECT_NE(*nd, *d);
  EXPECT_TRUE(zvtest::WaitFor([&] { return !Alive(svc); }, 10)) << "left-over group killed";
  auto row = w.Row("tough");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status.Status, "running");
  EXPECT_NE(row->Pid, svc);
  // Exactly one sleep of this service runs.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Slurp("/proc/" + n + "/cmdline") == std::string("sleep\0" "300\0", 10) &&
        Alive(std::stoi(n)) && getpgid(std::stoi(n)) == row->Pid)
      count++;
  }
  EXPECT_EQ(count, 1);
}

TEST(PmDaemon, CallsInFlightOnOneConnection) {
  PmWorkspace w;
  ASSERT_EQ(w.Svc({"enable", "-n", "x", "sleep", "300"}).status, 0);
  auto c = RpcClient::Dial(w.pm() + "/pm.socket", 2s);
  ASSERT_TRUE(c);
  auto s1 = c->Send(kOpGetProcByName, Pack("x"));
  auto s2 = c->Send(kOpMonitStatus, Pack(""));
  auto s3 = c->Send(kOpRestart, Pack("nope"));
  ASSERT_TRUE(s1 && s2 && s3);
  auto e3 = c->Wait(*s3);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().msg, "unknow process.");
  auto r2 = c->Wait(*s2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(Unpack<ProcResponse>(*r2)->Procs.size(), 1u);
  auto r1 = c->Wait(*s1);
  ASSERT_TRUE(r1);
  auto info = Unpack<std::map<std::string, std::string>>(*r1);
  EXPECT_EQ((*info)["name"], "x");
  EXPECT_EQ((*info)["args"], "300");
  EXPECT_EQ((*info)["restart"], "0");
}

// The bytes of one status call as the client sends them, captured on a socket of our own.
std::string CallBytes(const std::string& dir) {
  std::string path = dir + "/capture.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return "";
  auto c = RpcClient::Dial(path, 2s);
  int s = accept(l, nullptr, nullptr);
  close(l);
  if (!c || s < 0 || !c->Send(kOpMonitStatus, Pack(""))) return "";
  char buf[256];
  ssize_t n = read(s, buf, sizeof buf);
  close(s);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Daemons and clients of other versions read these bytes: a length-prefixed map by name.
TEST(PmRpc, CallFrameBytesStayTheSame) {
  zvtest::TempDir d;
  const std::string body = std::string("\x83\xa3Seq\x01\xa6Method\xb8RemoteMaster.MonitStatus", 38) +
                           std::string("\xa3" "Arg\xa0", 5);
  EXPECT_EQ(CallBytes(d.path()), std::string("\0\0\0\x2b", 4) + body);
}

enum Outcome { kClosedWithoutReply = 0, kConnectRefused = 1, kReplied = 2, kOther = 3 };

// Connects to path, sends call and reads; the child becomes uid/gid `id` first unless -1.
// Only system calls after the fork: the test process may have threads.
Outcome CallAs(int id, const std::string& path, const std::string& call) {
  pid_t pid = fork();
  if (pid == 0) {
    if (id >= 0 && (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)) _exit(kOther);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      _exit(errno == EACCES ? kConnectRefused : kOther);
    // The daemon may have closed it before the call goes out.
    if (send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size()))
      _exit(errno == EPIPE || errno == ECONNRESET ? kClosedWithoutReply : kOther);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) _exit(kOther);
    char b[64];
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0) _exit(kReplied);
    _exit(n == 0 || errno == ECONNRESET ? kClosedWithoutReply : kOther);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? static_cast<Outcome>(WEXITSTATUS(st)) : kOther;
}

TEST(PmDaemon, SocketRefusesPeerOfAnotherUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PmWorkspace w;
  ASSERT_EQ(w.Svc({"list"}).status, 0);
  const std::string sock = w.pm() + "/pm.socket";
  const std::string call = CallBytes(w.pm());
  ASSERT_FALSE(call.empty());
  // The folders on the way must not be what stops the other user.
  ASSERT_EQ(chmod(w.ws().c_str(), 0755), 0);

  EXPECT_EQ(CallAs(-1, sock, call), kReplied) << "the same call from root is answered";
  EXPECT_EQ(CallAs(65534, sock, call), kConnectRefused) << "owner-only socket";
  // With the file mode out of the way, the peer check alone must turn it away.
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(CallAs(65534, sock, call), kClosedWithoutReply);
  EXPECT_EQ(CallAs(-1, sock, call), kReplied) << "the daemon still serves its own user";
}

}  // namespace
}  // namespace zorvane::pm
