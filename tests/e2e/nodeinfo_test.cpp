// The nodeinfo built-in function through the built executable ("<exe> ::: nodeinfo ..."),
// one process per call as scripts run it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using zvtest::RunResult;

// Runs the built executable once per call and checks its output, its status and the files it
// leaves. Nothing but the workspace carries state from one call to the next: the database holds
// the tables and metadata, and the operation log holds length-prefixed records of some changes.
// Each test has a fresh workspace, so calls build on each other within a test and not between
// tests. The last two tests cover writers that compete for the database.
class NodeinfoExe : public ::testing::Test {
 protected:
  RunResult Call(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {zvtest::AgentExe(), ":::", "nodeinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::Run(argv, {{"ZORVANE_WORKSPACE", ws_.path()}});
  }
  std::string Db() const { return zvtest::ReadFile(ws_ / "nodeinfo/.nodeinfo.db"); }

  // Actions of the operation-log records, decoded from their length prefixes.
  std::vector<std::string> OplogActions() const {
    std::string data = zvtest::ReadFile(ws_ / "nodeinfo/.oplog");
    std::vector<std::string> out;
    size_t i = 0;
    while (i < data.size()) {
      // Each length is stored seven bits at a time, lowest first, with the high bit set while more
      // bytes follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
      uint64_t len = 0;
      int shift = 0;
      uint8_t b;
      do {
        // at() throws when the data ends inside a prefix, so a cut-off log fails the test instead
        // of being read past its end.
        b = static_cast<uint8_t>(data.at(i++));
        len |= static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
      } while (b & 0x80);
      std::string rec = data.substr(i, len);
      // substr stops at the end of the data, so a record shorter than its prefix says shows up
      // here.
      EXPECT_EQ(rec.size(), len);
      EXPECT_EQ(rec.front(), '{');
      EXPECT_EQ(rec.back(), '}');
      auto a = rec.find("\"a\":\"");
      // Skips the five characters of "a":" and reads up to the next quote. A record without that
      // key still adds "?", so the number of entries stays true.
      out.push_back(a == std::string::npos ? "?" : rec.substr(a + 5, rec.find('"', a + 5) - a - 5));
      i += len;
    }
    return out;
  }

  zvtest::TempDir ws_;
};

// The dot does not match a newline, so a full match means exactly one line. Group 1 is the message
// without its time stamp.
const std::regex kStampedError(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

TEST_F(NodeinfoExe, CommandsInSequence) {
  // The order matters, as each step sees what earlier ones stored. The second update of eth1
  // leaves its bandwidth at 100, and wan goes into the auto table, so `n names` without -t still
  // lists eth1 alone.
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"n", "q"}, "\n"},
      {{"n", "u", "-name=eth1", "-bw=100"}, ""},
      {{"n", "u", "-name=eth1", "-ip4='192.168.1.1'", "-port=22,80"}, ""},
      {{"n", "q"}, "eth1;100;'192.168.1.1';;0;0;0;22,80\n"},
      {{"-t", "auto", "n", "u", "--name", "wan", "-tcpnat=1"}, ""},
      {{"n", "names"}, "eth1"},
      {{"-t=auto", "n", "q", "-o", "name,tcpnat"}, "wan;1\n"},
      {{"s", "u", "-path=/cache/a%d", "-size=40960", "-type=ssd"}, ""},
      {{"s", "q"}, "/cache/a%d;ssd;40960\n"},
      {{"s", "paths"}, "/cache/a%d"},
      {{"meta", "u", "-id=100003", "-sid=xxx", "-class=box"}, ""},
      {{"meta", "q", "-o", "sid"}, "supplierID:xxx\n"},
      {{"sys", "u", "-cgroup1=1", "-cgroup2=0"}, ""},
      {{"sys", "q", "-o", "cgroup1,cgroup2"}, "cgroup1:1\ncgroup2:0\n"},
      {{"jq", ".tables | keys[]"}, "\"auto\"\n\"manual\"\n"},
      {{"jq", ".metadata"}, "{\n \"class\": \"box\",\n \"desc\": null,\n \"id\": \"100003\",\n \"supplierID\": \"xxx\"\n}\n"},
      {{"n", "d", "eth1,eth2"}, ""},
      {{"s", "clear"}, ""},
      {{"-v"}, "nodeinfo version 1.0.2\n"},
  };
  for (const auto& s : steps) {
    auto r = Call(s.args);
    EXPECT_EQ(r.status, 0) << s.args[0] << " " << s.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.args[0] << " " << s.args[1];
  }
  // Only some changes are logged: the update of wan in the auto table and the meta and sys updates
  // leave no record, while `s clear` counts as a StorageDelete.
  EXPECT_EQ(OplogActions(), (std::vector<std::string>{"NetworkUpdate", "NetworkUpdate", "StorageUpdate",
                                                      "NetworkDelete", "StorageDelete"}));
}

TEST_F(NodeinfoExe, ErrorsAreOneStampedLineAndStatusOne) {
  // The last case shows that -t belongs before the subcommand; after `n q` it is an unknown flag.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"n", "u", "-name="}, "missing line name"},
      {{"n", "u", "-name=eth1", "-port=0"}, "invalid port 0"},
      {{"s", "d", ""}, "missing path"},
      {{"jq", "(1, 2, error(\"stop\"))"}, "exec error, stop"},
      {{"n", "q", "-t", "x"}, "flag provided but not defined: -t"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // The jq case yields 1 and 2 before its error, so this also checks that results are held back
    // when the program fails.
    EXPECT_EQ(r.out, "") << c.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kStampedError)) << r.err;
    EXPECT_EQ(m[1], c.err);
  }
  zvtest::WriteFile(ws_ / "nodeinfo/.nodeinfo.db", "{oops");
  auto r = Call({"meta", "q"});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, kStampedError)) << r.err;
  // Compares only the eight characters of the fixed prefix and leaves the rest of the message
  // open.
  EXPECT_EQ(m[1].str().substr(0, 8), "bad db, ");
  // A database that cannot be parsed must stay as it was, not be replaced by an empty one.
  EXPECT_EQ(Db(), "{oops");
}

TEST_F(NodeinfoExe, DebugLogNamesTheTable) {
  auto r = Call({"-log-level=debug", "-t", "auto", "n", "u", "-name=x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("table=auto"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NetworkUpdate for table:auto"), std::string::npos) << r.err;
  // The level is not remembered: a call without the flag writes nothing to standard error.
  r = Call({"n", "u", "-name=y"});
  EXPECT_EQ(r.err, "") << "info level by default";
}

TEST_F(NodeinfoExe, FiftyWritersAtOnceLeaveFiftyLines) {
  std::vector<std::unique_ptr<zvtest::Child>> kids;
  // All fifty are started before the first is waited for, so that their updates overlap. An update
  // that overwrote another's would leave fewer than fifty names.
  for (int i = 0; i < 50; i++) {
    kids.push_back(std::make_unique<zvtest::Child>(
        std::vector<std::string>{zvtest::AgentExe(), ":::", "nodeinfo", "n", "u", "-name=line" + std::to_string(i)},
        std::map<std::string, std::string>{{"ZORVANE_WORKSPACE", ws_.path()}}));
  }
  for (auto& k : kids) EXPECT_EQ(k->Wait(60), 0);
  auto r = Call({"n", "names"});
  ASSERT_EQ(r.status, 0);
  std::set<std::string> names;
  size_t start = 0;
  // The last name has no comma after it: its end is set to the size, and start then passes the
  // size and ends the loop. For "a,b" start goes 0, 2, 4.
  while (start <= r.out.size()) {
    size_t comma = r.out.find(',', start);
    if (comma == std::string::npos) comma = r.out.size();
    names.insert(r.out.substr(start, comma - start));
    start = comma + 1;
  }
  EXPECT_EQ(names.size(), 50u) << r.out;
  // Decoding also checks each record's length and braces, so records mixed into each other would
  // show here.
  EXPECT_EQ(OplogActions().size(), 50u);
}

TEST_F(NodeinfoExe, WriterGivesUpAfterFiveSecondsReadersShare) {
  // Creates the database file, which the open below needs.
  ASSERT_EQ(Call({"m", "u", "-total=1"}).status, 0);
  int fd = ::open((ws_ / "nodeinfo/.nodeinfo.db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A shared lock held by the test lets the query through, as readers share it, but keeps out the
  // update, which needs the file to itself.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto r = Call({"m", "q", "-o", "total"});
  EXPECT_EQ(r.out, "total:1\n");
  auto start = std::chrono::steady_clock::now();
  r = Call({"m", "u", "-total=2"});
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, kStampedError)) << r.err;
  EXPECT_EQ(m[1], "timeout");
  // Slightly under five seconds, to leave room for timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // The update that timed out must not have changed the stored value.
  EXPECT_EQ(Call({"m", "q", "-o", "total"}).out, "total:1\n");
}

}  // namespace
