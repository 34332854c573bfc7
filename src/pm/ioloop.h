#pragma once
// One thread that serves every descriptor the process manager waits on (service output
// pipes, child exit handles) instead of a thread per descriptor: a daemon with dozens of
// services then keeps a handful of threads. Slow work that the loop must not do (the
// compression of rolled output files) goes to one side task that the loop owns.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/pump.h"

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

  // Takes ownership of fd. 0 when it cannot be watched (fd is then closed).
  uint64_t Add(UniqueFd fd, ReadyFn fn);
  // Add for a child's output pipe (made non-blocking): every piece read goes to sink, on the
  // loop's thread, until the pipe ends.
  uint64_t AddOutput(UniqueFd fd, ChunkSink sink);
  // Ends a registration and closes its fd; once it returns the callback no longer runs (a
  // call in progress is waited for). Must not be called from that registration's callback.
  void Remove(uint64_t id);

  // Runs job in the side task, one job at a time in order; a job queued under a key that
  // still has one waiting replaces it. Jobs still waiting when the process ends are
  // dropped.
  void Offload(const std::string& key, std::function<void()> job);

  // Test hook: while the file named by this variable (read once) exists, the side task
  // starts no job.
  static constexpr const char* kHoldOffloadEnv = "ZORVANE_PM_TEST_HOLD_COMPRESS";

 private:
  void Loop();
  void SideLoop();
  void WaitWhileHeld(std::unique_lock<std::mutex>& lk);

  struct Entry {
    UniqueFd fd;
    ReadyFn fn;
  };
  UniqueFd ep_, wake_;
  // Guards entries_, running_ and stop_. Never held while a callback runs: callbacks write
  // files and roll them, and Add and Remove are called under the process master's lock.
  std::mutex mu_;
  std::condition_variable idle_cv_;  // running_ changed
  std::map<uint64_t, Entry> entries_;
  uint64_t running_ = 0;  // the registration whose callback runs now; 0: none
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
  // Only the loop's thread reads: one buffer serves every pipe.
  char buf_[16384];

  std::mutex side_mu_;  // guards the side task's queue and side_stop_
  std::condition_variable side_cv_;
  std::deque<std::pair<std::string, std::function<void()>>> side_jobs_;
  bool side_stop_ = false;
  std::string hold_file_;
  std::thread side_;
};

}  // namespace zorvane::pm
