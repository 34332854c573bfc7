#pragma once
// HTTP requests through libcurl. libcurl and its libraries are loaded on the first request,
// not at every start of the executable: most invocations (built-in functions, short
// commands) never make one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvane {

enum class IpVersion { Any, V4, V6 };

struct HttpRequest {
  std::string method = "GET";  // "HEAD" asks for the headers only
  std::string url;
  // When set, the request goes over the Unix socket at this path (the URL's host is only
  // sent as Host).
  std::string unix_socket;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  std::chrono::milliseconds connect_timeout{0};  // TCP and TLS handshakes; 0: libcurl's
  // A transfer that moves no byte for this long fails (whole seconds, rounded up); 0: never.
  // For large downloads, where a limit on the whole request would cut slow links.
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::seconds keepalive{0};             // TCP keep-alive idle and interval; 0: off
  bool follow_redirects = false;                 // up to 10, as browsers and Go do
  IpVersion ip = IpVersion::Any;
  // Addresses pinned for host names ("host:port:addr[,addr]"), so no lookup is made for them.
  std::vector<std::string> resolve;
  // When set, the body goes here instead of HttpResponse::body, piece by piece; returning
  // false ends the transfer with an error. status is the final response's code.
  std::function<bool(long status, std::string_view piece)> sink;
  // Without a sink: a body longer than this fails the request (kHttpTooLarge); 0: no cap.
  size_t max_body = 0;
  // Size of the pieces a sink gets at most (fewer, larger writes for big downloads); 0: libcurl's.
  long sink_buffer = 0;
  // Called now and then while the body arrives: bytes so far, and the size when declared (else 0).
  std::function<void(uint64_t now, uint64_t total)> progress;
  // A request still connecting or waiting for its answer when stop is requested ends within
  // about a second, with "<request>: context canceled" (ECANCELED).
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::string reason;          // reason phrase of the status line
  std::string body;            // empty when HttpRequest::sink took it
  int64_t content_length = -1; // declared size, -1 when the response declares none
};

// Error codes of a failed request: the request never got an answer (connect, resolve,
// transfer) or it could not be made at all (bad URL, library missing).
inline constexpr int kHttpNetworkError = EHOSTUNREACH;
inline constexpr int kHttpLocalError = EINVAL;
// The body went past HttpRequest::max_body.
inline constexpr int kHttpTooLarge = EFBIG;

// Cap of the small answers read whole (identity, reports, checksum files).
inline constexpr size_t kSmallBodyCap = 1 << 20;
// The part of an error answer's body that goes into a log line or an error text.
inline std::string_view BodyForLog(std::string_view body) { return body.substr(0, 512); }

// `Get "<url>"`: how an error of a request names it, in the Go client's form.
std::string HttpRequestText(const std::string& method, const std::string& url);

// Texts in the Go client's form: `Post "<url>": <cause>`. A failed request that got a status
// still reports it in the error's text only; a caller that streams (sink) and must tell a
// failed body from a failed connection asks HttpDo for the status through `status_out`: the
// final response's, 0 when none came (a redirect whose next hop failed is no final response).
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads
// them; SSL_CERT_FILE and SSL_CERT_DIR name other trusted certificates, as they do for Go
// programs and OpenSSL.
Result<HttpResponse> HttpDo(const HttpRequest& req, long* status_out = nullptr);

// The parts of an absolute URL that a connection needs; the port is the scheme's default
// when the URL names none.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets for an IPv6 address
  int port = 0;
};
Result<UrlParts> ParseUrl(const std::string& url);

}  // namespace zorvane
