#pragma once
// One thread that serves every descriptor the process manager waits on (service output
// pipes, child exit handles) instead of a thread per descriptor: a daemon with dozens of
// services then keeps a handful of threads.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zorvane::pm {

class IoLoop {
 public:
  // Called when fd is readable (or hung up); false ends the registration and closes fd.
  using ReadyFn = std::function<bool()>;

  // The process-wide loop; its thread is stopped and joined when the process exits.
  static IoLoop& Get();

  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Takes ownership of fd. 0 when it cannot be watched (fd is then left to the caller).
  uint64_t Add(int fd, ReadyFn fn);
  // Ends a registration and closes its fd; once it returns the callback no longer runs.
  // Must not be called from a callback.
  void Remove(uint64_t id);

 private:
  void Loop();

  struct Entry {
    int fd;
    ReadyFn fn;
  };
  int ep_ = -1, wake_ = -1;
  std::mutex mu_;  // guards entries_; held while a callback runs
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Opens a pidfd for pid; -1 on kernels without them.
int PidFdOpen(pid_t pid);

}  // namespace zorvane::pm
