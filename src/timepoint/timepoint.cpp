#include "timepoint/timepoint.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "common/device.h"
#include "common/fileutil.h"
#include "common/http.h"
#include "common/log.h"
#include "common/sleep.h"
#include "common/strutil.h"

namespace zorvane::timepoint {

namespace {

const logging::Module& Log() {
  static const logging::Module m("timepoint");
  return m;
}

// Serialises recording with the reporter's handling of each flag file. Process-wide: it
// guards files, whichever folder they are in.
std::mutex g_mu;

bool HasSuffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string StatusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string Folder(const std::string& workspace) { return JoinPath(workspace, ".tpdata"); }

std::string EncodeEvent(const evTracking& ev) {
  nlohmann::ordered_json j;
  j["time"] = ev.time;
  if (!ev.event.empty()) j["event"] = ev.event;
  j["kvs"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : ev.kvs) j["kvs"][k] = v;
  return DumpJsonUnescaped(j);  // values come from scripts: any bytes
}

Result<evTracking> DecodeEvent(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Err("json: cannot unmarshal " + std::string(j.type_name()) + " into evTracking");
    evTracking ev;
    if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Err("json: cannot unmarshal time");
      ev.time = it->get<int64_t>();
    }
    if (auto it = j.find("event"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Err("json: cannot unmarshal event");
      ev.event = it->get<std::string>();
    }
    if (auto it = j.find("kvs"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Err("json: cannot unmarshal kvs");
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return Err("json: cannot unmarshal kvs." + k);
        ev.kvs[k] = v.get<std::string>();
      }
    }
    return ev;
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

void RecordTimePoint(const std::string& dir, const std::string& name, const Time& t,
                     const std::map<std::string, std::string>& extra, bool override_) {
  std::lock_guard g(g_mu);
  // Without a directory recording fails like a mkdir of "".
  auto mk = dir.empty() ? Result<>(SysErr("mkdir", "", ENOENT)) : MkdirAll(dir, 0755);
  if (!mk) {
    ZLOG_ERROR(Log(), "mkdir {} failed, {}", dir, mk.error().msg);
    return;
  }
  const std::string flag = JoinPath(dir, "." + name + ".flag");
  const std::string done = flag + ".done";
  if (!override_ && (FileExists(flag) || FileExists(done))) return;

  evTracking ev;
  ev.time = t.sec;
  ev.kvs[name] = std::to_string(t.sec);
  for (const auto& [k, v] : extra) ev.kvs[k] = v;
  const std::string data = EncodeEvent(ev);
  if (auto r = WriteFile(flag, data, 0644); !r) {
    ZLOG_ERROR(Log(), "write {}({}) to {} failed, {}", FormatRFC3339Nano(t), t.sec, flag,
               r.error().msg);
    (void)RemoveFile(flag);
  }
}

Result<> Report(evTracking ev, const std::string& boxid, const Options& opts, std::stop_token stop) {
  ev.event = "record_time";
  ev.kvs["box_id"] = boxid;
  HttpRequest req;
  req.method = "POST";
  req.url = GetPlatformApiAddr(kReportPath, false);
  req.headers = {"Content-Type: application/json"};
  req.body = EncodeEvent(ev);
  req.timeout = opts.attempt_timeout;
  req.max_body = kSmallBodyCap;
  req.stop = stop;

  Result<HttpResponse> resp = Err("reached max attempts");
  for (int left = opts.attempts; left > 0; left--) {
    resp = HttpDo(req);
    if (resp) break;
    if (resp.error().code == ECANCELED) return Err(kCanceledText, ECANCELED);
    if (resp.error().code == kHttpTooLarge) return WrapErr(resp.error(), "read all failed, {}");
    if (resp.error().code != kHttpNetworkError) return tl::unexpected(resp.error());
    ZLOG_ERROR(Log(), "report failed, {}. attempts {}", resp.error().msg, left);
    if (!SleepFor(opts.retry_wait, stop)) return Err(kCanceledText, ECANCELED);
  }
  if (!resp) return Err("reached max attempts");
  if (resp->status == 200) return {};
  std::string reason = resp->reason.empty() ? StatusText(resp->status) : resp->reason;
  std::string status = reason.empty() ? std::to_string(resp->status) : fmt::format("{} {}", resp->status, reason);
  ZLOG_ERROR(Log(), "response:{}", BodyForLog(resp->body));
  return Errf("bad status: {}", status);
}

namespace {

void Walk(const std::string& dir, std::vector<std::string>& flags) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code ec2;
    if (e.is_directory(ec2)) {
      Walk(e.path().string(), flags);
    } else if (!ec2 && HasSuffix(e.path().string(), ".flag")) {
      flags.push_back(e.path().string());
    }
  }
}

}  // namespace

namespace {

// Reads and decodes one flag file under the lock, so that it is never read half-written.
std::optional<std::pair<std::string, evTracking>> ReadFlag(const std::string& path) {
  std::lock_guard g(g_mu);
  auto data = ReadFile(path);
  if (!data) {
    ZLOG_ERROR(Log(), "read {} failed, {}", path, data.error().msg);
    return std::nullopt;
  }
  auto ev = DecodeEvent(*data);
  if (!ev) {
    ZLOG_ERROR(Log(), "unmarshal {} failed, {}", path, ev.error().msg);
    return std::nullopt;
  }
  return std::make_pair(std::move(*data), std::move(*ev));
}

}  // namespace

void Scan(const std::string& dir, const std::string& boxid, const Options& opts, std::stop_token stop) {
  std::vector<std::string> flags;
  Walk(dir, flags);
  std::vector<std::pair<std::string, std::string>> reported;  // path, the text reported
  for (const auto& path : flags) {
    if (stop.stop_requested()) break;
    auto flag = ReadFlag(path);
    if (!flag) continue;
    if (auto r = Report(flag->second, boxid, opts, stop); !r) {
      ZLOG_ERROR(Log(), "report {} failed, {}", path, r.error().msg);
      continue;
    }
    reported.emplace_back(path, std::move(flag->first));
    ZLOG_INFO(Log(), "report succeed: {}", path);
  }
  for (const auto& [path, text] : reported) {
    std::lock_guard g(g_mu);
    // Recorded anew (override) while it was being reported: that one is reported next time.
    if (auto now = ReadFile(path); !now || *now != text) continue;
    if (::rename(path.c_str(), (path + ".done").c_str()) != 0) {
      ZLOG_ERROR(Log(), "rename failed, {}", SysError("rename", path, errno).msg);
    }
  }
}

void Run(const std::string& workspace, const std::string& boxID, std::stop_token stop,
         const Options& opts) {
  const std::string dir = Folder(workspace);
  (void)MkdirAll(dir, 0755);
  if (!SleepFor(opts.first_scan, stop)) return;
  while (!stop.stop_requested()) {
    Scan(dir, boxID, opts, stop);
    if (!SleepFor(opts.scan_interval, stop)) return;
  }
}

void Start(const std::string& workspace, const std::string& boxID) {
  Run(workspace, boxID, std::stop_token{});
}

}  // namespace zorvane::timepoint
