#pragma once
// Runs one configuration script in one of its modes ("reconcile", "runif", "uninstall")
// through a fresh script-runtime instance and turns what it printed into a result.
//
// Script contract: $1 is the mode. In "reconcile" mode every extras entry is exported as
// ZORVANE_<KEY in upper case>=<value>, and the last output line is "<letter>|<reason>".
// In "runif" mode a first output line "false" declines the configuration. In "uninstall"
// mode only the exit status counts.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "psh/psh.h"

namespace zorvane::agent::executor {

class Interface {
 public:
  virtual ~Interface() = default;
  // Never fails: every problem becomes the result's Type and Reason.
  virtual config::ConfigResult Reconcile(const config::Config& c) = 0;
  // Whether the configuration applies: false only when the script declined. A failure to
  // ask is an error, which the caller takes as "run": a broken runtime never uninstalls.
  virtual Result<bool> RunIF(const config::Config& c) = 0;
  virtual Result<> Uninstall(const config::Config& c) = 0;
};

// ConfigResult.Type of a status letter; empty for anything else (also for a first field
// that is not exactly one character).
std::string StatusType(std::string_view letter);

// The install time point of a configuration name: {} for names that record none.
struct InstallTimePoint {
  std::string name;
  std::map<std::string, std::string> extra;
};
std::optional<InstallTimePoint> InstallTimePointFor(const std::string& config_name);

// Runs in workspace: its tools are checked before a reconcile and its time-point folder
// records the installs.
class Executor final : public Interface {
 public:
  Executor(std::shared_ptr<psh::PshFactory> factory, std::string workspace,
           logging::Module logger = logging::Module("executor"))
      : factory_(std::move(factory)), workspace_(std::move(workspace)), logger_(std::move(logger)) {}

  config::ConfigResult Reconcile(const config::Config& c) override;
  Result<bool> RunIF(const config::Config& c) override;
  Result<> Uninstall(const config::Config& c) override;

 private:
  std::shared_ptr<psh::PshFactory> factory_;
  std::string workspace_;
  logging::Module logger_;
};

std::shared_ptr<Interface> New(std::shared_ptr<psh::PshFactory> factory, std::string workspace,
                               logging::Module logger = logging::Module("executor"));

}  // namespace zorvane::agent::executor
