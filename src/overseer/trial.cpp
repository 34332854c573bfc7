// A new version is on trial for a while after its swap: when its slaves keep failing, or
// never get their session up where the previous version did, the previous file goes back.
#include <chrono>
#include <cstdlib>

#include "common/device.h"
#include "common/duration.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/number.h"
#include "common/sleep.h"
#include "common/strutil.h"
#include "overseer/master.h"

namespace zorvane::overseer {

namespace {

const logging::Module kLog{"overseer"};

}  // namespace

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Trial::Encode() const {
  return fmt::format("{}|{}|{}|{}|{}", swapped_ms, previous_up ? 1 : 0, old_version, new_version, new_hash);
}

std::optional<Trial> Trial::Decode(const std::string& text) {
  auto parts = Split(text, "|");
  if (parts.size() != 5) return std::nullopt;
  auto ms = ParseInt<int64_t>(parts[0]);
  if (!ms || (parts[1] != "0" && parts[1] != "1")) return std::nullopt;
  return Trial{*ms, parts[1] == "1", parts[2], parts[3], parts[4]};
}

void Master::StartTrial() {
  if (const char* r = std::getenv(kRefusedEnv); r && *r) refused_ = r;
  const char* t = std::getenv(kTrialEnv);
  if (!t || !*t) return;
  auto trial = Trial::Decode(t);
  // Without the previous file there is nothing to go back to.
  if (!trial || !FileExists(binPath_ + ".previous")) return;
  trial_ = trial;
  Debugf("version {} on trial, previous {}", trial_->new_version, trial_->old_version);
  if (trial_->previous_up) trialWatch_ = std::jthread([this](std::stop_token st) { WatchTrial(st); });
}

void Master::WatchTrial(std::stop_token stop) {
  const int64_t left = trial_->swapped_ms + std::chrono::duration_cast<std::chrono::milliseconds>(c_.RollbackWindow).count() -
                       WallMillis();
  if (left > 0 && !SleepFor(std::chrono::milliseconds(left), stop)) return;
  if (!sessionUp_) {
    RollBack(fmt::format("no session up within {}", FormatDuration(c_.RollbackWindow.count())));
  }
}

void Master::OnSlaveEnded(int code, bool asked) {
  if (!trial_ || asked || code == 0) return;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(c_.RollbackWindow).count();
  if (WallMillis() - trial_->swapped_ms > window) return;
  const int n = ++trialCrashes_;
  if (n >= c_.RollbackCrashes) RollBack(fmt::format("exited with {} {} times", code, n));
}

void Master::OnSessionUp(pid_t from) {
  if (!sessionUp_.exchange(true)) Debugf("slave {} has its session up", from);
}

void Master::RollBack(const std::string& why) {
  std::lock_guard<std::mutex> check(checkMu_);
  if (!trial_ || rolledBack_.exchange(true)) return;
  ZLOG_ERROR(kLog, "upgrade to {} failed: {}, rolling back to {}", trial_->new_version, why, trial_->old_version);
  if (auto r = Move2(binPath_, binPath_ + ".previous"); !r) {
    ZLOG_ERROR(kLog, "rollback failed: {}", r.error().msg);
    return;
  }
  if (auto h = FileMD5(binPath_); h) binHash_ = *h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    refused_ = trial_->new_hash;
    nextTrial_.reset();
  }
  needUpdate_ = true;
  // A slave that still runs is replaced; otherwise the fork loop replaces this image next.
  if (SlaveRunning()) tasks_.Go([this] { TriggerRestart(); });
}

}  // namespace zorvane::overseer
