// The executor against the real embedded bash, restored into a fresh workspace: the status
// line table, run-if answers, the mode argument and extras variables, uninstall, time-outs
// and install time points.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/executor/executor.h"
#include "common/device.h"
#include "embed/embed.h"
#include "psh/psh.h"
#include "support/runtime.h"
#include "support/testutil.h"
#include "timepoint/timepoint.h"

using namespace zorvane;
using namespace zorvane::agent::executor;
namespace fs = std::filesystem;

namespace {

// This line ends a script's header. Cfg puts the optional apis line above it and the test's body
// below it.
constexpr const char* kFence = "# ----------------\n";

// Builds a config around one script body. With apis "runif" the script reads "#  apis: runif", the
// fence, then the body. With empty apis it starts at the fence and so declares no entry points,
// which the undeclared-entry test relies on.
config::Config Cfg(const std::string& name, const std::string& body, const std::string& apis = "",
                   StringMap extras = {}) {
  config::Config c;
  c.Name = name;
  c.Version = "7";
  c.Extras = std::move(extras);
  c.Scripts = (apis.empty() ? "" : "#  apis: " + apis + "\n") + kFence + body;
  return c;
}

// Each test gets its own temporary directory, restored runtime and executor, so marker files and
// time points cannot leak between tests through the workspace. TearDown releases the runtime
// before the fixture's members are destroyed, while the temporary directory still exists.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<zvtest::RuntimeWorkspace>(tmp_.path(), "dev42", "sup7");
    ws_ = rt_->ws;
    exec_ = std::make_unique<Executor>(rt_->factory, ws_);
  }
  void TearDown() override { rt_.reset(); }
  std::string Marker(const std::string& name) { return tmp_.path() + "/" + name; }

  zvtest::TempDir tmp_;
  std::unique_ptr<zvtest::RuntimeWorkspace> rt_;
  std::string ws_;
  std::unique_ptr<Executor> exec_;
};

// The text before the first '|' selects Type and the rest becomes Reason, so "S|a|b" gives
// "success" with "a|b". An unknown or empty letter leaves Type empty but keeps the reason. Only
// the last line counts: "C|done" followed by "bye" is a failure that quotes "bye", and a silent
// script fails with "err: <nil>".
TEST_F(ExecutorTest, StatusLineTable) {
  struct Case {
    std::string body;
    std::string type;
    std::string reason;
  };
  const Case cases[] = {
      {"echo 'C|installed 3 packages'\n", "changed", "installed 3 packages"},
      {"echo 'N|'\n", "nothing", ""},
      {"echo 'F|disk full'\n", "failed", "disk full"},
      {"echo 'K|not here'\n", "skipped", "not here"},
      {"echo 'T|slow'\n", "timeout", "slow"},
      {"echo 'X|odd'\n", "", "odd"},
      {"echo 'OK|fine'\n", "", "fine"},
      {"echo '|empty letter'\n", "", "empty letter"},
      {"echo 'S|a|b'\n", "success", "a|b"},
      {"echo free text; echo 'S|ok'\n", "success", "ok"},
      {"echo 'C|done'; echo bye\n", "failed", "no valid output on config t, outs: bye"},
      {"true\n", "failed", "no valid output on config t, err: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = exec_->Reconcile(Cfg("t", c.body));
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Name, "t");
    EXPECT_EQ(r.Version, "7");
    EXPECT_FALSE(r.Time.IsZero());
  }
}

// The exit status outranks the output: a valid "S|ok" followed by exit 1 is still a failure. The
// reason must begin with "err: " and carry some text after it.
TEST_F(ExecutorTest, FailingRunIgnoresItsStatusLine) {
  auto r = exec_->Reconcile(Cfg("t", "echo 'S|ok'\nexit 1\n"));
  EXPECT_EQ(r.Type, "failed");
  EXPECT_EQ(r.Reason.rfind("err: ", 0), 0u) << r.Reason;
  EXPECT_NE(r.Reason, "err: ");
}

// The script prints a valid success line at once and then sleeps far past the 300 ms limit. The
// early line must not be used, and Reason stays empty, unlike a script that reports "T|slow"
// itself.
TEST_F(ExecutorTest, TimeoutGivesTypeTimeoutWithoutReason) {
  auto c = Cfg("t", "echo 'S|early'\nsleep 30\n");
  c.Timeout = 300 * kMillisecond;
  auto r = exec_->Reconcile(c);
  EXPECT_EQ(r.Type, "timeout");
  EXPECT_EQ(r.Reason, "");
}

// One script is run through all three entry points, and the files it leaves show what each mode
// passed to it.
TEST_F(ExecutorTest, ModeArgumentAndExtrasOnlyInReconcile) {
  const std::string dir = tmp_.path();
  // Each mode dumps $1 and the extras variables (or "unset") into a file of its own.
  const std::string body =
      "echo \"$1 ${ZORVANE_REGION-unset} ${ZORVANE_MODE-unset} ${ZORVANE_CLASS-unset}\" > " + dir +
      "/mode.$1\necho 'N|'\n";
  // The extra "region" reaches the script as ZORVANE_REGION. The value "a=b" holds an equals sign,
  // so splitting the variable at the wrong one would show in the dump. Both optional entry points
  // are declared, since otherwise the script would not run for them.
  auto c = Cfg("t", body, "runif,uninstall", {{"region", "eu"}, {"mode", "a=b"}});
  EXPECT_EQ(exec_->Reconcile(c).Type, "nothing");
  auto ans = exec_->RunIF(c);
  ASSERT_TRUE(ans) << ans.error().msg;
  EXPECT_TRUE(*ans);
  EXPECT_TRUE(exec_->Uninstall(c));
  // The device facts of the env file are there in every mode; the extras only in one.
  EXPECT_EQ(zvtest::ReadFile(dir + "/mode.reconcile"), "reconcile eu a=b box\n");
  // The shell form ${NAME-unset} prints "unset" only for a variable that does not exist, so a
  // variable passed with an empty value would not match here.
  EXPECT_EQ(zvtest::ReadFile(dir + "/mode.runif"), "runif unset unset box\n");
  EXPECT_EQ(zvtest::ReadFile(dir + "/mode.uninstall"), "uninstall unset unset box\n");
}

// Only a first line that is exactly "false" answers no. Other letter case, a leading space,
// "false" on the second line, no output and a failing exit status all mean the config applies.
TEST_F(ExecutorTest, RunIfAnswers) {
  struct Case {
    std::string body;
    bool run;
  };
  const Case cases[] = {
      {"echo false; echo more\n", false},
      {"echo False\n", true},
      {"echo ' false'\n", true},
      {"echo hello; echo false\n", true},
      {"echo false; exit 2\n", true},  // a failing run means "applies"
      {"true\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The guard checks that the script receives "runif" as its first argument. With any other
    // argument it exits 9, which counts as "applies", and the first row, which expects false,
    // would then fail.
    auto ans = exec_->RunIF(Cfg("t", "[ \"$1\" = runif ] || exit 9\n" + c.body, "runif"));
    ASSERT_TRUE(ans) << ans.error().msg;
    EXPECT_EQ(*ans, c.run);
  }
}

// Starts a new peak of this process's resident size (kernel 4.0 and later).
bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  // Without the flush the digit could still sit in the stream's buffer, and good() would say
  // nothing about whether the kernel took it.
  f.flush();
  return f.good();
}

// Peak resident size of this process in kB, from /proc/self/status.
long PeakRssKb() {
  std::string s = zvtest::ReadFile("/proc/self/status");
  auto at = s.find("VmHWM:");
  // The 6 skips the label "VmHWM:", and strtol then passes over the blanks and stops before the
  // unit. A missing label gives -1, which the caller's check for a positive value catches.
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + 6, nullptr, 10);
}

// A reconcile reads only the last line and a run-if only the first: a script that prints
// 64 MB besides its answer must not make the agent hold that output.
TEST_F(ExecutorTest, LargeOutputIsNotHeld) {
  if (!ResetPeakRss()) GTEST_SKIP() << "peak size cannot be reset";
  const long before = PeakRssKb();
  ASSERT_GT(before, 0);
  // The printf makes 99 zeros and yes adds a newline, so 640000 lines of 100 bytes come to
  // 64,000,000 bytes.
  const std::string flood = "yes $(printf %099d 0) | head -n 640000\n";
  auto r = exec_->Reconcile(Cfg("big", flood + "echo 'S|done'\n"));
  EXPECT_EQ(r.Type, "success");
  EXPECT_EQ(r.Reason, "done");
  // Here the answer comes before the flood, the reverse of the reconcile above. The fallback of
  // true turns an error into a test failure rather than a pass.
  auto ans = exec_->RunIF(Cfg("big", "echo false\n" + flood, "runif"));
  EXPECT_FALSE(ans.value_or(true));
  // The limit of 32768 kB is about half of one flood, so holding either output whole would exceed
  // it.
  EXPECT_LT(PeakRssKb() - before, 32 * 1024) << "kB of growth";
}

// The script would leave a marker and fail if it ran. Without an apis line, RunIF answers that the
// config applies, Uninstall succeeds, and the absent marker proves that the script was not
// started.
TEST_F(ExecutorTest, UndeclaredEntryPointsRunNothing) {
  auto c = Cfg("t", "touch " + Marker("ran") + "\nexit 1\n");
  auto ans = exec_->RunIF(c);
  EXPECT_TRUE(ans.value_or(false));
  EXPECT_TRUE(exec_->Uninstall(c));
  EXPECT_FALSE(fs::exists(Marker("ran")));
}

// Uninstall needs no status line: "whatever" with exit 0 succeeds, while exit 3 yields an error
// with a message.
TEST_F(ExecutorTest, UninstallExitStatusCounts) {
  EXPECT_TRUE(exec_->Uninstall(Cfg("t", "echo whatever\n", "uninstall")));
  auto r = exec_->Uninstall(Cfg("t", "[ \"$1\" = uninstall ] && exit 3\n", "uninstall"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().msg.empty());
}

TEST_F(ExecutorTest, InstallTimePointsOnSuccessOfABox) {
  // This changes the test process's own environment and must come before the reconciles. The value
  // outlives the test, so NoTimePointsOffABox sets its own.
  setenv("ZORVANE_CLASS", "box", 1);
  const std::string tp = ws_ + "/.tpdata";
  EXPECT_EQ(exec_->Reconcile(Cfg("tasks.cdn.v2", "echo 'S|ok'\n")).Type, "success");
  EXPECT_EQ(exec_->Reconcile(Cfg("qzor.tools.qzbox", "echo 'S|ok'\n")).Type, "success");
  // This result is "changed", not "success", so it must leave no time point. The next config
  // succeeds, but its name has none. Both are checked by the exact file list at the end.
  EXPECT_EQ(exec_->Reconcile(Cfg("qzor.tools.lumet", "echo 'C|ok'\n")).Type, "changed");
  EXPECT_EQ(exec_->Reconcile(Cfg("qzor.other", "echo 'S|ok'\n")).Type, "success");

  auto biz = timepoint::DecodeEvent(zvtest::ReadFile(tp + "/.biz_deploy_time.flag"));
  ASSERT_TRUE(biz) << biz.error().msg;
  // The second part of "tasks.cdn.v2" is the business name, and "v2" is dropped. This event holds
  // the name and the time, whereas the tool's event below holds only its time.
  EXPECT_EQ(biz->kvs.at("biz_name"), "cdn");
  EXPECT_EQ(biz->kvs.at("biz_deploy_time"), std::to_string(biz->time));
  EXPECT_EQ(biz->kvs.size(), 2u);
  auto qz = timepoint::DecodeEvent(zvtest::ReadFile(tp + "/.qzbox_install_time.flag"));
  ASSERT_TRUE(qz);
  EXPECT_EQ(qz->kvs.size(), 1u);
  EXPECT_EQ(qz->kvs.at("qzbox_install_time"), std::to_string(qz->time));

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tp)) files.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the exact comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".biz_deploy_time.flag", ".qzbox_install_time.flag"}));
}

// The reconcile succeeds just as on a box, but with class "router" no flag file may appear.
TEST_F(ExecutorTest, NoTimePointsOffABox) {
  setenv("ZORVANE_CLASS", "router", 1);
  EXPECT_EQ(exec_->Reconcile(Cfg("qzor.tools.rindle", "echo 'S|ok'\n")).Type, "success");
  EXPECT_FALSE(fs::exists(ws_ + "/.tpdata/.rindle_install_time.flag"));
}

// For the qzor names the third part gives the time point's name, as "qzor.system.halvern" gives
// "halvern_install_time". "qzor.tools" lacks that part, and "task.cdn" does not have the exact
// prefix "tasks", so neither gives a time point.
TEST(InstallTimePointFor, Names) {
  EXPECT_EQ(InstallTimePointFor("tasks.web")->extra.at("biz_name"), "web");
  EXPECT_EQ(InstallTimePointFor("qzor.system.halvern")->name, "halvern_install_time");
  EXPECT_EQ(InstallTimePointFor("qzor.network.fendo")->name, "fendo_install_time");
  EXPECT_FALSE(InstallTimePointFor("qzor.tools"));
  EXPECT_FALSE(InstallTimePointFor("task.cdn"));
}

}  // namespace
