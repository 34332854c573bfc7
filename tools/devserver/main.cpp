// zorvane-devserver: without a command it serves agents from a configuration folder; with one
// it is the operator's client of a running server's control socket.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/token/token.h"
#include "common/goargs.h"
#include "common/strutil.h"
#include "common/timeutil.h"
#include "common/codec.h"
#include "devserver/devserver.h"
#include "devserver/terminal.h"
#include "tavlo/rw/rw.h"

namespace zorvane::devserver {
namespace {

// Shown both as the footer of the help and after an unknown command.
constexpr const char* kCommands = R"(Commands (to a running server, through its control socket):
  trigger <box> sync|reconcile:<name>|reconnect   send a trigger command to a box
  exec <box> <command...>                         run a command on a box and print its output
                                                  (put "--" before a command that has options)
  login <box>                                     an interactive terminal on a box
  boxes                                           connected boxes, their metadata and last states
Without a command it serves agents from the configuration folder.)";

// Returns 1 so that a caller can report and leave in one statement; wrong usage of a command
// returns 2 instead.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "zorvane-devserver: %s\n", msg.c_str());
  return 1;
}

// One line per event, each stamped with the local time, never interleaved.
void PrintLine(const std::string& line) {
  static std::mutex mu;
  char stamp[16];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lk(mu);
  std::fprintf(stdout, "%s %s\n", stamp, line.c_str());
  // Flushed line by line, so that a reader behind a pipe or a file sees each event at once.
  std::fflush(stdout);
}

// Runs the server until one of three signals arrives. The DevServer is a local, so it is taken
// down on return, after the stopping line is printed.
int Serve(const Options& opts) {
  // Every thread inherits the mask: the signals are taken here only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Must come before the DevServer exists: threads it starts inherit the mask, and sigwait below
  // needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  DevServer ds(opts, app::token::PlatformToken, PrintLine);
  if (auto r = ds.Start(); !r) return Fail(r.error().msg);
  int sig = 0;
  sigwait(&set, &sig);
  PrintLine(fmt::format("stopping on signal {}", sig));
  return 0;
}

// Shows the two largest units and drops the rest: 59 s gives "59s", 125 s gives "2m5s" and 3725 s
// gives "1h2m".
std::string Since(const Time& t) {
  int64_t s = Now().sec - t.sec;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
}

void PrintBoxes(const std::vector<BoxInfo>& boxes) {
  if (boxes.empty()) std::printf("no box connected\n");
  for (const auto& b : boxes) {
    std::printf("%s  addr=%s  connected=%s", b.ID.c_str(), b.Addr.c_str(), Since(b.Since).c_str());
    for (const auto& [k, v] : b.Metadata) std::printf("  %s=%s", k.c_str(), v.c_str());
    std::printf("\n");
    for (const auto& [name, json] : b.States) {
      // A state is whatever JSON the box reported. One that does not decode as a ConfigResult is
      // printed raw instead of being dropped.
      auto cr = DecodeJSON<config::ConfigResult>(json);
      if (!cr) {
        std::printf("    %-24s %s\n", name.c_str(), json.c_str());
        continue;
      }
      std::printf("    %-24s %-8s %-10s %s  %s\n", name.c_str(), cr->Version.c_str(),
                  cr->Type.empty() ? "-" : cr->Type.c_str(), FormatRFC3339(cr->Time).c_str(),
                  Quote(cr->Reason).c_str());
    }
  }
}

// Window changes and termination requests reach the terminal as bytes on a pipe.
int g_events = -1;
// Runs in signal context, so it does no more than write one byte, and it restores errno for the
// code it interrupted. 'w' stands for a window change, 'q' for the three termination signals.
void OnTerminalSignal(int sig) {
  int saved = errno;
  char e = sig == SIGWINCH ? 'w' : 'q';
  (void)!::write(g_events, &e, 1);
  errno = saved;
}

int Login(const std::string& control, const std::string& box) {
  // The session is opened before the terminal is touched, so a refused login prints its message on
  // a normal screen.
  auto conn = OpenLogin(control, box);
  if (!conn) return Fail(conn.error().msg);
  int ev[2];
  // Non-blocking, so that a full pipe loses the byte rather than hanging the signal handler.
  if (::pipe2(ev, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoText(errno));
  // Set before the handlers are installed, since they write to this descriptor.
  g_events = ev[1];
  struct sigaction sa {};
  sa.sa_handler = OnTerminalSignal;
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  termios saved{};
  // Raw mode is only for a real terminal whose settings could be read; input from a pipe or file
  // is used as it is.
  bool raw = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios t = saved;
    ::cfmakeraw(&t);
    // From here on raw means "the settings were changed", which is the condition for restoring
    // them below.
    raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  auto r = RunTerminal(*conn, STDIN_FILENO, STDOUT_FILENO, ev[0]);
  // Restored before the error is printed: in raw mode a newline does not return the cursor to the
  // first column.
  if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!r) return Fail(r.error().msg);
  return 0;
}

// Runs one client command and returns the exit code: 0 for success, 1 when the call fails, 2 for
// wrong usage. words must not be empty; Main sees to that by serving when there are no
// positionals.
int RunCommand(const std::string& control, const std::vector<std::string>& words) {
  const std::string& cmd = words[0];
  // n counts the command word too, so "trigger <box> sync" needs 3.
  auto need = [&](size_t n, const char* usage) {
    if (words.size() >= n) return true;
    std::fprintf(stderr, "usage: zorvane-devserver %s\n", usage);
    return false;
  };
  if (cmd == "boxes") {
    auto r = CallControl(control, {"boxes", "", ""});
    if (!r) return Fail(r.error().msg);
    PrintBoxes(r->Boxes);
    return 0;
  }
  if (cmd == "trigger") {
    if (!need(3, "trigger <box> sync|reconcile:<name>|reconnect")) return 2;
    auto r = CallControl(control, {"trigger", words[1], words[2]});
    if (!r) return Fail(r.error().msg);
    std::printf("%s\n", r->Output.empty() ? "ok" : r->Output.c_str());
    return 0;
  }
  if (cmd == "exec") {
    if (!need(3, "exec <box> <command...>")) return 2;
    // The words after the box are joined with single spaces into one command line: exec b1 -- ls
    // -l sends "ls -l". Quoting done in the local shell is gone by then, so an argument that holds
    // spaces needs a second level of quotes.
    std::vector<std::string> line(words.begin() + 2, words.end());
    auto r = CallControl(control, {"exec", words[1], Join(line, " ")});
    if (!r) return Fail(r.error().msg);
    if (!r->Output.empty()) std::printf("%s\n", r->Output.c_str());
    return 0;
  }
  if (cmd == "login") {
    if (!need(2, "login <box>")) return 2;
    return Login(control, words[1]);
  }
  std::fprintf(stderr, "zorvane-devserver: unknown command %s\n\n%s\n", Quote(cmd).c_str(), kCommands);
  return 2;
}

int Main(int argc, char** argv) {
  tavlo::rw::RaiseMaxBytesLength();
  std::vector<std::string> args(argv + 1, argv + argc);
  Options opts;
  CLI::App app{"A local management server for zorvane-agent", "zorvane-devserver"};
  app.set_help_flag("-h,--help", "show help");
  app.add_option("--listen", opts.listen, "address for agent sessions")->default_str(opts.listen);
  app.add_option("--http", opts.http, "address of the platform's identity and event paths")->default_str(opts.http);
  app.add_option("--folder", opts.folder, "configuration folder: *.sh scripts and an optional device.yaml")
      ->default_str(opts.folder);
  // Help shows the computed path, but opts.control itself is not set to it. The client branch at
  // the end of Main fills in the default when the option is empty.
  app.add_option("--control", opts.control, "control socket")->default_str(DefaultControlPath());
  app.add_option("--supplier-id", opts.supplier, "supplier id given to identity requests that name none")
      ->default_str(opts.supplier);
  app.footer(kCommands);

  // The options must be declared by now, because the split is given app to tell flags from
  // positionals.
  SplitArgs split = SplitGoArgs(args, app);
  auto parsed = ParseCanonical(app, split.flags);
  if (!parsed) return Fail(parsed.error().msg);
  if (*parsed == Parsed::Help) {
    std::cout << app.help();
    return 0;
  }
  if (split.positionals.empty()) return Serve(opts);
  return RunCommand(opts.control.empty() ? DefaultControlPath() : opts.control, split.positionals);
}

}  // namespace
}  // namespace zorvane::devserver

int main(int argc, char** argv) { return zorvane::devserver::Main(argc, argv); }
