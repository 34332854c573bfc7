// `fetch` downloading a large file from a loopback HTTP server against `curl -o` of the same
// file in the same run (throughput and peak resident memory), and a cache hit against `cp`.
// ZV_BENCH_FETCH_MB sets the file size (default 1024).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/digest.h"

extern char** environ;

namespace {

// Outcome of one child. The status stays -1 when the program could not be started, and the peak
// stays 0 when no sample of it was read.
struct Run {
  double secs = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs a program to its end with its output discarded and samples its memory meanwhile. The
// environment is this process's own plus env_add.
Run Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {}) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env_add.begin(), env_add.end());
  // These pointers lead into the strings of env_s, so they are collected only once it is complete:
  // a later insertion could move the strings and leave the pointers dangling.
  std::vector<char*> env;
  for (auto& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), env.data()) == 0) {
    // The peak of the program's own memory: VmHWM of its image, read until it ends (the
    // rusage figure would include this process's size, which the child started from).
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    int st = 0;
    // WNOHANG returns 0 while the child runs. Until it is reaped its pid cannot be given to
    // another process, so the status file read here is the child's own. The 5 ms pause is also the
    // granularity of the measured time.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (FILE* f = std::fopen(status.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
          // The largest sample is kept, since a child that has ended but is not yet reaped no
          // longer shows this line.
          if (std::strncmp(line, "VmHWM:", 6) == 0) r.max_rss_kib = std::max(r.max_rss_kib, std::atol(line + 6));
        }
        std::fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL (9) gives
    // 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// Writes mb blocks of 1 MiB with one shared pattern. Only the first byte changes, to the low 8
// bits of the block's index, so neighbouring blocks differ and block 256 equals block 0 again.
void MakeFile(const std::string& path, size_t mb) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 >> 5);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t i = 0; i < mb; i++) {
    block[0] = static_cast<char>(i);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

void Print(const char* what, const Run& r, double mib) {
  std::printf("%-34s %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB  status %d\n", what, r.secs, mib / r.secs,
              r.max_rss_kib / 1024.0, r.status);
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("ZV_BENCH_FETCH_MB");
  const size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 1024;
  char tmpl[] = "/tmp/zv-bench-fetch-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string src = dir + "/src.bin", ws = dir + "/ws";
  MakeFile(src, mb);
  // Computed before any child is timed; the cache-hit run below passes it with -m.
  auto md5 = zorvane::Md5OfFile(src);

  httplib::Server srv;
  srv.Get("/file.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Each request opens the file for itself. The handler returns before the content is sent, so
    // both lambdas share ownership of the handle, and the second one closes it when the transfer
    // is over.
    auto f = std::make_shared<std::FILE*>(std::fopen(src.c_str(), "rb"));
    res.set_content_provider(
        mb << 20, "application/octet-stream",
        [f](size_t off, size_t len, httplib::DataSink& sink) {
          static thread_local std::vector<char> buf(1 << 20);
          // The library calls this again with a higher offset until the whole length is sent. One
          // call sends at most the 1 MiB the buffer holds, and returning false breaks off the
          // transfer.
          std::fseek(*f, static_cast<long>(off), SEEK_SET);
          size_t n = std::fread(buf.data(), 1, std::min(len, buf.size()), *f);
          return n > 0 && sink.write(buf.data(), n);
        },
        [f](bool) { std::fclose(*f); });
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread of its own. The port is known already,
  // from the bind.
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
  const double mib = static_cast<double>(mb);
  const std::vector<std::string> env{"ZORVANE_WORKSPACE=" + ws};

  std::printf("file: %zu MiB from a loopback HTTP server\n", mb);
  // Larger than any real run, so the first round replaces both.
  double best_fetch = 1e9, best_curl = 1e9;
  long fetch_rss = 0;
  // Both programs take turns in each round. The shortest time of each counts, but the highest
  // memory peak. Each target is removed first, so that every run creates its file anew.
  for (int round = 0; round < 2; round++) {
    std::filesystem::remove(dir + "/curl.bin");
    Run c = Spawn({"curl", "-s", "-o", dir + "/curl.bin", url});
    Print("curl -o", c, mib);
    std::filesystem::remove(dir + "/fetch.bin");
    Run f = Spawn({ZV_AGENT_EXE, ":::", "fetch", "--ignore-token", "-o", dir + "/fetch.bin", url}, env);
    Print("fetch -o (download, cache, copy)", f, mib);
    best_curl = std::min(best_curl, c.secs);
    best_fetch = std::min(best_fetch, f.secs);
    fetch_rss = std::max(fetch_rss, f.max_rss_kib);
  }
  std::filesystem::remove(dir + "/fetch.bin");
  // Uses the workspace the rounds above have filled. The target was removed just before, so even a
  // cache hit has to write the whole file, as cp does.
  Run hit = Spawn({ZV_AGENT_EXE, ":::", "fetch", "-m", md5 ? *md5 : "", "-o", dir + "/fetch.bin", url}, env);
  Print("fetch -o -m (cache hit)", hit, mib);
  Run cp = Spawn({"cp", src, dir + "/cp.bin"});
  Print("cp", cp, mib);

  // Throughput is size over time, so with equal sizes the ratio is curl's time over fetch's: 1.9 s
  // against 2.0 s gives 0.95, just enough.
  std::printf("fetch throughput / curl: %.2f (aim >= 0.95)\n", best_curl / best_fetch);
  std::printf("fetch peak resident memory: %.1f MiB (aim < 16, flat in the file size)\n", fetch_rss / 1024.0);
  std::printf("cache hit / cp time: %.2f\n", hit.secs / cp.secs);
  // The thread sits in listen_after_bind, so join() would never return without this stop before
  // it.
  srv.stop();
  th.join();
  std::filesystem::remove_all(dir);
  return 0;
}
