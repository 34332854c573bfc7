// What `serve` leaves in a fresh workspace, and the built-in function call-back, through the
// built executable.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

// The legacy tool directory lies in the shared temporary folder, where any user can prepare
// it before the agent's first run: a program planted there must never run as root. Each
// layout is what another user can leave in TMPDIR; the last is the agent's own folder.
TEST(LegacyToolDir, FolderAnotherUserCanChangeIsLeftOut) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    // Lays out tmp/.psh/bin with a program "zvprobe" (or nothing); returns the folder the
    // agent must name as insecure, empty when the legacy directory is to be used.
    std::function<std::string(const std::string& tmp, const std::string& probe)> plant;
  } cases[] = {
      {"another user's folder",
       [](const std::string& tmp, const std::string& probe) {
         std::filesystem::create_directories(tmp + "/.psh/bin");
         zvtest::WriteFile(tmp + "/.psh/bin/zvprobe", probe);
         ::chmod((tmp + "/.psh/bin/zvprobe").c_str(), 0755);
         for (const char* p : {"/.psh", "/.psh/bin", "/.psh/bin/zvprobe"})
           EXPECT_EQ(::chown((tmp + p).c_str(), kNobody, kNobody), 0);
         return tmp + "/.psh/bin";
       }},
      {"another user's folder, left empty for the agent to fill",
       [](const std::string& tmp, const std::string&) {
         std::filesystem::create_directories(tmp + "/.psh");
         EXPECT_EQ(::chown((tmp + "/.psh").c_str(), kNobody, kNobody), 0);
         return tmp + "/.psh";
       }},
      {"root's folder inside one that others can write",
       [](const std::string& tmp, const std::string& probe) {
         std::filesystem::create_directories(tmp + "/.psh/bin");
         ::chmod((tmp + "/.psh").c_str(), 0777);
         zvtest::WriteFile(tmp + "/.psh/bin/zvprobe", probe);
         ::chmod((tmp + "/.psh/bin/zvprobe").c_str(), 0755);
         return tmp + "/.psh";
       }},
      {"a link to a folder elsewhere",
       [](const std::string& tmp, const std::string& probe) {
         const std::string elsewhere = tmp + "/../elsewhere";
         std::filesystem::create_directories(elsewhere + "/bin");
         zvtest::WriteFile(elsewhere + "/bin/zvprobe", probe);
         ::chmod((elsewhere + "/bin/zvprobe").c_str(), 0755);
         EXPECT_EQ(::symlink("../elsewhere", (tmp + "/.psh").c_str()), 0);
         EXPECT_EQ(::lchown((tmp + "/.psh").c_str(), kNobody, kNobody), 0);
         return tmp + "/.psh";
       }},
      {"none: the agent makes its own", [](const std::string&, const std::string&) {
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string ws = d / "ws", tmp = d / "tmp", legacy = tmp + "/.psh/bin";
    std::filesystem::create_directories(tmp);
    const std::string insecure = c.plant(tmp, "#!/bin/sh\necho \"probe ran as $(id -un)\" > " + (d / "ran") + "\n");
    auto r = zvtest::Run({AgentExe(), "psh"}, {{"ZORVANE_WORKSPACE", ws}, {"TMPDIR", tmp}}, 60,
                         "zvprobe\necho \"PATH=$PATH\"\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string path_line = r.out.substr(std::min(r.out.find("PATH="), r.out.size()));
    const std::string warning = "legacy tool directory " + legacy + " not used: insecure directory " + insecure;
    if (insecure.empty()) {
      EXPECT_NE(path_line.find(":" + ws + "/.psh/bin:" + legacy + ":"), std::string::npos) << r.out;
      EXPECT_TRUE(std::filesystem::exists(legacy + "/bash"));
      EXPECT_EQ(r.err.find("legacy tool directory"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(d / "ran")) << ReadFile(d / "ran");
    EXPECT_EQ(path_line.find(legacy), std::string::npos) << r.out;
    EXPECT_NE(path_line.find(":" + ws + "/.psh/bin:"), std::string::npos) << r.out;
    // Nothing of ours is written into it, and the process says so once.
    EXPECT_FALSE(std::filesystem::exists(legacy + "/bash"));
    const size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("legacy tool directory", at + 1), std::string::npos) << r.err;
  }
}

// Without ZORVANE_WORKSPACE the default workspace has a tool directory of its own, so that
// `psh` as root runs its bash rather than the one in the shared temporary folder. The default
// workspace is a fixed path: the agent runs in a mount namespace of its own with an empty
// /opt, so that nothing on this machine is touched.
TEST(LegacyToolDir, DefaultWorkspaceRunsItsOwnBash) {
  TempDir d;
  const std::string tmp = d / "tmp";
  std::filesystem::create_directories(tmp);
  auto r = zvtest::Run(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o mode=0755 tmpfs /opt || exit 90\n"
       "\"$0\" psh || exit\n"
       "ls /opt/.zorvane/.psh/bin",
       AgentExe()},
      {{"ZORVANE_WORKSPACE", "\x01unset"}, {"ANDROID_DATA", "\x01unset"}, {"TMPDIR", tmp}}, 60,
      "echo \"SHELL=$SHELL\"\necho \"PATH=$PATH\"\n");
  ASSERT_NE(r.status, 90) << "no private mount namespace: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SHELL=/opt/.zorvane/.psh/bin/bash\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":/opt/.zorvane/.psh/bin:" + tmp + "/.psh/bin:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbash\n"), std::string::npos) << r.out;
}

}  // namespace
