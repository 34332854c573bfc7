/*
 * Waits with epoll on the descriptors handed to it and runs their callbacks on one loop thread,
 * while a second thread works through queued slow jobs. Callers and the loop meet at entries_ and
 * running_ under mu_. An epoll event carries a registration id, not a pointer, so an event for an
 * entry already removed is recognised and skipped. Shutdown goes through an eventfd and ends the
 * loop thread before the side thread.
 */
#include "pm/ioloop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/log.h"

namespace zorvane::pm {

namespace {
const logging::Module kLog{"pm"};
constexpr uint64_t kWakeId = 0;
}  // namespace

IoLoop& IoLoop::Get() {
  static IoLoop loop;
  return loop;
}

IoLoop::IoLoop() {
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ep_ || !wake_) {
    ZLOG_ERROR(kLog, "io loop: {}", ErrnoText(errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  if (const char* h = std::getenv(kHoldOffloadEnv)) hold_file_ = h;
  side_ = std::thread([this] { SideLoop(); });
  thread_ = std::thread([this] { Loop(); });
}

IoLoop::~IoLoop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Cleared without mu_, which works only because the loop thread has been joined by now.
  entries_.clear();
  {
    std::lock_guard lk(side_mu_);
    side_stop_ = true;
  }
  side_cv_.notify_all();
  if (side_.joinable()) side_.join();
  ep_.reset();
  wake_.reset();
}

void IoLoop::Offload(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lk(side_mu_);
    if (side_stop_ || !side_.joinable()) return;
    // A replaced job keeps its place in the queue: with a and b waiting, a new a still runs before
    // b.
    for (auto& [k, j] : side_jobs_) {
      if (k == key) {
        j = std::move(job);
        return;
      }
    }
    side_jobs_.emplace_back(key, std::move(job));
  }
  side_cv_.notify_one();
}

void IoLoop::WaitWhileHeld(std::unique_lock<std::mutex>& lk) {
  while (!hold_file_.empty() && !side_stop_ && ::access(hold_file_.c_str(), F_OK) == 0) {
    side_cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void IoLoop::SideLoop() {
  std::unique_lock lk(side_mu_);
  for (;;) {
    side_cv_.wait(lk, [&] { return side_stop_ || !side_jobs_.empty(); });
    WaitWhileHeld(lk);
    if (side_stop_) return;
    auto job = std::move(side_jobs_.front().second);
    side_jobs_.pop_front();
    // The job runs unlocked so that Offload does not wait for it. It has left the queue, so the
    // same key queued meanwhile gets an entry of its own.
    lk.unlock();
    job();
    lk.lock();
  }
}

uint64_t IoLoop::Add(UniqueFd fd, ReadyFn fn) {
  std::lock_guard lk(mu_);
  if (!ep_ || stop_) return 0;
  // Counts from 1, since 0 is both the wake event's id and the failure result.
  uint64_t id = ++next_;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    ZLOG_ERROR(kLog, "io loop: watch fd {}: {}", fd.get(), ErrnoText(errno));
    return 0;
  }
  entries_.emplace(id, Entry{std::move(fd), std::move(fn)});
  return id;
}

uint64_t IoLoop::AddOutput(UniqueFd fd, ChunkSink sink) {
  const int raw = fd.get();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
  return Add(std::move(fd), [this, raw, sink = std::move(sink)] { return ReadAvailable(raw, buf_, sink); });
}

void IoLoop::Remove(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  // Also covers a callback that ends its own registration: the entry is then gone and the lookup
  // below returns.
  idle_cv_.wait(lk, [&] { return running_ != id; });
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  entries_.erase(it);
}

void IoLoop::Loop() {
  epoll_event evs[32];
  for (;;) {
    int n = ::epoll_wait(ep_.get(), evs, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ZLOG_ERROR(kLog, "io loop: {}", ErrnoText(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      const uint64_t id = evs[i].data.u64;
      ReadyFn* fn = nullptr;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        if (id == kWakeId) {
          // Reading resets the eventfd's counter; otherwise epoll would report it again at once.
          uint64_t v;
          (void)!::read(wake_.get(), &v, sizeof v);
          continue;
        }
        // Removed after this batch was collected.
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        // The entry stays put while it runs: Remove waits for running_ to move on.
        running_ = id;
        fn = &it->second.fn;
      }
      const bool keep = (*fn)();
      {
        std::lock_guard lk(mu_);
        // Cleared under the same lock that erases the entry, so a waiting Remove cannot get in
        // between.
        running_ = 0;
        if (!keep) {
          auto it = entries_.find(id);
          ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
          entries_.erase(it);
        }
      }
      idle_cv_.notify_all();
    }
  }
}

}  // namespace zorvane::pm
