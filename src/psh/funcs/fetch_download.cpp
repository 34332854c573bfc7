/*
 * Does the network side of `fetch`: size probes, checksum requests and the download itself.
 * Request builds every HTTP request, either plain or with the chosen IP version and DNS server.
 * Download loads the token state, checks the URI's token and calls Transfer, closing the state
 * whatever the outcome. Transfer streams the body through BodyFile into a temporary directory,
 * hashing as it writes, and moves the file to its destination only once it is complete and its
 * checksum, if one was given, matches.
 */
#include "psh/funcs/fetch_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/dns.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/timeutil.h"
#include "psh/funcs/fetch_files.h"
#include "psh/funcs/fetch_state.h"

namespace zorvane::psh::funcs {

namespace {

using namespace std::chrono_literals;

constexpr auto kDial = 30s;
constexpr auto kKeepAlive = 30s;
constexpr auto kDnsQuery = 5000ms;
// Neither the size probe nor the checksum URL may hang a script.
constexpr auto kSmallRequest = 30s;
constexpr auto kLockWait = 30s;

// "12.5 MiB" and the like, for the progress line.
std::string Human(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound on u keeps the index inside the table, so larger values stay in TiB. 1536 gives "1.5
  // KiB", while 512 stays "512 B" without a decimal.
  while (n >= 1024 && u < 4) {
    n /= 1024;
    u++;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, units[u]) : fmt::format("{:.1f} {}", n, units[u]);
}

// One line on standard error, rewritten in place while a download runs on a terminal.
class ProgressLine {
 public:
  void Update(uint64_t now, uint64_t total) {
    auto t = std::chrono::steady_clock::now();
    // Redraws at most every 200 ms, except for the first call and for the call that reaches a
    // known total, so that 100% is shown. A total of 0 means the size is unknown.
    if (shown_ && t - last_ < 200ms && (total == 0 || now < total)) return;
    last_ = t;
    shown_ = true;
    double secs = std::chrono::duration<double>(t - start_).count();
    std::string line = Human(static_cast<double>(now)) + "  " + Human(secs > 0 ? now / secs : 0) + "/s";
    if (total > 0) line += fmt::format("  {:3d}%", static_cast<int>(now * 100 / total));
    // Padding to 48 columns wipes what a longer previous line left behind.
    fmt::print(stderr, "\r{:<48}", line);
    std::fflush(stderr);
  }
  void End() {
    if (shown_) fmt::print(stderr, "\n");
  }

 private:
  // The clock starts when the object is created, before the request, so the speed shown is an
  // average that includes connecting.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_;
  bool shown_ = false;
};

// The download's temporary file: opened at the first byte of an accepted body; its MD5 is
// worked out as it is written.
struct BodyFile {
  std::string path;
  UniqueFd fd;
  std::optional<Md5> md5;  // only when a checksum is expected
  std::optional<Error> err;

  bool Open() {
    ::unlink(path.c_str());  // never write through a link another user left there
    // O_EXCL makes the open fail if something reappeared at the path after the unlink.
    auto f = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (!f) err = f.error();
    else fd = std::move(*f);
    return static_cast<bool>(fd);
  }
  bool Write(long status, std::string_view piece) {
    if (status >= 400) {  // an error page goes to standard error, never into the file
      std::fwrite(piece.data(), 1, piece.size(), stderr);
      return true;
    }
    // Opening waits for the first accepted piece, so an error page creates no file. On failure err
    // holds the reason, which Transfer prefers to the HTTP error.
    if (!fd && !Open()) return false;
    if (md5) md5->Update(piece);
    if (auto r = WriteAll(fd.get(), piece, path); !r) {
      err = r.error();
      return false;
    }
    return true;
  }
  // Syncs and closes a complete file.
  Result<> Finish() {
    // An empty body never reaches Write; the file is created here so that there is something to
    // hash and move.
    if (!fd && !Open()) return tl::unexpected(*err);
    Result<> r;
    if (::fsync(fd.get()) != 0) r = SysErr("sync", path, errno);
    // The close runs even after a failed sync, but the sync error is the one kept.
    if (fd.close() != 0 && r) r = SysErr("close", path, errno);
    return r;
  }
  void Remove() {
    fd.reset();
    ::unlink(path.c_str());
  }
};

}  // namespace

// Without via_dns the request carries none of the IP version, connect timeout, keepalive or DNS
// settings. With it, and with a DNS server configured, the host is looked up here and its
// addresses are pinned to the request.
Result<HttpRequest> Downloader::Request(const std::string& method, const std::string& url, bool via_dns) const {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.follow_redirects = true;
  if (!via_dns) return req;
  req.ip = o_.ip;
  req.connect_timeout = kDial;
  req.keepalive = kKeepAlive;
  if (o_.dns.empty()) return req;
  auto u = ParseUrl(url);
  ZTRY(u);
  // A literal address needs no lookup.
  if (IsIPLiteral(u->host)) return req;
  auto addrs = ResolveVia(o_.dns, u->host, o_.ip, kDnsQuery);
  if (!addrs) return WrapErr(addrs.error(), "{}: dial tcp: {}", HttpRequestText(method, url));
  std::string entry = fmt::format("{}:{}:", u->host, u->port);
  for (size_t i = 0; i < addrs->size(); i++) {
    const std::string& a = (*addrs)[i];
    // Builds "host:port:addr,addr". For host h, port 443, an IPv4 address A and an IPv6 address B
    // this gives "h:443:A,[B]"; a colon in the address is what calls for the brackets.
    entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  }
  req.resolve.push_back(entry);
  return req;
}

Result<uint64_t> Downloader::GetFileSize(const std::string& url, bool via_dns) const {
  auto req = Request("HEAD", url, via_dns);
  if (!req) return WrapErr(req.error(), "url({}) head failed: {}", url);
  req->timeout = kSmallRequest;
  auto resp = HttpDo(*req);
  if (!resp) return WrapErr(resp.error(), "url({}) head failed: {}", url);
  if (resp->status < 200 || resp->status > 399) return Errf("url({}) status code is {}", url, resp->status);
  // A zero or unknown length is an error too, which lets the caller fall back to its assumed size.
  if (resp->content_length <= 0) return Errf("url({}) have no content length, use default", url);
  return static_cast<uint64_t>(resp->content_length);
}

std::string Downloader::GetMd5sum(const std::string& url, bool via_dns) const {
  auto req = Request("GET", url, via_dns);
  if (!req) {
    fmt::print(stderr, "get md5sum failed : {}\n", req.error().msg);
    return "";
  }
  req->timeout = kSmallRequest;
  req->max_body = kSmallBodyCap;
  long status = 0;
  auto resp = HttpDo(*req, &status);
  if (!resp) {
    // A status other than 0 means that a response had begun, so the failure came while reading the
    // body.
    fmt::print(stderr, "{} : {}\n", status ? "get md5sum copy io failed" : "get md5sum failed", resp.error().msg);
    return "";
  }
  return resp->body;
}

Result<> Downloader::Download(const std::string& uri, const std::string& expect, const std::string& dst) const {
  auto state = TokenState::Load(o_.fetch_dir, LockFile::Wait(kLockWait, 100ms));
  ZTRY(state);
  // The lambda gathers the refused token and both transfer outcomes into one result, so that the
  // state is closed on each of these paths.
  auto r = [&]() -> Result<> {
    // The option skips only this check; Transfer still records the token as spent.
    if (!o_.ignore_token) {
      if (auto t = state->Check(uri, Now()); !t) {
        fmt::print(stderr, "token check failed : {}\n", t.error().msg);
        return t;
      }
    }
    return Transfer(uri, expect, dst, *state);
  }();
  (void)state->Close();  // its failure is printed; the download itself stands
  return r;
}

Result<> Downloader::Transfer(const std::string& uri, const std::string& expect, const std::string& dst,
                              TokenState& state) const {
  auto req = Request("GET", uri, true);
  ZTRY(req);
  if (o_.timeout.count() > 0) req->timeout = o_.timeout;
  auto tmp = TempDir::Make(o_.workspace);
  ZTRY(tmp);
  BodyFile body;
  // The temporary file takes the destination's base name, inside a directory of its own.
  body.path = JoinPath(tmp->path(), BaseName(dst));
  if (!expect.empty()) body.md5.emplace();
  ProgressLine line;
  req->sink_buffer = 256 << 10;
  req->sink = [&](long status, std::string_view piece) { return body.Write(status, piece); };
  if (o_.progress) req->progress = [&](uint64_t now, uint64_t total) { line.Update(now, total); };
  long status = 0;
  auto resp = HttpDo(*req, &status);
  line.End();
  // Tested before resp, because an error status fails the download even when the exchange itself
  // succeeded. No token is spent here, nor below when no response came at all.
  if (status >= 400) {
    body.Remove();
    return Errf("response code {}", status);
  }
  if (!resp && status == 0) {
    body.Remove();
    return tl::unexpected(resp.error());
  }
  state.Put(uri);  // the response was accepted: its token is spent, whatever the body does
  if (!resp) {
    Error e = body.err ? *body.err : resp.error();
    body.Remove();
    return tl::unexpected(e);
  }
  if (auto f = body.Finish(); !f) {
    body.Remove();
    return f;
  }
  // The digest was built up during the writes, so the file is not read again. Without an expected
  // checksum md5 is unset and the first test keeps it from being used.
  if (!expect.empty() && body.md5->Hex() != expect) {
    body.Remove();
    return Errf("file {} wrong md5", body.path);
  }
  // The only step that touches dst: earlier failures leave any existing file there as it was.
  auto moved = MoveFile(body.path, dst);
  body.Remove();
  return moved;
}

}  // namespace zorvane::psh::funcs
