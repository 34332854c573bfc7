/*
 * Checks how a device orders its servers and how the dialer uses that order. A server's rank is a
 * text computed from the server and the device id, and a higher text is preferred, so devices
 * spread over the servers while each keeps its own preference. The dialer goes down the ranked
 * list with three attempts per entry and remembers the server it reached until it is closed. The
 * dialer tests use real sockets on the loopback address and read the sequence of attempts from the
 * captured log.
 */
#include "serverpool/serverpool.h"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/multiserver/multiserver.h"
#include "common/log.h"
#include "support/testutil.h"
#include "tavlo/rw/stream.h"

namespace {

using namespace zorvane;
using serverpool::Server;
using serverpool::ServerPool;

std::vector<std::string> Addresses(const std::vector<Server>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.String());
  return out;
}

TEST(ServerPool, ThreeServerExample) {
  ServerPool p("boxA");
  p.AddServerList({{"10.0.0.1", 22345, {}}, {"10.0.0.2", 22345, {}}, {"10.0.0.3", 22345, {}}});
  // Ranks are lowercase hex and are compared as text, the highest first. For boxA "ce..." comes
  // before "9b..." and "0c...", which puts the servers in the order 1, 3, 2.
  EXPECT_EQ(serverpool::rankOfServer({"10.0.0.1", 22345, {}}, "boxA"),
            "ce0fb37539285a2cbeb8988ec5da5a64");
  EXPECT_EQ(serverpool::rankOfServer({"10.0.0.2", 22345, {}}, "boxA").substr(0, 8), "0cce14ae");
  EXPECT_EQ(serverpool::rankOfServer({"10.0.0.3", 22345, {}}, "boxA").substr(0, 8), "9b38509a");
  EXPECT_EQ(Addresses(p.GetRankedServers()),
            (std::vector<std::string>{"10.0.0.1:22345", "10.0.0.3:22345", "10.0.0.2:22345"}));
  EXPECT_EQ(serverpool::FormatServers(p.GetRankedServers()),
            "[10.0.0.1:22345 10.0.0.3:22345 10.0.0.2:22345]");
}

TEST(ServerPool, AppendsReranksAndKeepsEqualRanksInOrder) {
  ServerPool p("boxA");
  p.AddServerList({{"10.0.0.2", 22345, {{"n", 1}}}});
  // A second call adds to the pool instead of replacing it, and a server already present is kept
  // twice. The Extras do not affect the rank; they are there to tell the two equal entries apart.
  p.AddServerList({{"10.0.0.1", 22345, {}}, {"10.0.0.2", 22345, {{"n", 2}}}});
  auto r = p.GetRankedServers();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Address, "10.0.0.1");
  // Equal ranks stay in the order in which they were added, so the entry with 1 precedes the one
  // with 2.
  EXPECT_EQ(std::any_cast<int>(r[1].Extras.at("n")), 1);
  EXPECT_EQ(std::any_cast<int>(r[2].Extras.at("n")), 2);
}

TEST(ServerPool, DevicesSpreadButEachIsConsistent) {
  const std::vector<Server> list = {{"10.0.0.1", 22345, {}}, {"10.0.0.2", 22345, {}},
                                    {"10.0.0.3", 22345, {}}};
  std::set<std::string> preferred;
  for (int i = 0; i < 20; ++i) {
    ServerPool a("box" + std::to_string(i)), b("box" + std::to_string(i));
    a.AddServerList(list);
    auto rev = list;
    std::reverse(rev.begin(), rev.end());
    b.AddServerList(rev);  // the order of the list does not change the preference
    EXPECT_EQ(a.GetRankedServers()[0].Address, b.GetRankedServers()[0].Address);
    preferred.insert(a.GetRankedServers()[0].Address);
  }
  // If the device id had no influence on the rank, the twenty devices would share one favourite.
  EXPECT_GT(preferred.size(), 1u);
}

// Captures the process log in a file for the duration of a test.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(logging::LogToFile(dir_ / "test.log")); }
  // The log leaves the file here, before dir_ is destroyed and the directory with it.
  ~LogCapture() { logging::LogToStderr(); }
  std::vector<std::string> Lines(const std::string& containing) {
    // Lines still buffered would be missing from the file read below.
    logging::Flush();
    std::vector<std::string> out;
    std::istringstream in(zvtest::ReadFile(dir_ / "test.log"));
    for (std::string l; std::getline(in, l);)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  zvtest::TempDir dir_;
};

int RefusedPort() {
  // Port 0 lets the system choose a free port.
  auto l = tavlo::rw::FdListener::ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(l);
  return (*l)->Port();  // closed when l goes out of scope: connections are refused
}

// A box id for which `first` outranks `second`.
std::string CidPreferring(const config::Server& first, const config::Server& second) {
  // Tries ids until one ranks the servers as wanted. The two must differ in address or port: equal
  // servers have equal ranks for any id, and the loop would not end.
  for (int i = 0;; ++i) {
    std::string cid = "box" + std::to_string(i);
    auto r1 = serverpool::rankOfServer({first.IP, static_cast<uint64_t>(first.Port), {}}, cid);
    auto r2 = serverpool::rankOfServer({second.IP, static_cast<uint64_t>(second.Port), {}}, cid);
    if (r1 > r2) return cid;
  }
}

TEST(MultiServerDialer, EmptyListAndNoDialYet) {
  agent::multiserver::MultiServerDialer d("boxA", {});
  EXPECT_EQ(d.Dial().error().msg, "server list is empty");
  EXPECT_FALSE(d.IsBestConnection());
  d.SetServerList({{0, "10.0.0.1", 22345}});
  // Having a list is not being connected: the answers stay empty until a dial succeeds.
  EXPECT_FALSE(d.IsBestConnection());
  EXPECT_EQ(d.GetCurrentServer(), config::Server{});
  // Closing with no connection open counts as success.
  EXPECT_TRUE(d.ForceClose());
}

TEST(MultiServerDialer, ThreeAttemptsOnTheBestBeforeTheNextRank) {
  auto listener = tavlo::rw::FdListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  config::Server dead{1, "127.0.0.1", RefusedPort()};
  config::Server live{2, "127.0.0.1", (*listener)->Port()};
  const std::string cid = CidPreferring(dead, live);

  LogCapture logs;
  // The list names the live server first, so the dead one is tried first only because of its rank.
  agent::multiserver::MultiServerDialer d(cid, {live, dead});
  auto c = d.Dial();
  ASSERT_TRUE(c) << c.error().msg;
  // The dial could succeed before this call because the system completes connections for a
  // listening socket on its own.
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);

  EXPECT_EQ(d.GetCurrentServer(), live);
  EXPECT_FALSE(d.IsBestConnection());
  auto attempts = logs.Lines("attempt ");
  // The log has a line for each failed attempt. The three belong to the dead server, and the live
  // one answered without adding another.
  ASSERT_EQ(attempts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto want = fmt::format(
        "[multiserver] attempt {}: dial to rank 0 server 127.0.0.1 failed: dial tcp 127.0.0.1:{}:",
        i + 1, dead.Port);
    EXPECT_NE(attempts[i].find(want), std::string::npos) << attempts[i];
    EXPECT_NE(attempts[i].find("connection refused"), std::string::npos) << attempts[i];
  }
  auto starts = logs.Lines("start dial to ranked servers:");
  // One start line means that both servers were tried within a single Dial.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find(fmt::format("[127.0.0.1:{} 127.0.0.1:{}]", dead.Port, live.Port)),
            std::string::npos);
  EXPECT_EQ(logs.Lines("try dial to rank 1 server: 127.0.0.1:" + std::to_string(live.Port)).size(), 1u);

  // ForceClose ends the connection: the server side sees the end of the stream.
  EXPECT_TRUE(d.ForceClose());
  char b;
  EXPECT_FALSE((*accepted)->Read(&b, 1));

  // Once the best server answers, the connection is the best one.
  auto listener2 = tavlo::rw::FdListener::ListenTCP("127.0.0.1", dead.Port);
  ASSERT_TRUE(listener2);
  // A new dial begins at rank 0 again instead of returning to the server that answered last.
  ASSERT_TRUE(d.Dial());
  EXPECT_EQ(d.GetCurrentServer(), dead);
  EXPECT_TRUE(d.IsBestConnection());
}

// The agent's reconnect asks these after a forced close: the closed server is no longer
// reported as the current one, nor as the best connection.
TEST(MultiServerDialer, ForceCloseForgetsTheServer) {
  auto listener = tavlo::rw::FdListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  config::Server only{3, "127.0.0.1", (*listener)->Port()};
  agent::multiserver::MultiServerDialer d("boxA", {only});
  ASSERT_TRUE(d.Dial());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(d.GetCurrentServer(), only);
  // A single server is the best by definition, so the false result after the close comes from the
  // close alone.
  ASSERT_TRUE(d.IsBestConnection());

  EXPECT_TRUE(d.ForceClose());
  EXPECT_EQ(d.GetCurrentServer(), config::Server{});
  EXPECT_FALSE(d.IsBestConnection());
  char b;
  EXPECT_FALSE((*accepted)->Read(&b, 1));
}

TEST(MultiServerDialer, DuplicateServerIsTriedTwice) {
  config::Server dead{0, "127.0.0.1", RefusedPort()};
  LogCapture logs;
  agent::multiserver::MultiServerDialer d("boxA", {dead, dead});
  // Limits each attempt. A refused connection fails at once, so this matters only if the system
  // does not refuse it.
  d.attempt_timeout = std::chrono::milliseconds(2000);
  auto c = d.Dial();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "try all but no server available");
  EXPECT_EQ(logs.Lines("try dial to rank 0 server: 127.0.0.1:" + std::to_string(dead.Port)).size(), 1u);
  EXPECT_EQ(logs.Lines("try dial to rank 1 server: 127.0.0.1:" + std::to_string(dead.Port)).size(), 1u);
  // Two entries with three attempts each. The second entry is not skipped although the same
  // address has just failed.
  EXPECT_EQ(logs.Lines("failed: dial tcp").size(), 6u);
  // A dial that fails throughout leaves no server behind as the current one.
  EXPECT_EQ(d.GetCurrentServer(), config::Server{});
}

}  // namespace
