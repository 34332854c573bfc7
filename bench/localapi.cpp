// The local admin API of a real `zorvane-agent serve`: requests per second of /version and
// of /api/device-info from 8 concurrent clients over loopback (a new connection per request,
// as the server closes each), next to Go's net/http answering /version in the same run; and
// the agent's resident memory before and after 10,000 requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_run.h"
#include "buildinfo.h"

using namespace zvbench;
using clk = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr auto kWindow = 3s;
constexpr int kLeakRequests = 10000;
constexpr double kAimVersionPerS = 5000;
constexpr double kAimGrowthMiB = 1;

// Filled by both benchmarks and printed by main after they end. A figure stays 0 when its
// benchmark did not run. The failures add up over every Load call, those against the Go server
// included.
struct Figures {
  double version_per_s = 0, info_per_s = 0, go_version_per_s = 0;
  double rss_before_mib = 0, rss_after_mib = 0;
  long failures = 0;
} g;

// The kernel gives the value in kB, so 8192 becomes 8 MiB. The result is 0 when there is no such
// line, as for a process that is gone.
double RssMiB(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// One request on a fresh connection; the answer's status, or 0 when there was none.
int Ask(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Bounds each read to 10 s, so that a silent server cannot hold a client forever: the read then
  // fails and ends the loop below.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays 0 when connecting fails, the request is not sent whole, or the answer does not begin
  // with an HTTP/1.1 status line.
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The answer is read until the server closes the connection, not by its length. That is why
    // Get and Post ask for "Connection: close"; on a connection kept open the loop would sit out
    // the timeout.
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    // The prefix is 9 characters long, so atoi starts at the code and stops at the blank after it:
    // "HTTP/1.1 200 OK" gives 200.
    if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
  }
  ::close(fd);
  return status;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"; }
// The zero length tells the server that no body follows, so it has none to wait for.
std::string Post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Requests per second of kClients clients asking for the window (or for `count` requests in
// all when count > 0).
double Load(int port, const std::string& request, int count = 0) {
  std::atomic<long> done{0}, failed{0};
  // Tickets shared by the clients. With a count of 5000, fetch_sub returns 5000 down to 1 for
  // exactly 5000 requests; after that each of the 8 clients draws one more, gets 0 or less and
  // leaves.
  std::atomic<int> left{count};
  const auto end = clk::now() + kWindow;
  const auto start = clk::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (count > 0 ? left.fetch_sub(1) > 0 : clk::now() < end) {
        if (Ask(port, request) == 200) {
          ++done;
        } else {
          // A failed request has used its ticket or its time too: it is not repeated and does not
          // count in the rate.
          ++failed;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  g.failures += failed;
  // A request begun before the window closes may finish after it, so the rate divides by the time
  // until all clients have ended and not by kWindow.
  return static_cast<double>(done) / std::chrono::duration<double>(clk::now() - start).count();
}

void BM_LocalApi(benchmark::State& state) {
  AgentRun run;
  for (auto _ : state) {
    if (auto e = run.Start(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (!zvtest::WaitFor([&] { return Ask(3456, Get("/version")) == 200; }, 30)) {
      state.SkipWithError(("the local API did not answer; " + run.LogTail()).c_str());
      return;
    }
    std::this_thread::sleep_for(3s);  // past the start's own work
    g.version_per_s = Load(3456, Get("/version"));
    g.info_per_s = Load(3456, Post("/api/device-info"));
    // Read after two full load windows, so what the agent sets aside on first serving 8 clients at
    // once is already included. The growth then shows what 10,000 further requests add, half of
    // them to each path.
    g.rss_before_mib = RssMiB(run.Pid());
    Load(3456, Get("/version"), kLeakRequests / 2);
    Load(3456, Post("/api/device-info"), kLeakRequests / 2);
    g.rss_after_mib = RssMiB(run.Pid());
    // Manual timing needs some value, so the library's time column always shows 1 s here; the
    // results are in g.
    state.SetIterationTime(1);
  }
  run.Stop();
}
BENCHMARK(BM_LocalApi)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_GoNetHttp(benchmark::State& state) {
  for (auto _ : state) {
    zorvane::SpawnOptions o;
    // Port 0 lets the system choose a free port, which the peer reports in the first line of its
    // output.
    o.argv = {ZV_GO_HTTPBENCH, "127.0.0.1:0", zorvane::build::Version};
    o.out = zorvane::Stdio::Pipe();
    o.pdeathsig = SIGKILL;
    auto c = zorvane::Spawn(o);
    if (!c) {
      state.SkipWithError(("Go peer: " + c.error().msg).c_str());
      return;
    }
    std::string addr;
    char ch;
    while (::read(c->stdout_fd(), &ch, 1) == 1 && ch != '\n') addr += ch;
    const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    g.go_version_per_s = Load(port, Get("/version"));
    (void)c->Signal(SIGTERM);
    (void)c->Wait();
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_GoNetHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nlocal API, %d clients, a connection per request:\n", kClients);
  std::printf("  /version          %8.0f req/s   (aim >= %.0f: %s)\n", g.version_per_s, kAimVersionPerS,
              g.version_per_s >= kAimVersionPerS ? "met" : "NOT met");
  std::printf("  Go net/http       %8.0f req/s   (/version, same client)\n", g.go_version_per_s);
  std::printf("  /api/device-info  %8.0f req/s   (runs df and ip route each time)\n", g.info_per_s);
  // Negative when the agent shrank, which meets the aim as well; the format prints the sign. From
  // 7.50 to 8.25 MiB is +0.75, within the aim of 1.
  const double growth = g.rss_after_mib - g.rss_before_mib;
  std::printf("  resident memory   %.2f MiB before, %.2f MiB after %d requests: %+.2f MiB (aim <= %.0f: %s)\n",
              g.rss_before_mib, g.rss_after_mib, kLeakRequests, growth, kAimGrowthMiB,
              growth <= kAimGrowthMiB ? "met" : "NOT met");
  std::printf("  failed requests   %ld\n", g.failures);
  return 0;
}
