// The child-pipe pump with real children and pipes.
#include "common/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

Child StartSh(const std::string& script) {
  SpawnOptions so;
  so.argv = {"sh", "-c", script};
  so.group = SpawnOptions::Group::NewGroup;
  so.in = so.out = so.err = Stdio::Pipe();
  auto c = Spawn(so);
  EXPECT_TRUE(c) << c.error().msg;
  return std::move(*c);
}

void KillGroup(Child& c) {
  (void)c.SignalGroup(SIGKILL);
  (void)c.Wait();
}

// The lines do not depend on how the stream was cut into reads.
TEST(LineSplitter, SameLinesWhateverTheReads) {
  const std::string text = "a\r\nb\n\n" + std::string(10, 'x') + "\nc\rd\n" + std::string(23, 'y') + "tail";
  const std::vector<std::string> want = {"a",          "b",          "",          "xxxx",     "xxxx",
                                         "xx",         "c\rd",       "yyyy",      "yyyy",     "yyyy",
                                         "yyyy",       "yyyy",       "yyyt",      "ail"};
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, text.size()}) {
    LineSplitter sp(4);
    std::vector<std::string> got;
    LineSink sink = [&got](std::string l) { got.push_back(std::move(l)); };
    for (size_t at = 0; at < text.size(); at += piece) sp.Feed(std::string_view(text).substr(at, piece), sink);
    sp.Finish(sink);
    EXPECT_EQ(got, want) << "reads of " << piece;
  }
}

// Input larger than a pipe holds goes in while both outputs are read on the same thread
// (no deadlock), every byte arrives, and stderr lines stay apart from stdout's.
TEST(Pump, InputAndBothOutputsOnOneThread) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
  Child c = StartSh("cat; echo done >&2");
  Pump pump;
  std::string out;
  std::vector<std::string> err;
  pump.Input(UniqueFd(c.TakeStdin()), text);
  pump.Chunks(UniqueFd(c.TakeStdout()), [&out](std::string_view d) { out.append(d); });
  pump.Lines(UniqueFd(c.TakeStderr()), 4096, [&err](std::string l) { err.push_back(std::move(l)); });
  EXPECT_EQ(pump.Run(std::chrono::steady_clock::now() + 60s), Pump::End::kDone);
  EXPECT_TRUE(out == text) << out.size() << " of " << text.size();
  EXPECT_EQ(err, std::vector<std::string>{"done"});
  EXPECT_TRUE(c.Wait().value().Success());
}

// A reader that leaves without taking its input ends the input, not this process (SIGPIPE).
TEST(Pump, ReaderGoneEndsTheInput) {
  const std::string text(1 << 20, 'z');
  Child c = StartSh("exec 0<&-; echo bye");
  Pump pump;
  std::vector<std::string> lines;
  pump.Input(UniqueFd(c.TakeStdin()), text);
  pump.Lines(UniqueFd(c.TakeStdout()), 4096, [&lines](std::string l) { lines.push_back(std::move(l)); });
  pump.Lines(UniqueFd(c.TakeStderr()), 4096, [](std::string) {});
  EXPECT_EQ(pump.Run(std::chrono::steady_clock::now() + 60s), Pump::End::kDone);
  EXPECT_EQ(lines, std::vector<std::string>{"bye"});
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_TRUE(c.Wait().value().Success());
}

// A child whose streams stay open: the deadline ends the pump, and a last unterminated line
// is handed on all the same.
TEST(Pump, DeadlineEndsAChildThatKeepsItsStreams) {
  Child c = StartSh("printf partial; echo ready >&2; exec sleep 60");
  // Once "ready" is there, so is the partial line.
  std::string ready;
  char ch;
  while (ready != "ready\n" && ::read(c.stderr_fd(), &ch, 1) == 1) ready += ch;
  ASSERT_EQ(ready, "ready\n");
  Pump pump;
  std::vector<std::string> lines;
  pump.Lines(UniqueFd(c.TakeStdout()), 4096, [&lines](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_EQ(pump.Run(std::chrono::steady_clock::now() + 100ms), Pump::End::kDeadline);
  EXPECT_EQ(lines, std::vector<std::string>{"partial"});
  EXPECT_FALSE(c.Exited());
  KillGroup(c);
}

// A stop from another thread ends a pump that waits for a silent child at once.
TEST(Pump, StopFromAnotherThread) {
  Child c = StartSh("exec sleep 60");
  Pump pump;
  pump.Chunks(UniqueFd(c.TakeStdout()), [](std::string_view) {});
  pump.Lines(UniqueFd(c.TakeStderr()), 4096, [](std::string) {});
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return pump.Run(std::nullopt, stop.get_token()); });
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the pump did not end on stop";
  EXPECT_EQ(run.get(), Pump::End::kStopped);
  KillGroup(c);
}

// A stop that came before the run ends it without waiting.
TEST(Pump, StopBeforeRun) {
  Child c = StartSh("exec sleep 60");
  Pump pump;
  pump.Chunks(UniqueFd(c.TakeStdout()), [](std::string_view) {});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(pump.Run(std::nullopt, stop.get_token()), Pump::End::kStopped);
  KillGroup(c);
}

TEST(StopFd, ReadableOnceStopped) {
  std::stop_source stop;
  StopFd fd(stop.get_token());
  ASSERT_GE(fd.fd(), 0);
  pollfd p{fd.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  stop.request_stop();
  // Readable for every waiter, and stays so.
  for (int i = 0; i < 2; i++) {
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 1);
  }
  EXPECT_LT(StopFd(std::stop_token{}).fd(), 0);
}

}  // namespace
