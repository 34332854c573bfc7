// The routes that act or read files: ping, log tail, component check, debug bridge switch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/device.h"
#include "common/digest.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strutil.h"
#include "localapi/internal.h"

namespace zorvane::localapi {

namespace detail {

namespace {

const logging::Module kLog{"localapi"};

HttpServerResponse Text(int status, std::string body) { return HttpServerResponse{status, std::move(body)}; }

struct PingRequest {
  std::string nic;
  std::string target;
};

// A JSON object whose "nic" and "target" (names matched without regard to case) are
// strings or null (null itself is an empty request), neither beginning with "-", where ping
// would take it for an option.
Result<PingRequest> DecodePing(const Result<std::string>& body) {
  ZTRY(body);
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error result.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Err(body->empty() ? "EOF" : "invalid JSON");
  PingRequest p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Errf("cannot unmarshal {} into a ping request", j.type_name());
  for (const auto& [key, value] : j.items()) {
    // Unknown keys are skipped. Keys that differ only in case share one field and the last one
    // visited wins; the object iterates in sorted order, so with both "NIC" and "nic" present the
    // value of "nic" stays.
    std::string k = ToLower(key);
    std::string* field = k == "nic" ? &p.nic : k == "target" ? &p.target : nullptr;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return Errf("cannot unmarshal {} into the field {}", value.type_name(), k);
    *field = value.get<std::string>();
  }
  // Checked after the loop, so it sees the values that will really be used.
  if (HasPrefix(p.nic, "-") || HasPrefix(p.target, "-")) return Err("an interface or target may not begin with \"-\"");
  return p;
}

// Today's date in the local zone as two-digit year, month and day.
std::string LocalYYMMDD() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d", &tm);
  return buf;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters matched. Only a different length returns early.
bool SameCode(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

// Up to n bytes of fd from offset; "read <path>: ..." on failure.
Result<std::string> ReadAt(int fd, off_t offset, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  // pread may deliver less than asked for, so the loop continues behind the bytes already read.
  // End of file stops it: with n = 100 and 60 bytes available, the result is cut to 60.
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysErr("read", path, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// "check <what> ok", or why the tool at path cannot run.
std::string CheckTool(const std::string& what, const std::string& path, std::vector<std::string> argv,
                      std::stop_token stop) {
  struct stat st{};
  // Tested before running so that a missing file gets a message of its own rather than a spawn
  // error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fmt::format("check {} error: {} not found", what, path);
    return fmt::format("check {} error: stat {} failed, {}", what, path, SysError("stat", path, errno).msg);
  }
  CaptureOptions o;
  o.timeout = kCommandTimeout;
  o.stop = stop;
  o.max_output = 1;  // the output is not looked at
  // Callers pass only the arguments; the program's path goes in front as argv[0].
  argv.insert(argv.begin(), path);
  auto r = RunCapture(argv, o);
  if (!r) return fmt::format("check {} error: {}", what, r.error().msg);
  if (!r->status.Success()) return fmt::format("check {} error: {}", what, r->status.String());
  return fmt::format("check {} ok", what);
}

}  // namespace

// An empty failure means the command ran and succeeded. After an unsuccessful exit, out and err
// are still filled, which Ping relies on to return the error text; when the program is not found
// or cannot be run, both stay empty. argv must hold at least the program name.
CommandResult RunCommand(const LocalHttpServer& s, std::vector<std::string> argv, std::stop_token stop) {
  CommandResult res;
  std::string search = s.SearchPath;
  if (search.empty()) {
    const char* p = std::getenv("PATH");
    search = p ? p : "";
  }
  auto prog = LookPath(argv[0], PrivatePath(search));
  if (!prog) {
    res.failure = prog.error().msg;
    return res;
  }
  // The resolved path replaces the bare name, so the file found in the filtered search path is the
  // one that is run.
  argv[0] = *prog;
  CaptureOptions o;
  o.timeout = kCommandTimeout;
  o.stop = stop;
  o.combined = false;
  o.max_output = kMaxCommandOutput;
  auto r = RunCapture(argv, o);
  if (!r) {
    res.failure = r.error().msg;
    return res;
  }
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  if (!r->status.Success()) res.failure = r->status.String();
  return res;
}

// Status 400 is kept for a body that cannot be decoded. A ping that fails still answers 200, with
// its standard error as the body, so a client has to read the text to tell the outcome. An empty
// target falls back to the configured host.
HttpServerResponse Ping(const LocalHttpServer& s, const HttpServerRequest& req) {
  auto p = DecodePing(req.body);
  if (!p) {
    ZLOG_ERROR(kLog, "{}", p.error().msg);
    return Text(400, "bad praram");
  }
  const std::string target = p->target.empty() ? GetSettings().ping_host : p->target;
  CommandResult r = RunCommand(s, {"ping", "-c", std::to_string(kPingCount), "-I", p->nic, target}, req.stop);
  if (r.failure.empty()) return Text(200, std::move(r.out));
  ZLOG_ERROR(kLog, "ping failed, {}", r.failure);
  return Text(200, std::move(r.err));
}

HttpServerResponse LogTail(const std::string& workspace) {
  if (workspace.empty()) return Text(400, "workspace not found");
  const std::string path = JoinPath(workspace, "zorvane.log");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Text(400, fmt::format("{} not found !!!", path));
    return Text(400, fmt::format("stat {} failed, {}", path, SysError("stat", path, errno).msg));
  }
  // Only chooses the word "open" or "read" for the error message below; the range to read is
  // worked out from the later fstat.
  const bool large = st.st_size > static_cast<off_t>(kLogTail);
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return Text(400, fmt::format("{} {} failed, {}", large ? "open" : "read", path, fd.error().msg));
  // Measured again on the open file: the log may have been rotated or grown since.
  if (::fstat(fd->get(), &st) != 0) return Text(400, fmt::format("stat {} failed, {}", path, ErrnoText(errno)));
  const off_t size = st.st_size;
  // A file 10 bytes longer than kLogTail is read from offset 10, a shorter one from 0. The cut is
  // made by bytes, so the first line returned may be incomplete.
  const off_t from = size > static_cast<off_t>(kLogTail) ? size - static_cast<off_t>(kLogTail) : 0;
  auto data = ReadAt(fd->get(), from, static_cast<size_t>(size - from), path);
  if (!data) return Text(400, fmt::format("read {} failed, {}", path, data.error().msg));
  return Text(200, std::move(*data));
}

// Once a workspace is given, the answer is 200 even when a tool is broken; the result is in the
// two lines of text, bash first. The tools run one after the other, each with its own
// kCommandTimeout.
HttpServerResponse VerifyComponent(const std::string& workspace, std::stop_token stop) {
  if (workspace.empty()) return Text(400, "workspace not found");
  const std::string bin = JoinPath(JoinPath(workspace, ".psh"), "bin");
  std::string bash = CheckTool("bash", JoinPath(bin, "bash"), {"-c", "date"}, stop);
  std::string busybox = CheckTool("busybox", JoinPath(bin, "busyboxqz"), {"date"}, stop);
  return Text(200, bash + "\n" + busybox);
}

// The expected code is derived from the admin secret and the local date, so it changes at local
// midnight and depends on the device's clock and time zone. A request without a code is compared
// as an empty string.
HttpServerResponse StartAdbd(const HttpServerRequest& req) {
  const std::string code = QueryValue(req.target, "code").value_or("");
  if (!SameCode(code, AccessCode(GetSettings().admin_secret, LocalYYMMDD()))) return Text(403, "invalid code");
  if (auto r = EnableAdbd(true); !r) return Text(500, r.error().msg);
  return Text(200, "");
}

}  // namespace detail

// A secret s and a day d are hashed as the text s-d, and the leading kAccessCodeLength hex digits
// form the code. Whoever issues codes must use the same separator and day format.
std::string AccessCode(const std::string& secret, const std::string& yymmdd) {
  return Sha256Hex(secret + "-" + yymmdd).substr(0, kAccessCodeLength);
}

}  // namespace zorvane::localapi
