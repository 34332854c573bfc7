#pragma once
// The one local command socket: a Unix stream socket that only root and this process's user
// may use, with one accept loop whose connections run as reaped tasks.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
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

class UnixServer {
 public:
  // Stops accepting, then waits for the accept loop and every connection task.
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Removes a file left at path ("remove <path>: ..." when that fails) and listens there,
  // owner-only from the moment the socket exists. Other errors: "listen unix <path>: ...".
  static Result<std::unique_ptr<UnixServer>> Listen(const std::string& path);

  // The next connection of root or of this process's user; the descriptor is the caller's.
  // Other peers are closed at once (and reported to on_refused). After Close: "accept unix
  // <path>: use of closed network connection".
  Result<int> Accept();
  // Runs the accept loop on a thread of its own until Close: each connection runs serve(fd),
  // which owns fd, as a task; finished tasks are joined as new connections arrive. When
  // accepting fails other than by Close, the loop ends and on_end gets the error.
  void Serve(std::function<void(int fd)> serve, std::function<void(const Error&)> on_end = {});
  // Stops accepting: Accept returns at once and the loop ends. Accepted connections go on;
  // the socket file stays.
  void Close();

  const std::string& path() const { return path_; }
  std::function<void(uid_t uid)> on_refused;

 private:
  UnixServer(UniqueFd fd, UniqueFd wake, std::string path)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd that Close signals
  std::string path_;
  std::atomic<bool> closed_{false};
  std::thread loop_;
  TaskGroup tasks_;
};

}  // namespace zorvane
