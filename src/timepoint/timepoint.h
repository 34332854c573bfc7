#pragma once
// Time points: moments the platform wants to know about (first install of a component,
// first deployment of a task). Recording writes a flag file ".<name>.flag" into
// <workspace>/.tpdata; the reporter posts each flag file to the platform and renames it to
// ".<name>.flag.done" once accepted. A name is recorded at most once unless overridden.
#include <chrono>
#include <map>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/timeutil.h"

namespace zorvane::timepoint {

inline constexpr const char* kReportPath = "/boxmanager/v1/ev_tracking/no_auth";

struct evTracking {
  int64_t time = 0;  // seconds since the epoch
  std::string event;
  std::map<std::string, std::string> kvs;
};
std::string EncodeEvent(const evTracking& ev);
Result<evTracking> DecodeEvent(std::string_view text);

// The time-point directory of a workspace: <workspace>/.tpdata.
std::string Folder(const std::string& workspace);

// Stores the time point in dir for reporting; failures are logged.
void RecordTimePoint(const std::string& dir, const std::string& name, const Time& t,
                     const std::map<std::string, std::string>& extra, bool override_ = false);

struct Options {
  std::chrono::milliseconds first_scan{std::chrono::seconds(10)};
  std::chrono::milliseconds scan_interval{std::chrono::seconds(60)};
  int attempts = 3;
  std::chrono::milliseconds retry_wait{std::chrono::seconds(5)};
  // One attempt's limit: a platform that accepts and never answers must not hold the lock
  // that recording needs.
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(30)};
};

// Posts one record (event "record_time", kvs with box_id added) to the platform. A stop ends
// the wait between attempts at once.
Result<> Report(evTracking ev, const std::string& boxid, const Options& opts = {},
                std::stop_token stop = {});

// One pass over dir: reports every flag file, then renames the accepted ones. The reports
// are made without the lock that recording takes, so a slow platform never holds up a
// reconcile; a stop ends the pass.
void Scan(const std::string& dir, const std::string& boxid, const Options& opts = {},
          std::stop_token stop = {});

// The reporter loop over Folder(workspace) (created): first scan after opts.first_scan,
// then one scan every opts.scan_interval after the previous one ended.
// Start runs until the process ends; Run ends when stop is requested.
void Start(const std::string& workspace, const std::string& boxID);
void Run(const std::string& workspace, const std::string& boxID, std::stop_token stop,
         const Options& opts = {});

}  // namespace zorvane::timepoint
