#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/fileutil.h"
#include "common/lockfile.h"
#include "common/process.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

// Starts "sleep 60", prints its pid and ends this helper process.
[[noreturn]] void SpawnSleeper(bool pdeath) {
  SpawnOptions so;
  so.argv = {"sleep", "60"};
  if (pdeath) so.pdeathsig = SIGKILL;
  so.in = so.out = so.err = Stdio::Null();
  auto c = Spawn(so);
  if (!c) _exit(3);
  printf("%d\n", c->pid());
  fflush(stdout);
  _exit(0);
}

// Re-executed copy of this test binary acting as an intermediate parent: it starts
// "sleep 60" with a parent-death signal, prints the sleeper's pid and exits.
// Mode "oldkernel": close_range fails with ZV_CLOSE_RANGE_ERRNO, as on kernels before 5.11;
// it locks ZV_LOCK through a descriptor without O_CLOEXEC (and a copy of it at 300), starts
// "sleep 60" and prints the sleeper's pid.
[[noreturn]] void OldKernelHelper() {
  if (!zvtest::DenyCloseRange(std::atoi(getenv("ZV_CLOSE_RANGE_ERRNO")))) _exit(4);
  int fd = open(getenv("ZV_LOCK"), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0 || dup2(fd, 300) != 300) _exit(5);
  SpawnSleeper(false);
}

const int kHelper = [] {
  const char* mode = getenv("ZV_PROCESS_TEST_HELPER");
  if (mode && std::string(mode) == "oldkernel") OldKernelHelper();
  if (!mode || std::string(mode) != "pdeath") return 0;
  SpawnSleeper(true);
}();

// Gone or a zombie waiting for init.
bool ProcessGone(pid_t pid, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto rp = stat->rfind(')');
    if (rp != std::string::npos && stat->size() > rp + 2 && (*stat)[rp + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, ArgvEnvDirAndExitStatus) {
  zvtest::TempDir dir;
  CaptureOptions o;
  o.env = std::vector<std::string>{"A=b=c", "QUOTE=O'Brien; $(x)", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  auto r = RunCapture({"sh", "-c", "printf '%s|%s|%s|%s|' \"$A\" \"$QUOTE\" \"$1\" \"$(pwd)\"; exit 7",
                       "zero", "arg with space"},
                      o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "b=c|O'Brien; $(x)|arg with space|" + dir.path() + "|");
  EXPECT_EQ(r->status.code, 7);
  EXPECT_EQ(r->status.String(), "exit status 7");
  EXPECT_FALSE(r->status.Success());

  o.combined = false;
  auto sep = RunCapture({"sh", "-c", "echo out; echo err >&2"}, o);
  ASSERT_TRUE(sep);
  EXPECT_EQ(sep->out, "out\n");
  EXPECT_EQ(sep->err, "err\n");
  EXPECT_TRUE(sep->status.Success());

  // Output beyond the cap is read and dropped, so the child is never held up by a full pipe.
  o.max_output = 10;
  auto capped = RunCapture({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo err >&2"}, o);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out, std::string(10, 'x'));
  EXPECT_EQ(capped->err, "err\n");
  EXPECT_TRUE(capped->status.Success());
}

TEST(Process, StartErrors) {
  zvtest::TempDir dir;
  zvtest::WriteFile(dir / "noexec", "#!/bin/sh\n");
  chmod((dir / "noexec").c_str(), 0644);
  struct {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  } cases[] = {
      {{"no-such-program-zv"}, "", "exec: \"no-such-program-zv\": executable file not found in $PATH"},
      {{dir / "missing"}, "", "fork/exec " + (dir / "missing") + ": no such file or directory"},
      {{dir / "noexec"}, "", "fork/exec " + (dir / "noexec") + ": permission denied"},
      {{"true"}, dir / "nodir", "chdir " + (dir / "nodir") + ": no such file or directory"},
  };
  for (auto& c : cases) {
    SpawnOptions so;
    so.argv = c.argv;
    so.dir = c.dir;
    auto r = Spawn(so);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().msg, c.want);
  }
  // Lookup uses the given PATH, not the one of this process.
  SpawnOptions so;
  so.argv = {"sh", "-c", "exit 0"};
  so.path_env = dir.path();
  EXPECT_EQ(Spawn(so).error().msg, "exec: \"sh\": executable file not found in $PATH");
}

TEST(Process, PipesAndSignalStatus) {
  SpawnOptions so;
  so.argv = {"cat"};
  so.in = Stdio::Pipe();
  so.out = Stdio::Pipe();
  auto c = Spawn(so);
  ASSERT_TRUE(c);
  ASSERT_EQ(write(c->stdin_fd(), "hello", 5), 5);
  c->CloseStdin();
  char buf[16];
  ssize_t n = read(c->stdout_fd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello");
  EXPECT_TRUE(c->Wait().value().Success());
  EXPECT_FALSE(c->Signal(SIGTERM));  // reaped: no signal to a possibly reused pid

  so = {};
  so.argv = {"sleep", "30"};
  auto s = Spawn(so);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->WaitFor(50ms));
  ASSERT_TRUE(s->Signal(SIGKILL));
  auto st = s->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
}

TEST(Process, TimeoutKillsWholeGroup) {
  CaptureOptions o;
  o.timeout = 500ms;
  auto r = RunCapture({"sh", "-c", "sleep 60 & echo $!; wait"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t grandchild = atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessGone(grandchild, 10s));
}

TEST(Process, NewGroupAndSession) {
  SpawnOptions so;
  so.out = Stdio::Pipe();
  // Fields 5 and 6 of the child's own stat: process group and session.
  so.argv = {"sh", "-c", "cut -d' ' -f5,6 /proc/$$/stat"};
  for (auto g : {SpawnOptions::Group::NewGroup, SpawnOptions::Group::NewSession}) {
    so.group = g;
    auto k = Spawn(so);
    ASSERT_TRUE(k);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(k->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    (void)k->Wait();  // cleanup
    std::string pid = std::to_string(k->pid());
    std::string want_sid = g == SpawnOptions::Group::NewSession ? pid : std::to_string(getsid(0));
    EXPECT_EQ(out, pid + " " + want_sid + "\n");
  }
}

TEST(Process, ParentDeathSignal) {
  // The intermediate parent exits at once; its child must be killed.
  CaptureOptions o;
  o.env = Environ();
  o.env->push_back("ZV_PROCESS_TEST_HELPER=pdeath");
  o.timeout = 30s;
  auto r = RunCapture({"/proc/self/exe"}, o);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(r->status.Success()) << r->out;
  pid_t sleeper = atoi(r->out.c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ProcessGone(sleeper, 10s));
}

TEST(Process, ParentDeathSignalSurvivesSpawningThread) {
  // The kernel sends the signal when the forking thread ends; a short-lived caller thread
  // must not take its children down with it.
  std::optional<Child> child;
  std::thread([&] {
    SpawnOptions so;
    so.argv = {"sleep", "30"};
    so.pdeathsig = SIGKILL;
    auto c = Spawn(so);
    ASSERT_TRUE(c);
    child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->WaitFor(300ms));
  (void)child->Signal(SIGKILL);  // cleanup
  (void)child->Wait();  // cleanup
}

TEST(Process, InheritableDescriptorsDoNotLeak) {
  zvtest::TempDir dir;
  std::string p = dir / "lock";
  int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  SpawnOptions so;
  so.argv = {"sleep", "30"};
  auto c = Spawn(so);
  ASSERT_TRUE(c);
  close(fd);
  auto lk = LockFile::TryLock(p, LockFile::Mode::Exclusive);
  EXPECT_TRUE(lk) << "child inherited the locked descriptor";
  (void)c->Signal(SIGKILL);  // cleanup
  (void)c->Wait();  // cleanup
}

// Without a working close_range the descriptors are walked: none opened without O_CLOEXEC
// reaches the child.
TEST(Process, NoDescriptorLeaksWithoutCloseRange) {
  for (int err : {ENOSYS, EINVAL}) {
    zvtest::TempDir dir;
    const std::string lock = dir / "lock";
    CaptureOptions o;
    o.env = Environ();
    o.env->push_back("ZV_PROCESS_TEST_HELPER=oldkernel");
    o.env->push_back("ZV_CLOSE_RANGE_ERRNO=" + std::to_string(err));
    o.env->push_back("ZV_LOCK=" + lock);
    auto r = RunCapture({"/proc/self/exe"}, o);
    ASSERT_TRUE(r) << r.error().msg;
    ASSERT_EQ(r->status.code, 0) << "errno " << err << ": " << r->out;
    const pid_t sleeper = std::atoi(r->out.c_str());
    ASSERT_GT(sleeper, 0) << r->out;
    // Only what the program opens itself (its loader may hold a library open just now).
    const auto locked = std::filesystem::canonical(lock);
    std::vector<std::string> leaked;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(sleeper) + "/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == locked) leaked.push_back(e.path().filename());
    }
    EXPECT_EQ(leaked, std::vector<std::string>{}) << "errno " << err;
    EXPECT_TRUE(LockFile::TryLock(lock, LockFile::Mode::Exclusive)) << "errno " << err;
    // Our helper's sleeper still, not a reused pid: then it may be ended.
    ASSERT_EQ(ReadFile("/proc/" + std::to_string(sleeper) + "/cmdline").value_or(""), std::string("sleep\0" "60\0", 9));
    kill(sleeper, SIGKILL);
    EXPECT_TRUE(ProcessGone(sleeper, 10s));
  }
}

TEST(Process, CredentialsAndChroot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  SpawnOptions so;
  so.argv = {"sh", "-c", "id -u; id -G"};
  so.out = Stdio::Pipe();
  so.cred = Credential{65534, 65534, {65533}};
  auto c = Spawn(so);
  ASSERT_TRUE(c) << c.error().msg;
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(c->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  (void)c->Wait();  // cleanup
  EXPECT_EQ(out, "65534\n65534 65533\n");

  if (!FileExists("/bin/bash-static")) GTEST_SKIP() << "no static bash";
  zvtest::TempDir root;
  ASSERT_TRUE(MkdirAll(root / "sbin", 0755));
  ASSERT_EQ(system(("cp /bin/bash-static " + (root / "sbin/onlyhere")).c_str()), 0);
  SpawnOptions cs;
  // Found on PATH inside the new root only; working directory "/" of the new root.
  cs.argv = {"onlyhere", "-c", "echo $PWD; test -e /sbin/onlyhere && echo inside"};
  cs.chroot = root.path();
  cs.path_env = "/nope:/sbin";
  cs.out = Stdio::Pipe();
  auto k = Spawn(cs);
  ASSERT_TRUE(k) << k.error().msg;
  out.clear();
  while ((n = read(k->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  EXPECT_TRUE(k->Wait().value().Success());
  EXPECT_EQ(out, "/\ninside\n");
  cs.argv = {"missing"};
  EXPECT_EQ(Spawn(cs).error().msg, "exec: \"missing\": executable file not found in $PATH");
}

TEST(Process, EnvHelpers) {
  std::vector<std::string> env{"A=1", "AB=2", "A=3"};
  EXPECT_EQ(EnvGet(env, "A"), "3");
  EXPECT_EQ(EnvGet(env, "B"), std::nullopt);
  EnvSet(env, "A", "x=y");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x=y"}));
  EnvUnset(env, "AB");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x=y"}));
  EnvSet(env, "E", "");
  EXPECT_EQ(EnvGet(env, "E"), "");
}

}  // namespace
