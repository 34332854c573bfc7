#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "embed/embed.h"
#include "psh/context.h"
#include "psh/psh.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::psh;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBash = "/bin/bash-static";

// A workspace in ZORVANE_WORKSPACE for the duration of a test, and the log in a file.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ZORVANE_WORKSPACE");
    if (old) old_ws_ = old;
    ws_ = tmp_.path() + "/ws";
    std::filesystem::create_directories(ws_);
    setenv("ZORVANE_WORKSPACE", ws_.c_str(), 1);
    log_ = tmp_.path() + "/test.log";
    ASSERT_TRUE(logging::LogToFile(log_));
    logging::SetLevel(logging::Level::Debug);
  }
  void TearDown() override {
    logging::LogToStderr();
    logging::SetLevel(logging::Level::Info);
    if (old_ws_) setenv("ZORVANE_WORKSPACE", old_ws_->c_str(), 1);
    else unsetenv("ZORVANE_WORKSPACE");
  }
  std::shared_ptr<Context> NewCtx() {
    auto c = Context::NewContext(kBash, false, ws_);
    EXPECT_TRUE(c) << c.error().msg;
    return *c;
  }
  std::string LogText() {
    logging::Flush();
    return zvtest::ReadFile(log_);
  }
  // Directories of runs still present in the workspace's temporary directory.
  std::vector<std::string> LeftoverRunDirs() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(ws_ + "/.tmp", ec)) {
      if (e.path().filename().string().rfind("bashenv.", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  zvtest::TempDir tmp_;
  std::string ws_;
  std::string log_;
  std::optional<std::string> old_ws_;
};

using EnvFileTest = Workspace;
using RunTest = Workspace;

TEST(EnvFileLine, Cases) {
  struct Case {
    std::string entry, want;
  };
  const std::string ext = "/t/bashenv.1/.scripts";
  const Case cases[] = {
      {"NAME=O'Brien", "export NAME=$'O\\'Brien'\n"},
      {"NAME=a\\nb", "export NAME=$'a\\nb'\n"},
      {"EMPTY=", "export EMPTY=$''\n"},
      {"EQ=a=b", "export EQ=$'a=b'\n"},
      {"PATH=/bin", "export PATH=$'/bin:/t/bashenv.1/.scripts'\n"},
      {"BASH_FUNC_greet%%=() { echo hi; }", "greet() { echo hi; }\nexport -f greet\n"},
      {"BASH_FUNC_greet=() { echo hi; }", "greet() { echo hi; }\nexport -f greet\n"},
      {"BASH_FUNC_x=not a function", "export BASH_FUNC_x=$'not a function'\n"},
      {"NOEQUALS", ""},
      {"=value", ""},
      {" =value", ""},
      {"BAD NAME=x", ""},
      {"a;touch /tmp/x;b=1", ""},
      // A value that escapes its own quote or ends in a backslash must not end the quoting.
      {"V=a\\'b", "export V=$'a\\'b'\n"},
      {"V=a\\", "export V=$'a\\\\'\n"},
      {"V=a\\\\'b", "export V=$'a\\\\\\'b'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvFileLine(c.entry, ext), c.want) << c.entry;
}

TEST_F(EnvFileTest, LayoutInOrder) {
  auto ctx = NewCtx();
  ctx->Export("A", "1");
  ctx->Export("A", "2");
  ctx->ExportFunc("fetch", [](const std::vector<std::string>&) -> Result<> { return {}; });
  EnvFile ef = ctx->BuildEnvfile();
  TempDirCleanup cleanup(ef.dir, false);
  ASSERT_FALSE(ef.error) << ef.error->msg;
  EXPECT_EQ(zvtest::ReadFile(ef.path), ef.content);
  EXPECT_EQ(std::filesystem::path(ef.path).filename(), ".bashrc");
  EXPECT_EQ(std::filesystem::path(ef.dir).parent_path(), ws_ + "/.tmp");
  EXPECT_EQ(std::filesystem::path(ef.dir).filename().string().rfind("bashenv.", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(ef.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string want = "export SELF=" + SelfArg0() + "\n" + "export SELF_EXECUTABLE='" +
                           *SelfPath() + "'\n" +
                           "export A=$'1'\n"
                           "export A=$'2'\n"
                           "fetch() { $SELF_EXECUTABLE ::: fetch \"$@\"; }\n"
                           "\n"
                           "source \"${ZORVANE_WORKSPACE}/.psh/bin/qzutils.sh\"\n"
                           "\n"
                           "export HOME=\"${ZORVANE_WORKSPACE}\"\n"
                           "# [ -d \"${ZORVANE_WORKSPACE}\" ] && cd \"${ZORVANE_WORKSPACE}\"\n"
                           "alias ll=\"ls -al\"\n";
  EXPECT_EQ(ef.content, want);
  // The utility script was put in place for the source line.
  EXPECT_TRUE(std::filesystem::file_size(ws_ + "/.psh/bin/qzutils.sh") > 0);
}

TEST_F(EnvFileTest, UnwritableTempDirKeepsContentInMemory) {
  // A file where the temporary directory should be: no run directory can be made.
  zvtest::WriteFile(ws_ + "/.tmp", "");
  auto ctx = NewCtx();
  ctx->Export("A", "1");
  EnvFile ef = ctx->BuildEnvfile();
  EXPECT_TRUE(ef.error);
  EXPECT_TRUE(ef.path.empty());
  EXPECT_NE(ef.content.find("export A=$'1'\n"), std::string::npos);
}

// Values of every awkward shape reach the script unchanged as far as the quoting allows,
// and never break out of their line.
TEST_F(RunTest, QuotingNeverBreaksTheEnvFile) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab\\'\"$`;&|() \n\tcxu0{}!*";
  auto ctx = NewCtx();
  std::vector<std::string> values;
  for (int i = 0; i < 200; i++) {
    std::string v;
    int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; j++) v += alphabet[rng() % alphabet.size()];
    values.push_back(v);
    ctx->Export("V" + std::to_string(i), v);
  }
  ctx->Export("SENTINEL", "reached");
  ctx->Export("ZORVANE_WORKSPACE", ws_);
  // Values without backslashes and line breaks must arrive byte for byte.
  std::string script = "echo \"$SENTINEL\"\n";
  std::vector<std::string> want = {"reached"};
  for (size_t i = 0; i < values.size(); i++) {
    if (values[i].find_first_of("\\\n") != std::string::npos) continue;
    script += "printf '<%s>\\n' \"$V" + std::to_string(i) + "\"\n";
    want.push_back("<" + values[i] + ">");
  }
  script += "ls \"$ZORVANE_WORKSPACE\"\n";
  auto r = ctx->Run(30s, {}, script, {});
  ASSERT_TRUE(r.ok()) << r.error->msg << LogText();
  ASSERT_GE(r.lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
  // Nothing of a value ran as a command: the workspace holds only what the runtime made.
  for (size_t i = want.size(); i < r.lines.size(); i++) {
    EXPECT_TRUE(r.lines[i] == ".tmp" || r.lines[i] == ".psh") << r.lines[i];
  }
}

TEST_F(RunTest, VariablesFunctionsAndWorkspace) {
  auto ctx = NewCtx();
  ctx->Export("NAME", "O'Brien");
  ctx->Export("NL", "a\\nb");
  ctx->Export("BASH_FUNC_greet%%", "() { echo hi; }");
  ctx->Export("ZORVANE_WORKSPACE", ws_);
  const std::string script =
      "printf '%s\\n' \"$NAME\"\n"
      "printf '[%s]\\n' \"$NL\"\n"
      "greet\n"
      "\"$SHELL_UNDER_TEST\" -c greet\n"
      "pwd\n"
      "echo \"$HOME\"\n"
      "echo \"$1-$2\"\n"
      "echo to-stderr >&2\n";
  auto r = ctx->Run(std::nullopt, {"SHELL_UNDER_TEST=" + std::string(kBash)}, script, {"x", "y z"});
  ASSERT_TRUE(r.ok()) << r.error->msg;
  std::vector<std::string> want = {"O'Brien", "[a", "b]", "hi", "hi", ws_, ws_, "x-y z"};
  EXPECT_EQ(r.lines, want);
  EXPECT_NE(LogText().find("[STDERR] to-stderr"), std::string::npos);
  EXPECT_NE(LogText().find("start psh in workspace: " + ws_), std::string::npos);
  EXPECT_TRUE(LeftoverRunDirs().empty());
}

TEST_F(RunTest, LongLinesAreSplitAt4096) {
  auto ctx = NewCtx();
  auto r = ctx->Run(std::nullopt, {}, "echo a; printf 'x%.0s' $(seq 5000); printf '\\r\\n'; echo b; printf 'tail'", {});
  ASSERT_TRUE(r.ok()) << r.error->msg;
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "a");
  EXPECT_EQ(r.lines[1], std::string(4096, 'x'));
  EXPECT_EQ(r.lines[2], std::string(904, 'x'));
  EXPECT_EQ(r.lines[3], "b");
  EXPECT_EQ(r.lines[4], "tail");
}

TEST_F(RunTest, ExitStatusKeepsLines) {
  auto ctx = NewCtx();
  auto r = ctx->Run(std::nullopt, {}, "echo one\necho two\nexit 3\n", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->msg, "exit status 3");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two"}));
}

// Reads the process group of pid from /proc; -1 when the process is gone or a zombie.
pid_t LiveGroupOf(pid_t pid) {
  std::string stat = zvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  if (stat.empty() || rp == std::string::npos) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return state == 'Z' || state == 'X' ? -1 : pgrp;
}

bool GroupAlive(pid_t pgid) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    if (LiveGroupOf(std::stoi(n)) == pgid) return true;
  }
  return false;
}

TEST_F(RunTest, TimeoutKillsTheWholeGroup) {
  auto ctx = NewCtx();
  const std::string pids = tmp_.path() + "/pids";
  const std::string script = "echo before\n(sleep 300; echo never) &\necho \"$$ $!\" > " + pids +
                             "\nsleep 300\n";
  auto start = std::chrono::steady_clock::now();
  auto r = ctx->Run(1s, {}, script, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->msg, "timeout");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  int shell = 0, bg = 0;
  ASSERT_EQ(std::sscanf(zvtest::ReadFile(pids).c_str(), "%d %d", &shell, &bg), 2);
  EXPECT_TRUE(zvtest::WaitFor([&] { return !GroupAlive(shell); }, 10));
  EXPECT_EQ(LiveGroupOf(bg), -1);
  EXPECT_TRUE(LeftoverRunDirs().empty());
}

TEST_F(RunTest, BuilderNeedsAScript) {
  auto ctx = NewCtx();
  RunBuilder b(ctx);
  auto r = b.Timeout(5s).Env({"A=1"}).Args({"x"}).Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->msg, "missing scripts");
  // Nothing started, so no run directory was even made.
  EXPECT_TRUE(LeftoverRunDirs().empty());
  EXPECT_EQ(LogText().find("start psh"), std::string::npos);
  auto ok = b.Scripts("echo \"$1 $A\"").Run();
  ASSERT_TRUE(ok.ok()) << ok.error->msg;
  EXPECT_EQ(ok.lines, std::vector<std::string>{"x 1"});
}

TEST_F(RunTest, ExtensionFilesCallableAndBadNamesRefused) {
  auto ctx = NewCtx();
  ctx->Export("PATH", std::getenv("PATH"));
  ctx->ExportSource("probe", "#!/bin/sh\necho probed \"$@\"\n");
  ctx->ExportSource("other", "#!/bin/sh\necho other\n");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../../escaped", std::string("n\0ul", 4)}) {
    ctx->ExportSource(bad, "#!/bin/sh\necho bad\n");
  }
  auto r = ctx->Run(30s, {}, "probe 1 2; other; ls -a \"$(dirname \"$(command -v probe)\")\"", {});
  ASSERT_TRUE(r.ok()) << r.error->msg;
  std::vector<std::string> want = {"probed 1 2", "other", ".", "..", "other", "probe"};
  EXPECT_EQ(r.lines, want);
  const std::string log = LogText();
  for (std::string bad : {"\"\"", "\".\"", "\"..\"", "\"a/b\"", "\"../../escaped\"", "\"n\\x00ul\""}) {
    EXPECT_NE(log.find("invalid extension file name " + bad), std::string::npos) << bad << log;
  }
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.tmp/escaped"));
}

TEST_F(RunTest, MissingBashIsAStartFailure) {
  auto c = Context::NewContext(tmp_.path() + "/no-bash", false, ws_);
  ASSERT_TRUE(c);
  auto r = (*c)->Run(std::nullopt, {}, "echo x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.lines.empty());
  EXPECT_NE(r.error->msg.find("no-bash"), std::string::npos) << r.error->msg;
  EXPECT_TRUE(LeftoverRunDirs().empty());
}

TEST_F(RunTest, DebugKeepsTheRunDirectory) {
  auto ctx = NewCtx();
  ctx->Debug = true;
  auto r = ctx->Run(std::nullopt, {}, "echo \"$BASH_ENV\"", {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(r.lines[0]));
}

// The local terminal runs on the caller's own terminal, so the caller's terminal type holds
// there (only the remote terminal replaces it).
TEST_F(RunTest, LocalTerminalKeepsTheCallersTerm) {
  auto ctx = NewCtx();
  ctx->Export("TERM", "dumb");
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string cmd = "echo \"T=$TERM\"\nexit\n";
  ASSERT_EQ(::write(in[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  ::close(in[1]);
  ctx->Stdin = in[0];
  ctx->Stdout = out[1];
  ctx->Stderr = out[1];
  auto r = ctx->Pty();
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(r) << r.error().msg;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_NE(text.find("T=dumb\n"), std::string::npos) << text;
}

TEST(HandleFuncs, Dispatch) {
  auto c = Context::NewContext(kBash, false, "");
  ASSERT_TRUE(c);
  std::vector<std::string> got;
  int calls = 0;
  (*c)->ExportFunc("fetch", [&](const std::vector<std::string>& a) -> Result<> {
    calls++;
    got = a;
    return {};
  });
  (*c)->ExportFunc("fails", [](const std::vector<std::string>&) -> Result<> { return Err("boom"); });
  struct Case {
    std::vector<std::string> args;
    bool called;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"agent", ":::", "fetch", "-o", "x", "u"}, true, {"-o", "x", "u"}},
      {{"agent", ":::", "fetch"}, true, {}},
      {{"agent", ":::", "fetch", ":::", "nodeinfo"}, true, {":::", "nodeinfo"}},
      {{"agent", ":::"}, false, {}},
      {{"agent", ":::", "nosuch"}, false, {}},
      {{"agent", "fetch", "x"}, false, {}},
      {{}, false, {}},
      // The first marker with a follower decides, even when it names nothing.
      {{"agent", ":::", "nosuch", ":::", "fetch"}, false, {}},
  };
  for (const auto& cs : cases) {
    calls = 0;
    got.clear();
    EXPECT_EQ((*c)->HandleFuncs(cs.args), cs.called) << testing::PrintToString(cs.args);
    EXPECT_EQ(calls, cs.called ? 1 : 0);
    EXPECT_EQ(got, cs.want);
  }
  auto r = (*c)->CallFunc({"x", ":::", "fails"});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().msg, "boom");
}

TEST(HandleFuncs, ErrorEndsTheProcessWithStatus1) {
  EXPECT_EXIT(
      {
        auto c = Context::NewContext(kBash, false, "");
        (*c)->ExportFunc("fails", [](const std::vector<std::string>&) -> Result<> { return Err("boom"); });
        (*c)->HandleFuncs({"x", ":::", "fails"});
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} boom\n$");
}

TEST(Info, Environ) {
  Info i{"dev1", "sup2", "box", "linux", "arm64", "/ws", "1.0.0-1"};
  EnvMap want = {{"ZORVANE_DEVICE_ID", "dev1"}, {"ZORVANE_SUPPLIER_ID", "sup2"},
                 {"ZORVANE_CLASS", "box"},      {"ZORVANE_GOOS", "linux"},
                 {"ZORVANE_ARCH", "arm64"},     {"ZORVANE_WORKSPACE", "/ws"},
                 {"ZORVANE_VERSION", "1.0.0-1"}, {"PS1", "[sup2@dev1]# "}};
  EXPECT_EQ(i.Environ(), want);
}

TEST(SelfPath, NamesTheRunningExecutable) {
  auto p = SelfPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->front(), '/');
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), *p);
}

}  // namespace
