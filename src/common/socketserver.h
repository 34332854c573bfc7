#pragma once
// The one socket server: a listening socket with one accept loop whose connections run as
// reaped tasks. On a Unix socket only root and this process's user get through; a TCP
// listener is for services meant for the network and serves whoever connects.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/fd.h"
#include "common/tasks.h"

namespace zorvane {

// The user of the process at the other end of a connected Unix socket (SO_PEERCRED; for a
// listener, the one that called listen).
Result<uid_t> PeerUid(int fd);
// Root or this process's user: the only peers that a local command socket deals with, on
// either end.
bool TrustedUid(uid_t uid);

// "<IPv4>:<port>" or "[<IPv6>]:<port>" (an empty host is every IPv4 interface) as a socket
// address; "address <text>: <why>" when it is not one.
Result<sockaddr_storage> ParseListenAddress(const std::string& text);

class SocketServer {
 public:
  // Stops accepting, then waits for the accept loop and every connection task.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Removes a file left at path ("remove <path>: ..." when that fails) and listens there,
  // owner-only from the moment the socket exists. Other errors: "listen unix <path>: ...".
  static Result<std::unique_ptr<SocketServer>> ListenUnix(const std::string& path);
  // Listens on a TCP address (ParseListenAddress); errors "listen tcp <address>: ...".
  static Result<std::unique_ptr<SocketServer>> ListenTcp(const std::string& address);

  // The next connection (on a Unix socket: of root or of this process's user; other peers
  // are closed at once and reported to on_refused); the descriptor is the caller's. After
  // Close: "accept <unix|tcp> <address>: use of closed network connection".
  Result<int> Accept();
  // Runs the accept loop on a thread of its own until Close: each connection runs serve(fd),
  // which owns fd, as a task; finished tasks are joined as new connections arrive. With
  // max_conns, at most that many are served at once: the next waits in the listen queue.
  // When accepting fails other than by Close, the loop ends and on_end gets the error.
  void Serve(std::function<void(int fd)> serve, std::function<void(const Error&)> on_end = {},
             size_t max_conns = 0);
  // The same loop on the calling thread, until Close (success) or a failure to accept.
  Result<> Run(const std::function<void(int fd)>& serve, size_t max_conns = 0);
  // Stops accepting: Accept returns at once and the loop ends. Accepted connections go on;
  // a socket file stays.
  void Close();

  // The socket file, or the TCP address actually bound ("127.0.0.1:34567").
  const std::string& address() const { return address_; }
  std::function<void(uid_t uid)> on_refused;

 private:
  SocketServer(UniqueFd fd, UniqueFd wake, std::string address, bool unix_socket)
      : fd_(std::move(fd)), wake_(std::move(wake)), address_(std::move(address)), unix_(unix_socket) {}
  // False once closed; else there is room for one more connection.
  bool WaitForRoom(size_t max_conns);

  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd that Close signals
  std::string address_;
  bool unix_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable room_;
  size_t active_ = 0;  // connections being served, under mu_
  std::thread loop_;
  TaskGroup tasks_;
};

}  // namespace zorvane
