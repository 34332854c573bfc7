#include "pm/master.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pm/rpc.h"
#include "support/testutil.h"

namespace zorvane::pm {
namespace {

using namespace std::chrono_literals;

TEST(TableFile, ReadsBackWhatItWritesAndSkipsUnknownKeys) {
  zvtest::TempDir d;
  DecodableMaster dm;
  dm.SysFolder = d.path() + "/";
  Bin b;
  b.Name = "web";
  b.Cmd = "/usr/bin/app";
  b.Args = {"--port", "80", ""};
  b.Envs = {"A=b=c", "E="};
  b.KeepAlive = true;
  b.WorkingDir = "/srv";
  b.Chroot = "/srv/root";
  b.SysFolder = dm.SysFolder;
  b.Credential = ProcCredential{1000, 1000, {44, 45}, false};
  auto p = NewProcess(b);
  p->SetPid(4321);
  p->LeaderStartTicks = 99;
  p->LeaderBootId = "boot";
  ProcStatus st;
  st.Status = "running";
  st.Restarts = 3;
  st.StartTime = 1700000000;
  st.Uptime = "5m";
  st.Sys = SysInfo{1.5, 0.25};
  p->SetStatusRecord(st);
  dm.Procs.push_back(p);
  Bin plain;
  plain.Name = "plain";
  plain.Cmd = "sleep";
  plain.SysFolder = dm.SysFolder;
  dm.Procs.push_back(NewProcess(plain));

  const std::string path = d / "config.toml";
  ASSERT_TRUE(SafeWriteTomlFile(dm, path));
  auto back = SafeReadTomlFile(path);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(EncodeTable(*back), EncodeTable(dm));
  ASSERT_EQ(back->Procs.size(), 2u);
  auto& w = back->Procs[1]->Name == "web" ? back->Procs[1] : back->Procs[0];
  EXPECT_EQ(w->Path, d.path() + "/web");
  EXPECT_EQ(w->Pidfile, d.path() + "/web/web.pid");
  EXPECT_EQ(w->Args, b.Args);
  EXPECT_EQ(w->Credential, b.Credential);
  EXPECT_EQ(w->Pid(), 4321);
  EXPECT_EQ(w->StatusCopy().Restarts, 3);
  ASSERT_TRUE(w->StatusCopy().Sys);
  EXPECT_DOUBLE_EQ(w->StatusCopy().Sys->CPU, 1.5);

  // A table written by another version: unknown keys skipped, missing ones default.
  auto other = DecodeTable(
      "SysFolder = \"/x/\"\nFuture = 1\n[Procs.svc]\nName = \"svc\"\nCmd = \"c\"\nNew = [1]\n");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Procs.size(), 1u);
  EXPECT_EQ(other->Procs[0]->Cmd, "c");
  EXPECT_FALSE(other->Procs[0]->KeepAlive);
  EXPECT_FALSE(other->Procs[0]->Credential);

  EXPECT_FALSE(DecodeTable("Procs = [broken"));
  // A missing table is an empty one.
  auto missing = SafeReadTomlFile(d / "none.toml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Procs.empty());
}

// Writers and readers of one table in several threads: no write fails, and every read finds
// a whole table, never one that another writer is rewriting in place.
TEST(TableFile, ConcurrentWritersAndReadersSeeWholeTables) {
  zvtest::TempDir d;
  const std::string path = d / "config.toml";
  auto table = [&](const std::string& name) {
    DecodableMaster dm;
    dm.SysFolder = d.path() + "/";
    for (int i = 0; i < 20; ++i) {
      Bin b;
      b.Name = name + std::to_string(i);
      b.Cmd = "/usr/bin/" + name;
      b.SysFolder = dm.SysFolder;
      dm.Procs.push_back(NewProcess(b));
    }
    return dm;
  };
  const DecodableMaster tables[2] = {table("a"), table("b")};
  ASSERT_TRUE(SafeWriteTomlFile(tables[0], path));
  std::atomic<int> failed_writes{0}, bad_reads{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&, w] {
        for (int i = 0; i < 150; ++i)
          if (!SafeWriteTomlFile(tables[w], path)) failed_writes++;
      });
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto t = SafeReadTomlFile(path);
        if (!t || t->Procs.size() != 20) bad_reads++;
      }
    });
  }
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  auto last = SafeReadTomlFile(path);
  ASSERT_TRUE(last) << last.error().msg;
  EXPECT_EQ(last->Procs.size(), 20u);
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    EXPECT_TRUE(e.path().filename() == "config.toml" || e.path().filename() == "config.toml.tmp")
        << "left over: " << e.path();
}

// Makes every blocking exclusive flock of this process fail with ENOLCK, as a file system
// out of lock records answers. False where seccomp filters cannot be set.
bool FailBlockingExclusiveFlock() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LOCK_EX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// A table lock that fails is the save's failure, logged and returned: the daemon lives on
// and the table stays as it was (the lock failure used to end the daemon mid-write).
TEST(TableFile, LockFailureIsReturnedNotFatal) {
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "no seccomp";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zvtest::TempDir d;
        const std::string table = d / "pm/config.toml";
        auto m = Master::InitMaster(table);
        if (!m || !(*m)->SaveProcs()) ::_exit(2);
        const std::string before = zvtest::ReadFile(table);
        if (!FailBlockingExclusiveFlock()) ::_exit(3);
        auto saved = (*m)->SaveProcs();
        auto read = SafeReadTomlFile(table);
        const bool ok = !saved && saved.error().code == ENOLCK && !read &&
                        zvtest::ReadFile(table) == before;
        std::filesystem::remove_all(d.path());
        ::_exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RpcRecords, DecodeAcrossVersions) {
  Bin b;
  b.Name = "n";
  b.Cmd = "c";
  b.Args = {"a"};
  b.Credential = ProcCredential{1, 2, {3}, false};
  auto back = Unpack<Bin>(Pack(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Args, b.Args);
  EXPECT_EQ(back->Credential, b.Credential);
  // A map from an older peer: a string where a record is expected reads as defaults.
  auto empty = Unpack<Bin>(Pack("x"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Name.empty());
  // Extra fields are skipped.
  std::map<std::string, std::string> m{{"Name", "svc"}, {"Extra", "1"}};
  auto fromMap = Unpack<Bin>(Pack(m));
  ASSERT_TRUE(fromMap);
  EXPECT_EQ(fromMap->Name, "svc");
  // A field of the wrong type reads as missing; the others stay.
  auto wrong = Unpack<Bin>(Pack(std::map<std::string, std::string>{
      {"Name", "svc"}, {"Credential", "x"}, {"KeepAlive", "yes"}, {"Args", "a"}}));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Name, "svc");
  EXPECT_FALSE(wrong->Credential);
  EXPECT_FALSE(wrong->KeepAlive);
  EXPECT_TRUE(wrong->Args.empty());
  // Bytes that are no MessagePack fail.
  EXPECT_FALSE(Unpack<Bin>(std::string("\xc1", 1)));
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Daemons and clients of other versions exchange these bytes: maps by field name, integers
// in their smallest form, CPU and memory as 64-bit floats, nil for an absent record.
TEST(RpcRecords, BytesStayTheSame) {
  Bin b;
  b.Name = "n";
  b.Args = {"a", "b"};
  b.KeepAlive = true;
  b.Credential = ProcCredential{1000, 70000, {5, 300}, true};
  Bin plain;
  plain.Cmd = "c";
  ProcResponse pr;
  pr.Procs.push_back({"s", 4242, {"running", 3, 1700000000, "5m", SysInfo{12.5, 0.25}}});
  pr.Procs.push_back({"t", -1, {"stopped", 0, 0, "", std::nullopt}});
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"bin with credential", Pack(b),
       "89a44e616d65a16ea3436d64a0a9537973466f6c646572a0a44172677392a161a162aa576f726b696e67"
       "446972a0a4456e767390a94b656570416c697665c3a64368726f6f74a0aa43726564656e7469616c84a3"
       "556964cd03e8a3476964ce00011170a647726f7570739205cd012cab4e6f53657447726f757073c3"},
      {"bin without credential", Pack(plain),
       "89a44e616d65a0a3436d64a163a9537973466f6c646572a0a44172677390aa576f726b696e67446972a0"
       "a4456e767390a94b656570416c697665c2a64368726f6f74a0aa43726564656e7469616cc0"},
      {"process response", Pack(pr),
       "81a550726f63739283a44e616d65a173a3506964cd1092a653746174757385a6537461747573a772756e"
       "6e696e67a8526573746172747303a9537461727454696d65ce6553f100a6557074696d65a2356da35379"
       "7382a3435055cb4029000000000000a64d656d6f7279cb3fd000000000000083a44e616d65a174a35069"
       "64ffa653746174757385a6537461747573a773746f70706564a8526573746172747300a9537461727454"
       "696d6500a6557074696d65a0a3537973c0"},
      {"string map", Pack(std::map<std::string, std::string>{{"k", "v"}}), "81a16ba176"},
      {"string", Pack("x"), "a178"},
      {"bool", Pack(true), "c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

TEST(Master, EmptyTableAndLifecycle) {
  zvtest::TempDir d;
  const std::string table = d / "pm/config.toml";
  MasterOptions o;
  o.stop_timeout = 2s;
  auto m = Master::InitMaster(table, o);
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ((*m)->SysFolder(), d.path() + "/pm/");
  EXPECT_TRUE((*m)->ListProcs().empty());

  Bin b;
  b.Name = "svc";
  b.Cmd = "sleep";
  b.Args = {"300"};
  b.KeepAlive = true;
  ASSERT_TRUE((*m)->EnableBin(b));
  auto again = (*m)->RunProc(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "Trying to start a process that already exist.");
  EXPECT_EQ((*m)->StartProcess("x").error().msg, "Unknown process.");
  EXPECT_EQ((*m)->StopProcess("x").error().msg, "Unknown process.");
  EXPECT_EQ((*m)->RestartProcess("x").error().msg, "unknow process.");
  EXPECT_TRUE((*m)->DeleteProcess("x"));
  auto info = (*m)->ProcInfo("svc");
  EXPECT_EQ(info["status"], "running");
  EXPECT_EQ(info["path"], d.path() + "/pm/svc");
  EXPECT_TRUE((*m)->ProcInfo("x").empty());

  // Stopped by the daemon's shutdown: the table records it and the next master starts
  // keep-alive services only.
  Bin once = b;
  once.Name = "once";
  once.KeepAlive = false;
  ASSERT_TRUE((*m)->EnableBin(once));
  ASSERT_TRUE((*m)->Stop());
  m->reset();
  auto m2 = Master::InitMaster(table, o);
  ASSERT_TRUE(m2);
  auto i1 = (*m2)->ProcInfo("svc");
  auto i2 = (*m2)->ProcInfo("once");
  EXPECT_EQ(i1["status"], "running");
  EXPECT_EQ(i2["status"], "stopped");
  EXPECT_EQ(i2["pid"], "-1");
  ASSERT_TRUE((*m2)->Stop());
}

// The pause between a keep-alive service's exit and its restart holds the master's lock;
// a daemon stop must not wait it out.
TEST(Master, StopCutsTheRestartPauseShort) {
  zvtest::TempDir d;
  MasterOptions o;
  o.stop_timeout = 2s;
  o.restart_pause = 120s;
  auto m = Master::InitMaster(d / "pm/config.toml", o);
  ASSERT_TRUE(m) << m.error().msg;
  Bin b;
  b.Name = "flap";
  b.Cmd = "sh";
  b.Args = {"-c", "sleep 1"};
  b.KeepAlive = true;
  ASSERT_TRUE((*m)->EnableBin(b));
  auto procs = (*m)->ListProcs();
  ASSERT_EQ(procs.size(), 1u);
  // Counted as the restart begins, before the pause.
  ASSERT_TRUE(zvtest::WaitFor([&] { return procs[0]->StatusCopy().Restarts == 1; }, 30));
  auto stop = std::async(std::launch::async, [&] { return (*m)->Stop(); });
  // Generous: only a stop that waits for the pause fails this.
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(procs[0]->IsAlive());
}

}  // namespace
}  // namespace zorvane::pm
