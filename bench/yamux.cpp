// yamux throughput and stream open/close rate on loopback TCP: our sessions talking to each
// other against the Go reference library talking to itself (bench/go/yamuxbench), in one
// run, reported as ratios (ours / Go; above 1.0 is faster).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/rw/stream.h"
#include "tavlo/yamux/yamux.h"

using namespace zorvane::tavlo;
using yamux::Session;

namespace {

struct Pair {
  std::shared_ptr<Session> client, server;
};

Pair MakePair() {
  auto ln = rw::FdListener::ListenTCP("127.0.0.1", 0);
  if (!ln) abort();
  std::unique_ptr<rw::FdStream> sc;
  std::thread acc([&] { sc = std::move(*(*ln)->Accept()); });
  auto cc = rw::DialTCP("127.0.0.1", (*ln)->Port(), std::chrono::seconds(5));
  acc.join();
  if (!cc || !sc) abort();
  Pair p;
  p.client = *Session::Client(std::shared_ptr<rw::FdStream>(std::move(*cc)), yamux::DefaultConfig());
  p.server = *Session::Server(std::shared_ptr<rw::FdStream>(std::move(sc)), yamux::DefaultConfig());
  return p;
}

// Writes `per` bytes while reading the peer's `per` bytes: one writer and one reader task.
void Duplex(std::shared_ptr<yamux::Stream> st, size_t per, std::vector<std::thread>& ts) {
  ts.emplace_back([st, per] {
    std::vector<char> buf(65536);
    for (size_t left = per; left > 0;) {
      size_t n = std::min(left, buf.size());
      if (!st->Write(buf.data(), n)) abort();
      left -= n;
    }
  });
  ts.emplace_back([st, per] {
    std::vector<char> buf(65536);
    for (size_t left = per; left > 0;) {
      auto r = st->Read(buf.data(), buf.size());
      if (!r) abort();
      left -= *r;
    }
  });
}

double Seconds(rw::Clock::time_point since) {
  return std::chrono::duration<double>(rw::Clock::now() - since).count();
}

double Throughput(int streams, size_t total) {
  auto p = MakePair();
  size_t per = total / streams;
  std::vector<std::thread> sts, cts;
  auto start = rw::Clock::now();
  std::thread acc([&] {
    for (int i = 0; i < streams; i++) Duplex(*p.server->AcceptStream(), per, sts);
  });
  for (int i = 0; i < streams; i++) Duplex(*p.client->OpenStream(), per, cts);
  for (auto& t : cts) t.join();
  acc.join();
  for (auto& t : sts) t.join();
  return Seconds(start);
}

double OpenClose(int n) {
  auto p = MakePair();
  std::thread srv([&] {
    char b;
    for (;;) {
      auto st = p.server->AcceptStream();
      if (!st) return;
      if (rw::ReadFull(**st, &b, 1)) (void)(*st)->Write(&b, 1);  // the client sees a failure
      (void)(*st)->Close();  // best effort
    }
  });
  char b = 'x';
  auto start = rw::Clock::now();
  for (int i = 0; i < n; i++) {
    auto st = *p.client->OpenStream();
    (void)st->Write(&b, 1);  // timed only
    (void)rw::ReadFull(*st, &b, 1);  // timed only
    (void)st->Close();  // best effort
  }
  double rate = n / Seconds(start);
  (void)p.client->Close();  // teardown
  (void)p.server->Close();  // teardown
  srv.join();
  return rate;
}

std::map<std::string, double> RunGo(size_t total, int n) {
  std::map<std::string, double> out;
  std::string cmd = std::string(ZV_GO_YAMUXBENCH) + " " + std::to_string(total) + " " + std::to_string(n);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    std::istringstream in(line);
    std::string k;
    double v;
    if (in >> k >> v) out[k] = v;
  }
  pclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = 256u << 20;
  int n = 20000;
  if (argc > 1) total = std::stoul(argv[1]);
  if (argc > 2) n = std::stoi(argv[2]);
  // "ours" runs only our side (for profiling it alone), "go" only the reference; a scenario
  // name ("stream1", "stream32", "openclose") runs that one of ours alone.
  std::string only = argc > 3 ? argv[3] : "";
  auto want = [&](const char* sc) { return only.empty() || only == "ours" || only == sc; };
  double mb = 2.0 * static_cast<double>(total) / (1 << 20);  // both directions

  double ours1 = 0, ours32 = 0, oursOC = 0;
  if (want("stream1")) ours1 = Throughput(1, total);
  if (want("stream32")) ours32 = Throughput(32, total);
  if (want("openclose")) oursOC = OpenClose(n);
  std::map<std::string, double> go;
  if (only.empty() || only == "go") go = RunGo(total, n);
  std::printf("yamux on loopback, %zu MiB each way (ours C++<->C++, Go reference Go<->Go)\n",
              total >> 20);
  auto row = [&](const char* name, double ours_s, const char* key) {
    double go_s = go.count(key) ? go[key] : 0;
    bool both = ours_s > 0 && go_s > 0;
    std::printf("  %-22s ours %8.1f MiB/s   go %8.1f MiB/s   ratio %.2fx\n", name,
                ours_s > 0 ? mb / ours_s : 0.0, go_s > 0 ? mb / go_s : 0.0, both ? go_s / ours_s : 0.0);
  };
  row("1 stream", ours1, "stream1");
  row("32 parallel streams", ours32, "stream32");
  double goOC = go.count("openclose") ? go["openclose"] : 0;
  std::printf("  %-22s ours %8.0f /s       go %8.0f /s       ratio %.2fx\n", "stream open/close",
              oursOC, goOC, goOC > 0 && oursOC > 0 ? oursOC / goOC : 0.0);
  return 0;
}
