/*
 * A single-threaded DNS stub on a loopback UDP socket. The constructor binds a port picked by the
 * kernel and starts the loop, which reads the question from a datagram, sends it back under an
 * edited header and appends an address record on a match. The destructor sets the stop flag, joins
 * the thread and only then closes the socket the loop polls.
 */
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zvtest {

DnsResponder::DnsResponder(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { Loop(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  th_.join();
  ::close(fd_);
}

void DnsResponder::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit bounds how long the destructor waits, since an idle loop rereads stop_ only
    // between polls.
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 17) continue;
    queries_++;
    // The question: labels from byte 12, then type and class.
    size_t i = 12;
    std::string name;
    while (i < static_cast<size_t>(n) && q[i] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
      i += q[i] + 1;
    }
    // i is at the name's zero byte; that byte, the type and the class take five.
    if (i + 5 > static_cast<size_t>(n)) continue;
    const size_t qend = i + 5;
    const int qtype = q[i + 1] << 8 | q[i + 2];
    const bool ours = name == name_;
    const bool answer = ours && qtype == 1;
    std::string r(reinterpret_cast<char*>(q), qend);
    r[2] = static_cast<char>(0x81);  // response, recursion desired
    r[3] = static_cast<char>(ours ? 0x80 : 0x83);  // recursion available; no such name
    r[6] = 0;
    r[7] = answer ? 1 : 0;
    // The copy stops after the question, so the counts of later sections must be zero even if the
    // query had some.
    r[8] = r[9] = r[10] = r[11] = 0;
    if (answer) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace zvtest
