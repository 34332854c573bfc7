#pragma once
// HTTP requests through libcurl. libcurl and its libraries are loaded on the first request,
// not at every start of the executable: most invocations (built-in functions, short
// commands) never make one.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // reason phrase of the status line
  std::string body;
};

// Error codes of a failed request: the request never got an answer (connect, resolve,
// transfer) or it could not be made at all (bad URL, library missing).
inline constexpr int kHttpNetworkError = EHOSTUNREACH;
inline constexpr int kHttpLocalError = EINVAL;

// Texts in the Go client's form: `Post "<url>": <cause>`.
Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace zorvane
