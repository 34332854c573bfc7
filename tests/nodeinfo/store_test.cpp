// The store: document codec, legacy overrides, transactions, locking and crash safety.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "fixture.h"
#include "nodeinfo/model.h"
#include "nodeinfo/store.h"

namespace nitest {
namespace {

using namespace zorvane::nodeinfo;

// Checks what the store leaves on disk and how it behaves when writers compete or die. Tests drive
// it at three levels: commands through the real executable, Begin and Commit or RunNodeinfo inside
// this process or its forked children, and the model's own functions. They then compare the raw
// bytes of the document, the decoded operation log, or a later query with what is expected. The
// locking tests take flock on the document itself, and the crash tests rely on a child's exit
// status to tell a reported error from a kill.
class StoreTest : public NodeinfoTest {};

// The input has its members out of order and mixes nulls, empty lists, empty strings and unknown
// members, so the rewritten bytes show which of them survive.
TEST_F(StoreTest, DocumentIsWrittenInSchemaOrderWithNullAndOmitRules) {
  SetDb(R"({"tables":{"b":{"network":{"lines":[]},"storage":null},"a":{"name":"","storage":{"paths":null}}},)"
        R"("zzz":1,"status":{"memory":{"free":1,"x":2},"network":{"lines":[{"availablePorts":[],"name":null}]},)"
        R"("storage":{},"cpu":{},"systemInfo":{"region":"x","kernel":"k"}},"metadata":{"desc":"d"}})");
  EXPECT_EQ(Ok({"jq", ".zzz, .status.memory.x"}), "null\nnull\n") << "unknown members are not visible";
  // An update without fields still rewrites the document, and that is what puts it into the
  // encoder's form.
  Ok({"meta", "u"});
  // Unset id, supplierID and class are written as null, and so are a line's name and a storage's
  // paths. The empty table name, the null storage, the empty lines and the empty availablePorts
  // are left out. Tables come out sorted by name, and zzz and x are gone.
  EXPECT_EQ(Db(), R"({"metadata":{"id":null,"supplierID":null,"class":null,"desc":"d"},"status":{"systemInfo":)"
                  R"({"kernel":"k","region":"x"},"cpu":{},"memory":{"free":1},"storage":{"paths":null},"network":)"
                  R"({"lines":[{"name":null}]}},"tables":{"a":{"storage":{"paths":null}},"b":{"network":{}}}})");
}

TEST_F(StoreTest, FirstUseCreatesAnEmptyDocumentThatReadsDoNotWrite) {
  Ok({"n", "q"});
  struct stat st{};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The mask 022 picks the write bits of group and others; the remaining bits may vary with the
  // umask.
  EXPECT_EQ(st.st_mode & 022, 0u) << "never group- or world-writable";
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A document of whitespace alone counts as empty. The query must leave these bytes as they are,
  // and only the update replaces them.
  SetDb(" \n\t ");
  EXPECT_EQ(Ok({"meta", "q", "-o", "id"}), "id:\n");
  EXPECT_EQ(Db(), " \n\t ");
  Ok({"n", "u", "-name=x"});
  EXPECT_EQ(Db(), R"({"tables":{"manual":{"name":"manual","network":{"lines":[{"name":"x"}]}}}})");
}

// A query, an update and a jq call all have to decode the document first, so each must fail with
// the same text, and the update must not replace what it could not read.
TEST_F(StoreTest, BadDocumentFailsEveryCommandAndStaysUntouched) {
  struct Case {
    std::string doc, err;  // err: expected text after "bad db, " (prefix)
  } cases[] = {
      {R"({"metadata":)", "parse error"},
      {R"([1])", "json: cannot unmarshal array into Go value of type nodeinfo.NodeInfo"},
      {R"({"status":{"cpu":{"cpus":-1}}})", "json: cannot unmarshal number -1 into Go struct field"},
      {R"({"status":{"cpu":{"cpus":4294967296}}})", "json: cannot unmarshal number 4294967296"},
      {R"({"status":{"memory":{"total":1.5}}})", "json: cannot unmarshal number 1.5"},
      {R"({"metadata":{"id":5}})", "json: cannot unmarshal number 5 into Go struct field Metadata.metadata.id"},
      {R"({"tables":{"x":{"network":{"lines":{}}}}})", "json: cannot unmarshal object"},
      {R"({"overrides":[]})", "json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    SetDb(c.doc);
    for (const auto& args : std::vector<std::vector<std::string>>{{"meta", "q"}, {"n", "u", "-name=a"}, {"jq", "."}}) {
      auto r = Cmd(args);
      EXPECT_FALSE(r.ok) << c.doc;
      // "bad db, " is 8 characters long, so the cut covers it plus the expected start; whatever
      // detail follows is not compared.
      EXPECT_EQ(r.err.substr(0, 8 + c.err.size()), "bad db, " + c.err) << r.err;
    }
    EXPECT_EQ(Db(), c.doc);
  }
}

TEST_F(StoreTest, LegacyOverridesAreTheManualTable) {
  SetDb(R"({"overrides":{"storage":{"paths":[{"path":"/o","size":1}]},"network":{"lines":[{"name":"eth9"}]}},)"
        R"("tables":{"manual":{"name":"manual","network":{"lines":[{"name":"old"}]}}}})");
  // On load the manual table is taken from overrides, so the line "old" disappears although the
  // tables member still holds it.
  EXPECT_EQ(Ok({"n", "names"}), "eth9");
  EXPECT_EQ(Ok({"s", "paths"}), "/o");
  Ok({"n", "u", "-name=eth10", "-bw=3"});
  Ok({"s", "u", "-path=/o", "-type=hdd"});
  // Both copies must carry both changes. Setting the type of /o merges into the existing path,
  // which keeps its size 1, while eth10 is appended. The manual table loses its name because the
  // overrides that replace it have none.
  EXPECT_EQ(Db(), R"({"overrides":{"storage":{"paths":[{"path":"/o","type":"hdd","size":1}]},"network":{"lines":)"
                  R"([{"name":"eth9"},{"name":"eth10","bandwidth":3}]}},"tables":{"manual":{"storage":{"paths":)"
                  R"([{"path":"/o","type":"hdd","size":1}]},"network":{"lines":[{"name":"eth9"},{"name":"eth10",)"
                  R"("bandwidth":3}]}}}})");

  // A record that overrides lacks is created in both, so the next load keeps it.
  SetDb(R"({"overrides":{"storage":{"paths":[{"path":"/o"}]}}})");
  Ok({"n", "u", "-name=eth1"});
  EXPECT_EQ(Ok({"n", "names"}), "eth1");
  EXPECT_EQ(Ok({"s", "paths"}), "/o");
}

LineInfo Line(std::optional<std::string> name, std::optional<std::string> ip4 = std::nullopt) {
  LineInfo l;
  l.Name = std::move(name);
  l.V4Address = std::move(ip4);
  return l;
}

// A line of the update that has a name changes the stored line of the same name, field by field; a
// line without a match is appended. Here eth1 keeps bandwidth 5 because the update leaves it
// unset.
TEST(ModelTest, NetworkUpdateMatchesNamedLinesOnly) {
  NetworkInfo n;
  n.Lines = {Line(std::nullopt, "1.1.1.1"), Line("eth1")};
  n.Lines[1].AvailablePorts = std::vector<int64_t>{22};
  n.Lines[1].Bandwidth = 5;
  NetworkInfo u;
  u.Lines.push_back(Line(std::nullopt, "2.2.2.2"));  // no name: appended
  LineInfo e1 = Line("eth1");
  e1.AvailablePorts = std::vector<int64_t>{};  // an empty list still replaces
  u.Lines.push_back(e1);
  u.Lines.push_back(Line("eth2"));
  n.Update(u);
  EXPECT_EQ(ToJson(n).dump(), R"({"lines":[{"name":null,"v4Address":"1.1.1.1"},{"name":"eth1","bandwidth":5},)"
                              R"({"name":null,"v4Address":"2.2.2.2"},{"name":"eth2"}]})");
  // The JSON omits an empty port list just as it omits an unset one, so the difference can only be
  // seen on the field itself.
  ASSERT_TRUE(n.Lines[1].AvailablePorts.has_value());
  EXPECT_TRUE(n.Lines[1].AvailablePorts->empty());
}

// Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 leaves
// 0x2c in its low seven bits, giving 0xac, and 300 >> 7 is 2. The cases sit on both sides of the
// steps at 128 and 16384.
TEST(ModelTest, Varint) {
  struct Case {
    uint64_t n;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},         {1, "\x01"},           {127, "\x7f"},
      {128, "\x80\x01"},                 {300, "\xac\x02"},      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},           {4294967295u, "\xff\xff\xff\xff\x0f"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeVarint(c.n), c.bytes) << c.n;
}

TEST_F(StoreTest, LongOplogRecordHasMultiByteLength) {
  const std::string name(300, 'x');
  Ok({"n", "u", "-name=" + name});
  auto log = Oplog();
  ASSERT_EQ(log.size(), 1u);
  // The 300-character name puts the record above 127 bytes but well below 16384, so its length
  // takes exactly two bytes.
  EXPECT_EQ(log[0].prefix.size(), 2u);
  EXPECT_EQ(log[0].record["c"]["lines"][0]["name"], name);
}

TEST_F(StoreTest, WriterTimesOutWhileTheLockIsHeldAndReadersShare) {
  Ok({"m", "u", "-total=1"});
  int fd = ::open(DbPath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_EQ(Ok({"m", "q", "-o", "total"}), "total:1\n") << "readers share the lock";

  // This converts the shared lock held on the same descriptor. It does not block, because the
  // reader's process has already ended.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = Cmd({"m", "u", "-total=2"});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err, "timeout");
  // The lower bound proves that the writer waited for the lock instead of failing at once; the
  // wide upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  ::close(fd);
  // Closing the descriptor released the lock, and the old total shows that the timed-out update
  // stored nothing.
  EXPECT_EQ(Ok({"m", "q", "-o", "total"}), "total:1\n");
}

TEST_F(StoreTest, LockIsReleasedWhenTheOperationFails) {
  Ok({"n", "u", "-name=a"});
  EXPECT_FALSE(Cmd({"jq", "error(\"x\")"}).ok);
  int fd = ::open(DbPath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // With LOCK_NB a lock still held makes flock fail at once instead of hanging the test.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A writer that waited on the lock while another one replaced the document must work on the
// new document, not on the file it opened before.
TEST_F(StoreTest, WaitingWriterSeesTheReplacedDocument) {
  // From here until Commit this process holds the lock, which the writer started below has to wait
  // for in a process of its own.
  auto ctx = Begin(ws_.path(), false);
  ASSERT_TRUE(ctx) << ctx.error().msg;
  std::thread other([&] { Ok({"n", "u", "-name=second"}); });
  // The pause must stay well under the writer's lock timeout. If the writer starts later than
  // this, it simply opens the new document and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block on the lock
  auto line = Line("first");
  (*ctx)->Nodeinfo.GetNetworkInfo(kManualTable, true)->Lines.push_back(line);
  ASSERT_TRUE(Commit(**ctx));
  // The context is still alive here, so Commit itself must have released the lock; otherwise the
  // writer would time out.
  other.join();
  // A writer that went on with the file it opened first would store a document without "first".
  EXPECT_EQ(Ok({"n", "names"}), "first,second");
}

// Children of the test process stand in for separate invocations of the command.
// They wait until the write end of the start pipe is closed.
pid_t ForkCommand(const std::string& ws, const std::vector<std::string>& args, const int start[2]) {
  // Nothing is written to the pipe; read returns at end of file, which comes only when no process
  // holds the write end. Each child therefore closes its inherited copy first, or the children
  // would wait forever. They leave through _exit, which skips the exit handlers and buffered
  // output inherited from the test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    ::close(start[1]);
    (void)!::read(start[0], &c, 1);
    std::ostringstream out;
    auto r = RunNodeinfo(args, ws, out);
    ::_exit(r ? 0 : 1);
  }
  return pid;
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcs = 50;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<pid_t> pids;
  // The parent keeps its write end open throughout the loop, so no child starts before the last
  // one is forked.
  for (int i = 0; i < kProcs; i++) pids.push_back(ForkCommand(ws_.path(), {"n", "u", "-name=line" + std::to_string(i)}, p));
  ::close(p[1]);  // starts them all at once
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  ::close(p[0]);
  auto doc = DecodeNodeInfo(Db());
  ASSERT_TRUE(doc) << doc.error().msg;
  auto net = doc->GetNetworkInfo(kManualTable, false);
  ASSERT_TRUE(net);
  std::set<std::string> names;
  for (const auto& l : net->Lines) names.insert(*l.Name);
  // Two writers starting from the same document would lose one name, leaving fewer than 50.
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcs));
  EXPECT_EQ(Oplog().size(), static_cast<size_t>(kProcs));
}

// A file-size limit makes the rewrite fail (or, with SIGXFSZ at its default action, kills
// the writer) exactly in the middle of writing the new document.
TEST_F(StoreTest, FailedOrKilledRewriteKeepsTheOldDocument) {
  for (int i = 0; i < 50; i++) Ok({"n", "u", "-name=line" + std::to_string(i), "-ip4=10.0.0.1"});
  const std::string old = Db();
  const size_t records = Oplog().size();
  for (bool killed : {false, true}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      // With an old document of N bytes the limit is N + 100, while the 2000-character address
      // makes the new one longer than N + 2000, so the write stops partway. The zero core limit
      // keeps the killed child from dumping core.
      struct rlimit core{0, 0}, fsize{old.size() + 100, old.size() + 100};
      ::setrlimit(RLIMIT_CORE, &core);
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      std::ostringstream out;
      auto r = RunNodeinfo({"n", "u", "-name=line0", "-ip6=" + std::string(2000, 'f')}, ws_.path(), out);
      ::_exit(r ? 0 : r.error().msg.rfind("write error, ", 0) == 0 ? 3 : 4);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << st;
    } else {
      // Status 3 means the command itself reported "write error, "; 4 stands for another error and
      // 0 for an unexpected success.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    }
    EXPECT_EQ(Db(), old);
    EXPECT_EQ(Oplog().size(), records) << "no log record for a change that was not stored";
  }
  Ok({"n", "u", "-name=line0", "-ip6=::1"});
  EXPECT_EQ(Ok({"n", "q", "-o", "ip6", "line0"}), "::1\n");
}

TEST_F(StoreTest, KilledWriterLeavesOldOrNewDocument) {
  // A large document makes the rewrite long enough to be hit by the kill.
  {
    auto ctx = Begin(ws_.path(), false);
    ASSERT_TRUE(ctx);
    auto net = (*ctx)->Nodeinfo.GetNetworkInfo(kManualTable, true);
    for (int i = 0; i < 3000; i++) {
      LineInfo l = Line("line" + std::to_string(i), "192.168.100.100");
      l.V6Address = "2001:db8::1";
      l.AvailablePorts = std::vector<int64_t>{22, 80, 443, 8080};
      net->Lines.push_back(l);
    }
    ASSERT_TRUE(Commit(**ctx));
  }
  // The fixed seed repeats the same delays on every run, although where the kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child loops until it is killed. The index wraps at 3000, so it only changes existing
      // lines and the count is the same before and after each rewrite.
      for (int i = 0;; i++) {
        std::ostringstream out;
        (void)RunNodeinfo({"n", "u", "-name=line" + std::to_string(i % 3000), "-bw=" + std::to_string(i)}, ws_.path(), out);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int st = 0;
    // Once the child is reaped no writer is left, so the file can be read below without taking the
    // lock.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    auto doc = DecodeNodeInfo(Db());
    ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().msg;
    auto net = doc->GetNetworkInfo(kManualTable, false);
    ASSERT_TRUE(net) << "round " << round;
    ASSERT_EQ(net->Lines.size(), 3000u) << "round " << round;
  }
  // Whatever a killed writer left behind, the store still works.
  Ok({"n", "u", "-name=after"});
  EXPECT_EQ(Ok({"-t", "manual", "n", "q", "-o", "name", "after"}), "after\n");
}

}  // namespace
}  // namespace nitest
