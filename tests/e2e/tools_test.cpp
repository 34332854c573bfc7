// What `serve` leaves in a fresh workspace, and the built-in function call-back, through the
// built executable.
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "embed/asset_meta.h"
#include "support/testutil.h"

using zvtest::AgentExe;
using zvtest::Child;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WaitFor;

namespace {

TEST(ServeTools, FreshWorkspaceGetsBashBusyboxAndUtilities) {
  TempDir d;
  const std::string ws = d / "ws";
  // serve starts the workspace's process-manager daemon, which outlives it by design.
  struct EndDaemon {
    std::string ws;
    ~EndDaemon() { zvtest::EndPmDaemon(ws); }
  } end_daemon{ws};
  {
    Child c({AgentExe(), "serve", "-daemon=false", "-overseer.enabled=false"}, {{"ZORVANE_WORKSPACE", ws}});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(ws + "/zorvane.pid") == std::to_string(c.pid()); }, 30))
        << ReadFile(ws + "/zorvane.log");
    c.Signal(SIGTERM);
    ASSERT_EQ(c.Wait(20), 0);
  }
  const std::string bin = ws + "/.psh/bin/";
  struct stat st {};
  ASSERT_EQ(stat((bin + "bash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_mtime, ZV_ASSET_BASH_MTIME);
  EXPECT_EQ(static_cast<long long>(st.st_size), ZV_ASSET_BASH_SIZE);
  ASSERT_EQ(stat((bin + "busyboxqz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, ZV_ASSET_BUSYBOX_MTIME);
  EXPECT_TRUE(st.st_mode & 0100);
  EXPECT_FALSE(ReadFile(bin + "qzutils.sh").empty());

  auto r = zvtest::Run({bin + "bash", "-c", "date"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* applet : {"date", "pgrep", "pkill", "lsof"}) {
    std::vector<std::string> argv{bin + "busyboxqz", applet};
    if (std::string(applet) == "pgrep" || std::string(applet) == "pkill") argv.push_back("-x");
    if (std::string(applet) == "pgrep" || std::string(applet) == "pkill") argv.push_back("no-such-process-zv");
    auto a = zvtest::Run(argv);
    // pgrep/pkill exit 1 when nothing matches; "applet not found" would be 127 with a message.
    EXPECT_TRUE(a.status == 0 || a.status == 1) << applet << ": " << a.err;
    EXPECT_EQ(a.err.find("applet not found"), std::string::npos) << applet;
  }
}

TEST(BuiltinCallback, DispatchRunsTheFunctionAndExits) {
  TempDir d;
  const std::map<std::string, std::string> env{{"ZORVANE_WORKSPACE", d.path()}};
  // ":::" anywhere, followed by a known name: the function runs with the words after it.
  auto r = zvtest::Run({AgentExe(), "x", ":::", "nodeinfo", "--version"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nodeinfo version 1.0.2\n");
  // A failing function prints "YYYY/MM/DD hh:mm:ss <error>" and exits with status 1.
  r = zvtest::Run({AgentExe(), ":::", "nodeinfo", "--no-such-option"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S)"))) << r.err;
}

}  // namespace
