#include "common/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "common/dynlib.h"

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
};

Result<const CurlLib*> LoadCurl() {
  static Result<const CurlLib*> loaded = []() -> Result<const CurlLib*> {
    auto dl = DynLib::Open("libcurl.so.4", "curl", kHttpLocalError);
    if (!dl) return tl::unexpected(dl.error());
    static CurlLib lib;
    auto sym = [&](auto& fn, const char* name) { dl->Sym(fn, name); };
    sym(lib.global_init, "curl_global_init");
    sym(lib.easy_init, "curl_easy_init");
    sym(lib.easy_cleanup, "curl_easy_cleanup");
    sym(lib.easy_setopt, "curl_easy_setopt");
    sym(lib.easy_perform, "curl_easy_perform");
    sym(lib.easy_getinfo, "curl_easy_getinfo");
    sym(lib.easy_strerror, "curl_easy_strerror");
    sym(lib.slist_append, "curl_slist_append");
    sym(lib.slist_free_all, "curl_slist_free_all");
    if (auto r = dl->Check(); !r) return tl::unexpected(r.error());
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

size_t WriteBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<HttpResponse*>(ud)->body.append(p, sz * n);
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
    static_cast<HttpResponse*>(ud)->reason = reason;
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

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  auto lib = LoadCurl();
  if (!lib) return tl::unexpected(lib.error());
  const CurlLib& L = **lib;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(L.easy_init(), L.easy_cleanup);
  if (!curl) return Err("curl_easy_init failed", kHttpLocalError);
  curl_slist* hl = nullptr;
  for (const auto& h : req.headers) hl = L.slist_append(hl, h.c_str());
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  hl = L.slist_append(hl, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(hl, L.slist_free_all);

  HttpResponse resp;
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  L.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  L.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    L.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    L.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  L.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  L.easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  L.easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  L.easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  L.easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  L.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  L.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  L.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (req.timeout.count() > 0) L.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  CURLcode rc = L.easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{} \"{}\": {}", MethodWord(req.method), req.url,
                                   errbuf[0] ? errbuf : L.easy_strerror(rc));
    return Err(text, IsLocalCurlError(rc) ? kHttpLocalError : kHttpNetworkError);
  }
  L.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace zorvane
