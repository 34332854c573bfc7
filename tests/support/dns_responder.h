#pragma once
// A DNS server on loopback for tests: one UDP socket, one thread.
#include <atomic>
#include <string>
#include <thread>

namespace zvtest {

// Answers A queries for `name` with 127.0.0.1, AAAA for it with no address, and every other
// name with "no such name".
class DnsResponder {
 public:
  explicit DnsResponder(std::string name);
  ~DnsResponder();
  int port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Loop();
  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread th_;
};

}  // namespace zvtest
