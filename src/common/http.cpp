/*
 * Performs each request on a new libcurl easy handle, through a table of function pointers that is
 * bound once and shared. HttpDo sets the handle up and blocks in easy_perform, where libcurl calls
 * WriteBody, ReadHeader and Progress on the same thread; they share one Transfer on HttpDo's
 * stack, so it needs no lock. What they note there, together with the curl code, decides between a
 * response and the kind of error. ParseUrl uses the same table but makes no connection.
 */
#include "common/http.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "common/dns.h"
#include "common/dynlib.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The static is initialised once even when several threads arrive together, and curl_global_init
// runs inside that step, ahead of the first handle. A failed load is kept too: later calls return
// the same error without another attempt.
Result<const CurlLib*> LoadCurl() {
  static Result<const CurlLib*> loaded = []() -> Result<const CurlLib*> {
    auto dl = DynLib::Open("libcurl.so.4", "curl", kHttpLocalError);
    ZTRY(dl);
    static CurlLib lib;
    ZV_BIND(*dl, lib.global_init, curl_global_init);
    ZV_BIND(*dl, lib.easy_init, curl_easy_init);
    ZV_BIND(*dl, lib.easy_cleanup, curl_easy_cleanup);
    ZV_BIND(*dl, lib.easy_setopt, curl_easy_setopt);
    ZV_BIND(*dl, lib.easy_perform, curl_easy_perform);
    ZV_BIND(*dl, lib.easy_getinfo, curl_easy_getinfo);
    ZV_BIND(*dl, lib.easy_strerror, curl_easy_strerror);
    ZV_BIND(*dl, lib.slist_append, curl_slist_append);
    ZV_BIND(*dl, lib.slist_free_all, curl_slist_free_all);
    ZV_BIND(*dl, lib.url, curl_url);
    ZV_BIND(*dl, lib.url_cleanup, curl_url_cleanup);
    ZV_BIND(*dl, lib.url_set, curl_url_set);
    ZV_BIND(*dl, lib.url_get, curl_url_get);
    ZV_BIND(*dl, lib.free, curl_free);
    // Has to come before the first call through the table.
    ZTRY(dl->Check());
    lib.global_init(CURL_GLOBAL_DEFAULT);
    return &lib;
  }();
  return loaded;
}

// Failures that happen before anything reaches the network.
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

// One request in flight: what the callbacks need.
struct Transfer {
  // The references point at the caller's request and the shared table, so a Transfer must not
  // outlive the HttpDo call that made it. HttpDo fills the first four members by position, so
  // their order matters.
  const HttpRequest& req;
  const CurlLib& lib;
  CURL* curl;
  HttpResponse resp;
  // The header block being read, and the status of the last one that was a final response.
  long block_status = 0;
  bool block_location = false;
  long final_status = 0;
  bool too_large = false;
};

// libcurl takes a return value other than sz * n as a refusal and ends the transfer with a write
// error; too_large records that the cap was the cause. With max_body 10 and 8 bytes held, a piece
// of 2 still fits, while a piece of 3 fails before it is appended.
size_t WriteBody(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->req.sink) {
    if (t->req.max_body > 0 && t->resp.body.size() + sz * n > t->req.max_body) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(p, sz * n);
    return sz * n;
  }
  long status = 0;
  // resp.status is filled in after the transfer, so the sink's status has to come from the handle.
  t->lib.easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  return t->req.sink(status, std::string_view(p, sz * n)) ? sz * n : 0;
}

// libcurl calls it at least once a second, also while connecting or waiting for an answer.
int Progress(void* ud, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // Checked before reporting, so that a stopped request makes no further progress call.
  if (t->req.stop.stop_requested()) return 1;  // aborts the transfer
  if (t->req.progress) t->req.progress(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
  return 0;
}

bool IsLocationHeader(std::string_view line) { return ToLower(line.substr(0, 9)) == "location:"; }

// libcurl passes one header line per call, status line and closing blank line included, so the
// state of a block is carried between calls in Transfer. For "HTTP/1.1 500 Internal Server Error"
// sp1 is 8 and sp2 is 12, giving code "500" and the reason behind it. An HTTP/2 status line has no
// reason text, which leaves reason empty.
size_t ReadHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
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
    t->resp.reason = reason;
    // Each hop and each interim answer starts a new block; without the reset a Location from an
    // earlier redirect would count against the answer that follows it.
    t->block_status = 0;
    t->block_location = false;
    if (sp1 != std::string_view::npos) {
      auto code = line.substr(sp1 + 1, 3);
      // A code that is no number leaves block_status at 0, and such a block is not taken as final.
      std::from_chars(code.data(), code.data() + code.size(), t->block_status);
    }
  } else if (IsLocationHeader(line)) {
    t->block_location = true;
  } else if (line == "\r\n" || line == "\n") {
    // An interim answer (1xx) or a redirect that is followed is not the final response.
    const bool followed = t->req.follow_redirects && t->block_status / 100 == 3 && t->block_location;
    // With redirects on, a 302 with a Location followed by a 200 records just the 200; a 302
    // without a Location is recorded, since there is nowhere to go.
    if (t->block_status >= 200 && !followed) t->final_status = t->block_status;
  }
  return sz * n;
}

// "Post" from "POST", as the Go client names the method in its errors.
std::string MethodWord(const std::string& m) {
  std::string w;
  for (size_t i = 0; i < m.size(); ++i) w += i == 0 ? m[i] : static_cast<char>(std::tolower(m[i]));
  return w;
}

}  // namespace

namespace {

using Slist = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// slist_append copies the strings, but the handle merely refers to the list, so the Slist must
// live until easy_perform returns. No items and no_expect false give a null list. "Expect:" with
// nothing behind it is libcurl's way to drop a header it would add itself.
Slist MakeList(const CurlLib& L, const std::vector<std::string>& items, bool no_expect) {
  curl_slist* l = nullptr;
  for (const auto& h : items) l = L.slist_append(l, h.c_str());
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  if (no_expect) l = L.slist_append(l, "Expect:");
  return Slist(l, L.slist_free_all);
}

void SetMethod(const CurlLib& L, CURL* c, const HttpRequest& req) {
  // Naming HEAD through CURLOPT_CUSTOMREQUEST would change the word alone, and libcurl would wait
  // for a body that does not come.
  if (req.method == "HEAD") {
    L.easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  L.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // POST and PUT take this branch even when empty, so that a length of 0 is declared. libcurl does
  // not copy the data: req.body must stay unchanged during the transfer. The explicit size lets a
  // body contain null bytes.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    L.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    L.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
}

void SetConnection(const CurlLib& L, CURL* c, const HttpRequest& req) {
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  L.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is no response of the server's.
  L.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  L.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.keepalive.count() > 0) {
    L.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req.keepalive.count()));
    L.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(req.keepalive.count()));
  }
  if (req.timeout.count() > 0) L.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0) {
    L.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.stall_timeout.count() > 0) {
    L.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up because the option counts whole seconds and 0 would switch the check off: 1500 ms
    // gives 2, and 1 ms gives 1.
    L.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stall_timeout.count() + 999) / 1000));
  }
  if (!req.unix_socket.empty()) L.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.ip != IpVersion::Any) {
    L.easy_setopt(c, CURLOPT_IPRESOLVE, req.ip == IpVersion::V4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
  }
  if (req.follow_redirects) {
    L.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    L.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // HTTP/2 is offered over TLS, and plain http stays at HTTP/1.1. The cast matters: easy_setopt is
  // variadic and reads a long here.
  L.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // An empty variable counts as unset, so libcurl keeps its default certificates.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) L.easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) L.easy_setopt(c, CURLOPT_CAPATH, d);
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& req, long* status_out) {
  auto lib = LoadCurl();
  ZTRY(lib);
  const CurlLib& L = **lib;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(L.easy_init(), L.easy_cleanup);
  if (!curl) return Err("curl_easy_init failed", kHttpLocalError);
  CURL* c = curl.get();
  Slist headers = MakeList(L, req.headers, true);
  Slist resolve = MakeList(L, req.resolve, false);
  Transfer t{req, L, c, {}};
  // Starts empty so that the first byte tells whether libcurl wrote a detailed message; if not,
  // easy_strerror supplies the text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  L.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  SetMethod(L, c, req);
  SetConnection(L, c, req);
  L.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) L.easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  // Only a curl that resolves through c-ares takes servers; the system's resolver of another
  // finds them itself.
  if (std::string dns = DnsServersForClients(); !dns.empty()) (void)L.easy_setopt(c, CURLOPT_DNS_SERVERS, dns.c_str());
  if (req.sink_buffer > 0) L.easy_setopt(c, CURLOPT_BUFFERSIZE, req.sink_buffer);
  L.easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  L.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  L.easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  L.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // libcurl does not call the function while NOPROGRESS has its default of 1, so a stop token
  // needs this as much as a progress callback does.
  if (req.progress || req.stop.stop_possible()) {
    L.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    L.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    L.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  L.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = L.easy_perform(c);
  L.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
  // After a failure the handle can still hold the code of a followed redirect: a 302 whose next
  // host is unreachable may leave 302 there, while final_status stays 0.
  if (status_out) *status_out = rc == CURLE_OK ? t.resp.status : t.final_status;
  // Both conditions are needed: a transfer that completed just before the stop still returns its
  // response.
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) {
    return Err(fmt::format("{}: {}", HttpRequestText(req.method, req.url), kCanceledText), ECANCELED);
  }
  // Tested ahead of the general case, which would report the write error as a network failure.
  if (t.too_large) {
    return Err(fmt::format("{}: response body larger than {} bytes", HttpRequestText(req.method, req.url),
                           req.max_body),
               kHttpTooLarge);
  }
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{}: {}", HttpRequestText(req.method, req.url),
                                   errbuf[0] ? errbuf : L.easy_strerror(rc));
    // A sink that returned false ends up here as well, as a write error, and so carries
    // kHttpNetworkError.
    return Err(text, IsLocalCurlError(rc) ? kHttpLocalError : kHttpNetworkError);
  }
  // Answers such as 404 or 500 reach this point too: a status is not an error here, and the caller
  // has to look at it.
  curl_off_t len = -1;
  L.easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  t.resp.content_length = len;
  return std::move(t.resp);
}

std::string HttpRequestText(const std::string& method, const std::string& url) {
  return fmt::format("{} \"{}\"", MethodWord(method), url);
}

Result<UrlParts> ParseUrl(const std::string& url) {
  auto lib = LoadCurl();
  ZTRY(lib);
  const CurlLib& L = **lib;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(L.url(), L.url_cleanup);
  // With no flags libcurl does not guess a scheme, so "example.com/x" is refused.
  if (!u || L.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Errf("parse \"{}\": invalid URL", url);
  }
  // A part that is absent reads as "". The string belongs to libcurl's allocator, hence the copy
  // and L.free.
  auto part = [&](CURLUPart what, unsigned flags) -> std::string {
    char* p = nullptr;
    if (L.url_get(u.get(), what, &p, flags) != CURLUE_OK || p == nullptr) return "";
    std::string s = p;
    L.free(p);
    return s;
  };
  UrlParts out;
  out.scheme = part(CURLUPART_SCHEME, 0);
  out.host = part(CURLUPART_HOST, 0);
  // "[::1]" has size 5 and becomes the 3 characters "::1". The size test keeps size() - 2 from
  // wrapping.
  if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (out.host.empty() || out.port <= 0) return Errf("parse \"{}\": invalid URL", url);
  return out;
}

}  // namespace zorvane
