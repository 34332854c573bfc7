#include "timepoint/timepoint.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/strutil.h"

namespace zorvane::timepoint {

namespace {

const logging::Module& Log() {
  static const logging::Module m("timepoint");
  return m;
}

// Serialises recording with the reporter's handling of each flag file.
std::mutex g_mu;
std::mutex g_dir_mu;
std::string g_dir;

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

// Failures of the request itself, not of reaching the platform: no point in retrying.
bool IsLocalCurlError(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return true;
    default:
      return false;
  }
}

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
  std::string body;
  std::string status_line_text;  // reason phrase of the last status line
};

size_t WriteBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<Response*>(ud)->body.append(p, sz * n);
  return sz * n;
}

size_t ReadHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string_view line(p, sz * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 500 Internal Server Error\r\n"
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string reason;
    if (sp2 != std::string_view::npos) {
      reason = std::string(line.substr(sp2 + 1));
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    }
    static_cast<Response*>(ud)->status_line_text = reason;
  }
  return sz * n;
}

bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

}  // namespace

std::string Dir() {
  std::lock_guard g(g_dir_mu);
  return g_dir;
}

void SetDir(std::string dir) {
  std::lock_guard g(g_dir_mu);
  g_dir = std::move(dir);
}

std::string EncodeEvent(const evTracking& ev) {
  nlohmann::ordered_json j;
  j["time"] = ev.time;
  if (!ev.event.empty()) j["event"] = ev.event;
  j["kvs"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : ev.kvs) j["kvs"][k] = v;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

void RecordTimePoint(const std::string& name, const Time& t,
                     const std::map<std::string, std::string>& extra, bool override_) {
  std::lock_guard g(g_mu);
  const std::string dir = Dir();
  // Without a directory (reporter not started) recording fails like a mkdir of "".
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

Result<> Report(evTracking ev, const std::string& boxid, const Options& opts) {
  CurlInit();
  ev.event = "record_time";
  ev.kvs["box_id"] = boxid;
  const std::string body = EncodeEvent(ev);
  const std::string url = GetPlatformApiAddr(kReportPath, false);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    ZLOG_ERROR(Log(), "curl_easy_init failed");
    return Err("curl_easy_init failed");
  }
  curl_slist* hl = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for a small body.
  if (hl) hl = curl_slist_append(hl, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(hl, curl_slist_free_all);
  Response resp;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.attempt_timeout.count()));

  bool answered = false;
  for (int left = opts.attempts; left > 0; left--) {
    resp = Response{};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      answered = true;
      break;
    }
    std::string text = fmt::format("Post \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (IsLocalCurlError(rc)) return Err(text);
    ZLOG_ERROR(Log(), "report failed, {}. attempts {}", text, left);
    SleepFor(opts.retry_wait, {});
  }
  if (!answered) return Err("reached max attempts");

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) return {};
  std::string reason = resp.status_line_text.empty() ? StatusText(code) : resp.status_line_text;
  std::string status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  ZLOG_ERROR(Log(), "response:{}", resp.body);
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

void Scan(const std::string& boxid, const Options& opts) {
  std::vector<std::string> flags;
  Walk(Dir(), flags);
  std::vector<std::string> reported;
  for (const auto& path : flags) {
    std::lock_guard g(g_mu);
    auto data = ReadFile(path);
    if (!data) {
      ZLOG_ERROR(Log(), "read {} failed, {}", path, data.error().msg);
      continue;
    }
    auto ev = DecodeEvent(*data);
    if (!ev) {
      ZLOG_ERROR(Log(), "unmarshal {} failed, {}", path, ev.error().msg);
      continue;
    }
    if (auto r = Report(*ev, boxid, opts); !r) {
      ZLOG_ERROR(Log(), "report {} failed, {}", path, r.error().msg);
      continue;
    }
    reported.push_back(path);
    ZLOG_INFO(Log(), "report succeed: {}", path);
  }
  for (const auto& path : reported) {
    if (::rename(path.c_str(), (path + ".done").c_str()) != 0) {
      ZLOG_ERROR(Log(), "rename failed, {}", SysError("rename", path, errno).msg);
    }
  }
}

void Run(const std::string& workspace, const std::string& boxID, std::stop_token stop,
         const Options& opts) {
  const std::string dir = JoinPath(workspace, ".tpdata");
  SetDir(dir);
  (void)MkdirAll(dir, 0755);
  if (!SleepFor(opts.first_scan, stop)) return;
  while (!stop.stop_requested()) {
    Scan(boxID, opts);
    if (!SleepFor(opts.scan_interval, stop)) return;
  }
}

void Start(const std::string& workspace, const std::string& boxID) {
  Run(workspace, boxID, std::stop_token{});
}

}  // namespace zorvane::timepoint
