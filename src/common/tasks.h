#pragma once
// Owner of short tasks (one per stream, connection or callback): finished tasks are reaped
// when new ones start, and the owner's destruction joins whatever still runs.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zorvane {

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

  void JoinAll() {
    std::list<Task> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t.th.get_id() == std::this_thread::get_id()) {
        t.th.detach();  // a task that ends its own owner; it returns right after this
      } else {
        t.th.join();
      }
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
