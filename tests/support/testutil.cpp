/*
 * Helpers for running real processes and observing them from outside. Run collects a child's
 * output until it ends, while Child leaves one in the background to be signalled or waited for;
 * both build its environment with MergedEnv and give it its own process group, so a kill also
 * reaches descendants in that group. WaitFor is the polling loop under EndPmDaemon and ExitShell.
 * The remaining functions handle temporary folders and files, find processes through /proc, block
 * one system call and patch the version in a copied executable.
 */
#include "support/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zvtest {

namespace {

// This process's environment with the test's additions and removals applied.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  // A map makes an override replace the inherited value instead of adding a duplicate. Only the
  // first '=' splits, so A=b=c gives key A and value b=c.
  std::map<std::string, std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v == "\x01unset") e.erase(k);
    else e[k] = v;
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : e) envs.push_back(k + "=" + v);
  return envs;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp. mkdtemp replaces the X's in place, so tmpl then holds the
  // real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go to ec because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Make everything writable first so that tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, so its mode has to be restored here
    // first.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string AgentExe() { return ZV_AGENT_EXE; }

// A missing or unreadable file gives an empty string, which WorkspaceProcesses relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by the whole match skips overlaps: "aa" occurs twice in "aaaa". An empty `what` would
  // never advance.
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int timeout_s, const std::string& stdin_data) {
  // The arrays are built before fork, so the child need not allocate memory while another thread's
  // lock may be held. They point into argv and envs, which must stay unchanged until then.
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& a : envs) cenv.push_back(const_cast<char*>(a.c_str()));
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // The dup2 copies lose the close-on-exec flag and the originals keep it. Otherwise the child
  // would hold the write end of its own stdin and never see its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setpgid(0, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    // 127 reports a failed execve, as shells do; _exit skips the exit handlers and buffers copied
    // from the parent.
    _exit(127);
  }
  // The parent must drop its write ends, or reading the output would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!stdin_data.empty()) {
    (void)!write(in[1], stdin_data.data(), stdin_data.size());
  }
  // Gives the child end of file on stdin, also when there was no input.
  close(in[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Runs until both pipes close, not until the child exits, so a descendant that inherited them
  // keeps it going up to the deadline.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    // The group is killed once; draining then continues in one-second polls, so output already
    // written is kept.
    if (left <= 0) {
      if (!killed) kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream keeps its index.
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Exit status 3 stays 3; death by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace zvtest

namespace zvtest {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output_file, const std::function<void()>& before_exec) {
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& a : envs) cenv.push_back(const_cast<char*>(a.c_str()));
  cenv.push_back(nullptr);
  std::string out = output_file.empty() ? "/dev/null" : output_file;
  pid_ = fork();
  if (pid_ == 0) {
    int nul = open("/dev/null", O_RDONLY);
    // Append mode keeps what earlier children wrote to the same file.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(nul, 0);
    dup2(o, 1);
    dup2(o, 2);
    setpgid(0, 0);
    // Called after the redirection, so its output goes to the file; a filter set by DenyCloseRange
    // here survives execve.
    if (before_exec) before_exec();
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it is no longer signalled.
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// The status is kept, so later calls return it at once. A time-out leaves the child running and
// the call can be repeated.
int Child::Wait(int timeout_s) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    usleep(20000);
  }
  return -1;
}

// Searches all of acc after each read, so a match split across reads is found. Text left from an
// earlier call also counts.
std::string ReadUntil(int fd, const std::string& want, std::string& acc, int timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (acc.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    acc.append(buf, static_cast<size_t>(n));
  }
  return acc;
}

bool WaitFor(const std::function<bool()>& pred, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    usleep(20000);
  }
  // A last check catches a change during the final sleep and makes a time-out of 0 test once.
  return pred();
}

std::vector<pid_t> WorkspaceProcesses(const std::string& ws) {
  std::vector<pid_t> pids;
  // Entries in environ end in NUL. Matching both ends keeps /tmp/a from matching /tmp/ab; the NUL
  // put before the data below lets the first entry match too.
  const std::string want = std::string(1, '\0') + "ZORVANE_WORKSPACE=" + ws + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if ((std::string(1, '\0') + ReadFile(e.path() / "environ")).find(want) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

void EndPmDaemon(const std::string& ws) {
  if (std::filesystem::exists(ws + "/.pmgo/main.pid")) Run({AgentExe(), "service", "--workspace", ws, "kill"}, {}, 30);
  // A daemon still starting when its agent ended can miss that kill.
  for (int round = 0; round < 2; ++round) {
    for (pid_t p : WorkspaceProcesses(ws)) ::kill(p, SIGTERM);
    WaitFor([&] { return WorkspaceProcesses(ws).empty(); }, 10);
    // Gives a late daemon time to appear before the second sweep, which ends at once if nothing is
    // left.
    if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);  // bound, never listened on
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

int ExitShell(int master, int pid) {
  if (::write(master, "exit\r", 5) != 5) return -1;
  int status = -1;
  // This is the raw wait status, unlike Child::Wait: exit 3 arrives as 768.
  if (WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool DenyCloseRange(int err) {
  // Loads the system call number; close_range falls through to the error return, and any other
  // number jumps over it to the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The kernel demands this before an unprivileged process may install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace zvtest

namespace zvtest {

bool StampVersion(const std::string& src, const std::string& dst, const std::string& version) {
  // The field's layout: the marker, the version, NUL bytes up to 64 in all.
  const std::string marker = "ZV-VERSION-STAMP:";
  constexpr size_t kField = 64;
  std::string bytes = ReadFile(src);
  const size_t at = bytes.find(marker);
  // The marker takes 17 of the 64 bytes, so a version may have at most 46 characters, leaving one
  // NUL at the end.
  if (at == std::string::npos || at + kField > bytes.size() || marker.size() + version.size() >= kField) {
    return false;
  }
  std::string field = marker + version;
  field.resize(kField, '\0');
  // Replacing 64 bytes with 64 keeps every other offset in the executable unchanged.
  bytes.replace(at, kField, field);
  WriteFile(dst, bytes);
  return ::chmod(dst.c_str(), 0755) == 0;
}

}  // namespace zvtest
