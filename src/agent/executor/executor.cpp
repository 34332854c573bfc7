/*
 * Runs a configuration's scripts with the argument reconcile, runif or uninstall and turns the
 * outcome into something the agent can act on. Each operation creates its own instance from the
 * factory and builds a run with the configuration's timeout. Reconcile folds failures into the
 * result it returns, while the other two pass errors to the caller. A successful reconcile on a
 * box may also record an install time point.
 */
#include "agent/executor/executor.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/duration.h"
#include "common/timeutil.h"
#include "embed/embed.h"
#include "timepoint/timepoint.h"

namespace zorvane::agent::executor {

namespace {

const logging::Module& ProcessLog() {
  static const logging::Module m("");
  return m;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Time points are a box's business only; the agent's own environment says what it is.
bool IsBox() {
  const char* c = std::getenv("ZORVANE_CLASS");
  return c != nullptr && std::string_view(c) == "box";
}

}  // namespace

std::string StatusType(std::string_view letter) {
  if (letter == "C") return "changed";
  if (letter == "F") return "failed";
  if (letter == "K") return "skipped";
  if (letter == "N") return "nothing";
  if (letter == "S") return "success";
  if (letter == "T") return "timeout";
  // An unknown letter gives an empty type, which Reconcile passes on unchanged.
  return "";
}

// The "tasks." prefix is tried first, then an exact match in the table; nullopt means there is no
// time point to record.
std::optional<InstallTimePoint> InstallTimePointFor(const std::string& name) {
  if (name.rfind("tasks.", 0) == 0) {
    // The second dot-separated component names the business task.
    std::string rest = name.substr(6);
    auto dot = rest.find('.');
    // "tasks.web.install" gives "web". Without a second dot, as in "tasks.web", find returns npos
    // and substr takes the whole rest.
    return InstallTimePoint{"biz_deploy_time", {{"biz_name", rest.substr(0, dot)}}};
  }
  static const std::map<std::string, std::string> kNamed = {
      {"qzor.tools.morvik", "morvik_install_time"},   {"qzor.tools.qzbox", "qzbox_install_time"},
      {"qzor.tools.lumet", "lumet_install_time"},     {"qzor.network.fendo", "fendo_install_time"},
      {"qzor.system.halvern", "halvern_install_time"}, {"qzor.tools.rindle", "rindle_install_time"},
  };
  auto it = kNamed.find(name);
  if (it == kNamed.end()) return std::nullopt;
  return InstallTimePoint{it->second, {}};
}

std::shared_ptr<Interface> New(std::shared_ptr<psh::PshFactory> factory, std::string workspace,
                               logging::Module logger) {
  return std::make_shared<Executor>(std::move(factory), std::move(workspace), std::move(logger));
}

config::ConfigResult Executor::Reconcile(const config::Config& c) {
  config::ConfigResult res;
  res.Name = c.Name;
  res.Version = c.Version;
  // Taken before the scripts run, so it marks the start of the attempt; the time point below takes
  // its own, later time.
  res.Time = Now();

  auto inst = factory_->CreateInstance();
  if (!inst) {
    res.Type = "failed";
    res.Reason = inst.error().msg;
    return res;
  }
  // Checked on every reconcile, before a run is built. The details go to the log, while the result
  // carries only a fixed short reason.
  if (auto r = embed::CheckBusyboxIntegrity(workspace_, logger_); !r) {
    ZLOG_ERROR(ProcessLog(), "CheckBusyboxIntegrity failed, {}", r.error().msg);
    res.Type = "failed";
    res.Reason = "bad busyboxqz";
    return res;
  }
  auto run = inst->BuildRun();
  if (!run) {
    res.Type = "failed";
    res.Reason = fmt::format("failed to build run {}", run.error().msg);
    return res;
  }
  std::vector<std::string> envs;
  envs.reserve(c.Extras.size());
  // Only the key is upper-cased: an extra "region" with value "eu" becomes ZORVANE_REGION=eu.
  for (const auto& [k, v] : c.Extras) envs.push_back("ZORVANE_" + Upper(k) + "=" + v);
  const int64_t timeout = c.GetTimeout();
  const std::vector<std::string> args{"reconcile"};
  ZLOG_DEBUG(logger_, "TIMEOUT:{} ENV:[{}] ARGS:[{}]", FormatDuration(timeout),
             fmt::join(envs, " "), fmt::join(args, " "));

  // Only the status line counts: a script's other output is never held.
  std::optional<std::string> last;
  // The timeout is a count of nanoseconds. The output callback overwrites the same string for each
  // line, so the last one remains when the run ends.
  auto out = run->Timeout(std::chrono::nanoseconds(timeout))
                 .Scripts(c.Scripts)
                 .Args(args)
                 .Env(envs)
                 .Output([&last](std::string line) { last = std::move(line); })
                 .Run();
  if (!out.ok()) {
    // A timeout is told apart from other errors by its kind and leaves the reason empty.
    if (out.error->Is(ErrKind::kTimeout)) {
      res.Type = "timeout";
    } else {
      res.Type = "failed";
      res.Reason = "err: " + out.error->msg;
    }
    return res;
  }
  // A script that ends without error but prints nothing still counts as failed.
  if (!last) {
    res.Type = "failed";
    res.Reason = fmt::format("no valid output on config {}, err: <nil>", c.Name);
    return res;
  }
  // The status line has the form letter, bar, reason. "C|a|b" gives "changed" with reason "a|b",
  // since only the first bar splits. The status must be the very last line: any line printed after
  // it is parsed in its place.
  auto bar = last->find('|');
  if (bar == std::string::npos) {
    res.Type = "failed";
    res.Reason = fmt::format("no valid output on config {}, outs: {}", c.Name, *last);
    return res;
  }
  const std::string letter = last->substr(0, bar);
  res.Type = StatusType(letter);
  res.Reason = last->substr(bar + 1);
  // Only "S" records a time point; "C" and "N" do not.
  if (letter == "S" && IsBox()) {
    if (auto tp = InstallTimePointFor(c.Name)) {
      timepoint::RecordTimePoint(timepoint::Folder(workspace_), tp->name, Now(), tp->extra);
    }
  }
  return res;
}

Result<bool> Executor::RunIF(const config::Config& c) {
  // A configuration without runif support is let through without starting a script.
  if (!c.SupportRunIF()) return true;
  auto inst = factory_->CreateInstance();
  ZTRY(inst);
  auto run = inst->BuildRun();
  ZTRY(run);
  std::optional<std::string> first;
  auto out = run->Timeout(std::chrono::nanoseconds(c.GetTimeout()))
                 .Scripts(c.Scripts)
                 .Args({"runif"})
                 .Output([&first](std::string line) {
                   // Keeps the first line, unlike Reconcile, which keeps the last. The comparison
                   // below is exact, so "False" does not decline.
                   if (!first) first = std::move(line);
                 })
                 .Run();
  // A run that failed still answers: only a printed "false" declines.
  return !(out.ok() && first == "false");
}

Result<> Executor::Uninstall(const config::Config& c) {
  if (!c.SupportsUninstall()) return {};
  auto inst = factory_->CreateInstance();
  ZTRY(inst);
  auto run = inst->BuildRun();
  ZTRY(run);
  auto out = run->Timeout(std::chrono::nanoseconds(c.GetTimeout()))
                 .Scripts(c.Scripts)
                 .Args({"uninstall"})
                 .Output([](std::string) {})
                 .Run();
  // Output is discarded, so the run's error alone decides the outcome.
  if (!out.ok()) return tl::unexpected(*out.error);
  return {};
}

}  // namespace zorvane::agent::executor
