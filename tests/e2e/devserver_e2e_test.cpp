// The agent's main job end to end: the built `zorvane-agent serve` against the built
// `zorvane-devserver` on loopback, serving a copy of examples/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/testutil.h"

using zvtest::AgentExe;
using zvtest::Child;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WaitFor;

namespace {

// Runs the built agent and devserver as child processes and judges them from outside: by the text
// each one writes, by the files that appear in the agent's workspace and by the devserver's
// control commands. Every test gets its own directory with a copy of the examples, a control
// socket path and a workspace. The devserver is started before the agent, and a box can be named
// only once the agent has registered. Waiting is done by polling the devserver's output or the
// file system, so a test first waits for a known line and then looks at the rest.
class MainJob : public ::testing::Test {
 protected:
  // Both ports are fixed for the life of the fixture, so a devserver started a second time listens
  // where the agent already dials.
  MainJob() : port_(zvtest::ClosedPort()), http_(zvtest::ClosedPort()) {
    // Without a recursive option this copies the files directly in examples/ and no
    // subdirectories. Tests edit the copy, so the source tree stays as it is.
    std::filesystem::copy(std::string(ZV_SOURCE_DIR) + "/examples", dir_ / "examples");
    ctl_ = dir_ / "ctl.sock";
    ws_ = dir_ / "ws";
  }
  ~MainJob() override {
    agent_.reset();
    // The agent may have started a process-manager daemon for its workspace.
    zvtest::EndPmDaemon(ws_);
  }

  void StartDevserver() {
    // The / binds tighter than +, so the path to examples is built first and then joined to
    // "-folder=".
    dev_ = std::make_unique<Child>(
        std::vector<std::string>{ZV_DEVSERVER_EXE, "-listen=127.0.0.1:" + std::to_string(port_),
                                 "-http=127.0.0.1:" + std::to_string(http_), "-folder=" + dir_ / "examples",
                                 "-control=" + ctl_},
        std::map<std::string, std::string>{}, dir_ / "dev.out");
    // Only the status counts, so an empty list of boxes is enough to show that the control socket
    // answers. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(WaitFor([&] { return Ctl({"boxes"}).status == 0; }, 20)) << DevOut();
  }
  // Clearing dev_ after a clean exit lets StartDevserver run again with the same ports and socket
  // path.
  void StopDevserver() {
    dev_->Signal(SIGTERM);
    EXPECT_EQ(dev_->Wait(20), 0);
    dev_.reset();
  }
  // supplier: given at start, the stored identity is not confirmed with the platform (which
  // a down platform would hold up for 60 attempts).
  void StartAgent(const std::string& supplier = "", std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{AgentExe(), "serve", "--daemon=false", "--overseer.enabled=false", "-w", ws_,
                                  "--remote-servers", "127.0.0.1:" + std::to_string(port_), "--api-server",
                                  "http://127.0.0.1:" + std::to_string(http_)};
    if (!supplier.empty()) argv.insert(argv.end(), {"--supplier-id", supplier});
    // Set last, so it wins over a value in the caller's map and agrees with -w.
    env["ZORVANE_WORKSPACE"] = ws_;
    // The new child is started before the old handle is destroyed, so a restart must wait for the
    // old agent's exit first.
    agent_ = std::make_unique<Child>(argv, env, dir_ / "agent.out");
  }

  zvtest::RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {ZV_DEVSERVER_EXE, "-control=" + ctl_});
    return zvtest::Run(args, {}, 60);
  }
  std::string Boxes() { return Ctl({"boxes"}).out; }
  // Takes the first word of the first line. With no box registered the output has no space to find
  // and comes back whole, so call it after a report has arrived.
  std::string Box() {
    std::string b = Boxes();
    return b.substr(0, b.find(' '));
  }
  std::string DevOut() { return ReadFile(dir_ / "dev.out"); }
  std::string AgentLog() { return ReadFile(ws_ + "/zorvane.log"); }
  // Searches the output from its beginning, so text printed earlier satisfies it at once. To wait
  // for something new, pass text that cannot have appeared yet.
  bool Reported(const std::string& line_part, int timeout_s = 60) {
    return WaitFor([&] { return DevOut().find(line_part) != std::string::npos; }, timeout_s);
  }

  // Declared first and so destroyed last: the children's handles go while the directory with their
  // output files still exists.
  TempDir dir_;
  int port_, http_;
  std::string ctl_, ws_;
  std::unique_ptr<Child> dev_, agent_;
};

TEST_F(MainJob, RegistersAppliesReportsAndFollowsChanges) {
  StartDevserver();
  StartAgent();
  ASSERT_TRUE(Reported("config=needs-license")) << DevOut() << AgentLog();
  // One snapshot serves the checks below. The lines about hello are not waited for, so they must
  // come before the one about needs-license.
  const std::string out = DevOut();
  // The executable's own architecture, as `osarch` prints it.
  const std::string osarch = zvtest::Run({AgentExe(), "osarch"}).out;
  // For "linux-amd64\n" the dash is at 5 and the newline at 11, so 11 - 5 - 1 = 5 characters from
  // index 6 give "amd64".
  const std::string arch = osarch.substr(osarch.find('-') + 1, osarch.find('\n') - osarch.find('-') - 1);
  EXPECT_NE(out.find("register box="), std::string::npos);
  EXPECT_NE(out.find(" os=linux arch=" + arch), std::string::npos) << out;
  EXPECT_NE(out.find("config=hello version="), std::string::npos);
  EXPECT_NE(out.find("result=changed reason=\"installed "), std::string::npos);
  // A fresh workspace has no license file, so failure is the expected result until the key script
  // added below has run.
  EXPECT_NE(out.find("config=needs-license version=d2557e3f result=failed reason=\"missing license file"), std::string::npos);
  EXPECT_NE(AgentLog().find("Current config state: Local FAIL, Remote OK"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/registered"));
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/config/config.yaml"));
  const std::string box = Box();
  ASSERT_EQ(box.rfind("box", 0), 0u) << Boxes();

  // A changed configuration in the folder reaches the agent after a "sync".
  zvtest::WriteFile(dir_ / "examples/license.key.sh",
                    "#  runAt: @boot\n# ----------------\n"
                    "echo secret > \"$ZORVANE_WORKSPACE/examples/license.key\"\necho 'C|license written'\n");
  std::string script = ReadFile(dir_ / "examples/needs-license.sh");
  // The replaced text is 17 characters long, quotes included. If the example no longer holds it,
  // find gives npos and replace throws, which fails the test.
  script.replace(script.find("echo \"S|licensed\""), 17, "echo \"S|licensed now\"");
  zvtest::WriteFile(dir_ / "examples/needs-license.sh", script);
  // The new count shows that the devserver has taken in the added script, so the sync below cannot
  // hand out the old folder.
  ASSERT_TRUE(WaitFor([&] { return DevOut().find("4 configuration(s)") != std::string::npos; }, 20)) << DevOut();
  auto sync = Ctl({"trigger", box, "sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  ASSERT_TRUE(Reported("config=license.key version=", 30)) << DevOut();
  // The changed script is reconciled again; once the key exists it succeeds.
  ASSERT_TRUE(WaitFor([&] {
    // Triggered again on each poll, because a run that comes before the key is written fails and
    // only a later one can report the new reason.
    Ctl({"trigger", box, "reconcile:needs-license"});
    return DevOut().find("reason=\"licensed now\"") != std::string::npos;
  }, 30)) << DevOut();

  // exec from the devserver.
  auto ex = Ctl({"exec", box, "--", "echo $((6*7)) $ZORVANE_DEVICE_ID"});
  EXPECT_EQ(ex.status, 0) << ex.err;
  // The command as sent holds no "42", so finding it proves that a shell on the box evaluated the
  // expression.
  EXPECT_NE(ex.out.find("42 " + box), std::string::npos) << ex.out;
}

// The admin page in Debian's Chromium against the running agent: tests/browser/page_test.mjs
// drives it; its screenshots stay in the build's Testing/admin-page.
TEST_F(MainJob, AdminPageInABrowser) {
  const std::string api = "127.0.0.1:" + std::to_string(zvtest::ClosedPort());
  // The settings must be in place before the agent starts, so the test creates the workspace
  // itself.
  ASSERT_EQ(::mkdir(ws_.c_str(), 0700), 0);
  zvtest::WriteFile(ws_ + "/settings.yaml", "local_api_listen: \"" + api + "\"\n");
  ASSERT_EQ(::chmod((ws_ + "/settings.yaml").c_str(), 0600), 0);
  // A stand-in ping that tells what it was asked.
  const std::string bin = dir_ / "bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  // $* joins the arguments with spaces, so the call `ping -c 3 -I lo example.test` prints exactly
  // the text given below as EXPECT_PING_TEXT.
  zvtest::WriteFile(bin + "/ping", "#!/bin/sh\necho \"PING stand-in $*\"\n");
  ASSERT_EQ(::chmod((bin + "/ping").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  StartDevserver();
  StartAgent("", {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(Reported("config=needs-license")) << DevOut() << AgentLog();
  const std::string box = Box();
  const std::string markup = "<script>window.__pwned=1</script>";
  // Appends, because the agent writes to the same log. The temporary stream closes at the end of
  // the statement, so the line is in the file before the browser looks.
  std::ofstream(ws_ + "/zorvane.log", std::ios::app) << "a line holding " << markup << "\n";

  const std::string out = ZV_TEST_OUTPUT_DIR "/admin-page";
  // Screenshots left by an earlier run would otherwise satisfy the checks at the end.
  std::filesystem::remove_all(out);
  auto r = zvtest::Run({"/usr/bin/env", "node", std::string(ZV_SOURCE_DIR) + "/tests/browser/page_test.mjs", "http://" + api, out},
                       {{"EXPECT_BOX_ID", box},
                        {"EXPECT_PING_TEXT", "PING stand-in -c 3 -I lo example.test"},
                        {"EXPECT_LOG_TEXT", "a line holding " + markup}},
                       240);
  EXPECT_EQ(r.status, 0) << r.out << r.err << AgentLog();
  EXPECT_TRUE(std::filesystem::exists(out + "/admin-phone.png"));
  EXPECT_TRUE(std::filesystem::exists(out + "/admin-desktop.png"));
}

TEST_F(MainJob, LoginFromTheDevserver) {
  StartDevserver();
  StartAgent();
  ASSERT_TRUE(Reported("config=needs-license")) << DevOut() << AgentLog();
  const std::string box = Box();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(ZV_DEVSERVER_EXE, ZV_DEVSERVER_EXE, ("-control=" + ctl_).c_str(), "login", box.c_str(), nullptr);
    // Reached only when execl fails. _exit keeps the forked copy from going on with the test and
    // running the fixture's destructor.
    _exit(127);
  }
  std::string acc;
  // The terminal may echo the typed text, but that reads "remote-$((40+2))"; only a shell that ran
  // it prints "remote-42". The \r is what the Enter key sends.
  const char* cmd = "echo remote-$((40+2))\r";
  ASSERT_EQ(write(master, cmd, strlen(cmd)), static_cast<ssize_t>(strlen(cmd)));
  zvtest::ReadUntil(master, "remote-42", acc, 30);
  EXPECT_NE(acc.find("remote-42"), std::string::npos) << acc;
  int st = zvtest::ExitShell(master, pid);
  EXPECT_TRUE(WIFEXITED(st)) << acc;
  close(master);
}

TEST_F(MainJob, RestartWithTheServerDownRunsTheCacheAndRecovers) {
  StartDevserver();
  StartAgent("100000");
  ASSERT_TRUE(Reported("config=needs-license")) << DevOut() << AgentLog();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(30), 0) << AgentLog();
  StopDevserver();
  // With the file gone, its return can only come from a new run of hello.
  std::filesystem::remove(ws_ + "/examples/hello/greeting.txt");

  StartAgent("100000");
  // The cached hello runs at once and installs its file again, with no server around.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ws_ + "/examples/hello/greeting.txt"); }, 30)) << AgentLog();
  EXPECT_NE(AgentLog().find("Current config state: Local OK, Remote FAIL"), std::string::npos) << AgentLog();

  // Lines from before the restart also hold "state box=", so the search starts at this offset
  // instead of using Reported.
  const size_t before = DevOut().size();
  StartDevserver();
  // The session comes back and results flow again.
  EXPECT_TRUE(WaitFor([&] { return DevOut().find("state box=", before) != std::string::npos; }, 90))
      << DevOut() << AgentLog();
}

TEST_F(MainJob, UninstallRunsEveryUninstallAndEndsTheAgent) {
  StartDevserver();
  StartAgent();
  ASSERT_TRUE(Reported("config=needs-license")) << DevOut() << AgentLog();
  // Makes sure there is something to remove, or the check after the uninstall would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(ws_ + "/examples/hello/greeting.txt"));
  auto r = zvtest::Run({AgentExe(), "uninstall", "-w", ws_, "--kill-me=true"}, {{"ZORVANE_WORKSPACE", ws_}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/examples/hello")) << AgentLog();
  // The test sends the agent no signal; the uninstall command has to bring about this exit.
  EXPECT_EQ(agent_->Wait(30), 0) << AgentLog();
  EXPECT_NE(AgentLog().find("Uninstall all config ..."), std::string::npos);
}

TEST_F(MainJob, AConfigurationInstallsAFileCheckedAgainstItsChecksumFile) {
  // The files a configuration downloads, on loopback next to the management server.
  const std::string payload(300000, 'p');
  const std::string md5 = "40b729f49f7523b79c83a374db0a2fef";  // md5 of the payload, worked out apart
  httplib::Server files;
  int hits = 0;
  files.Get("/payload.bin", [&](const httplib::Request& req, httplib::Response& res) {
    // httplib also passes HEAD requests to Get handlers, so only real downloads are counted.
    if (req.method == "GET") hits++;
    res.set_content(payload, "application/octet-stream");
  });
  files.Get("/payload.bin.md5", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(md5 + "  payload.bin\n", "text/plain");
  });
  // Bound before the thread starts, because the script's URLs need the port number.
  const int port = files.bind_to_any_port("127.0.0.1");
  std::thread th([&] { files.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/payload.bin";
  zvtest::WriteFile(dir_ / "examples/payload.sh",
                    "#  runAt: @boot\n# ----------------\n"
                    "dst=\"$ZORVANE_WORKSPACE/examples/payload.bin\"\n"
                    "if r=$(fetch_with_md5file " + url + " \"$dst\" " + url + ".md5); then\n"
                    "  echo \"C|payload $r\"\nelse\n  echo \"F|payload failed $?\"\nfi\n");
  StartDevserver();
  StartAgent();
  // Kept in a variable and asserted after the join: an ASSERT that returned here would destroy a
  // joinable thread and end the whole test program.
  const bool reported = Reported("config=payload version=");
  files.stop();
  th.join();
  ASSERT_TRUE(reported) << DevOut() << AgentLog();
  EXPECT_NE(DevOut().find("result=changed reason=\"payload 1\""), std::string::npos) << DevOut();
  // A plain comparison, so that a mismatch does not print 300000 characters.
  EXPECT_TRUE(ReadFile(ws_ + "/examples/payload.bin") == payload);
  EXPECT_EQ(hits, 1);
}

}  // namespace
