#pragma once
// Owner of short tasks (one per stream, connection or callback): finished tasks are reaped
// when new ones start, and JoinAll (or the owner's destruction) joins whatever still runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zorvane {

// Joins t unless it is the calling thread. A thread that would join itself means that its
// owner was ended on one of its own threads: a fault, so the process ends with a message
// that names it, in release builds too.
template <class Thread>
void JoinOther(Thread& t, const char* what) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    std::fprintf(stderr, "fatal: %s joins itself: its owner was ended on its own thread\n", what);
    std::abort();
  }
  t.join();
}

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  void Go(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->th.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }

  // Also joins the tasks that running ones start meanwhile.
  void JoinAll() {
    for (;;) {
      std::list<Task> tasks;
      {
        std::lock_guard<std::mutex> l(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) JoinOther(t.th, "a task group's task");
    }
  }

 private:
  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zorvane
