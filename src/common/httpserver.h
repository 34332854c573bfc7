#pragma once
// The one HTTP/1.1 server: one request per connection over a SocketServer (on a Unix socket
// only root and this process's user reach the handlers), with caps on what a request may
// bring, how long reading it may take and how many are served at once. Not cpp-httplib: the
// executable would map its TLS and compression libraries at every start.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/socketserver.h"

namespace zorvane {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: "/upgrade?x=1"
  std::string path;    // the target without its query
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  // The error when the body could not be read: too large, broken chunked encoding, the
  // peer gone early, the request's deadline.
  Result<std::string> body;
  // Requested when the server closes: work a handler starts (a child process) ends with it.
  std::stop_token stop;
};

struct HttpServerResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";  // empty: none is sent
  std::vector<std::pair<std::string, std::string>> headers = {};  // sent as given, before it
};

using HttpHandlerFunc = std::function<HttpServerResponse(const HttpServerRequest&)>;

// Caps of what a request may bring and how long its reading (and its answer's writing) may take.
inline constexpr size_t kMaxRequestHead = 16 << 10;
inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr std::chrono::seconds kRequestReadDeadline{10};

struct HttpServerLimits {
  size_t max_body = kMaxRequestBody;
  size_t max_conns = 0;  // connections served at once; 0: no cap
};

class HttpServer {
 public:
  // Closes, then waits for the accept loop and every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // SocketServer's ListenUnix and ListenTcp, with their errors.
  static Result<std::unique_ptr<HttpServer>> ListenUnix(const std::string& path, HttpServerLimits limits = {});
  static Result<std::unique_ptr<HttpServer>> ListenTcp(const std::string& address, HttpServerLimits limits = {});

  // Requests for exactly this path, any method, go to handler; others to the fallback, or
  // 404 "404 page not found\n" without one. Before Serve.
  void Handle(const std::string& path, HttpHandlerFunc handler);
  void SetFallback(HttpHandlerFunc handler) { fallback_ = std::move(handler); }
  // Accepts on a thread of its own, one task per connection, until Close. on_end gets the
  // error that ended accepting other than Close.
  void Serve(std::function<void(const Error&)> on_end = {});
  // The same on the calling thread, until Close (success) or a failure to accept.
  Result<> Run();
  // Stops accepting, ends the connections still reading a request and requests every
  // request's stop. A socket file stays.
  void Close();

  // The socket file, or the TCP address bound.
  const std::string& address() const { return server_->address(); }

 private:
  HttpServer(std::unique_ptr<SocketServer> server, UniqueFd closed, HttpServerLimits limits)
      : closed_(std::move(closed)), limits_(limits), server_(std::move(server)) {}
  static Result<std::unique_ptr<HttpServer>> Over(Result<std::unique_ptr<SocketServer>> server,
                                                  HttpServerLimits limits);
  void ServeConn(int fd);
  HttpServerResponse Dispatch(const HttpServerRequest& req);

  std::map<std::string, HttpHandlerFunc> handlers_;
  HttpHandlerFunc fallback_;
  UniqueFd closed_;  // an eventfd that Close signals and every connection polls
  std::stop_source stop_;
  HttpServerLimits limits_;
  std::unique_ptr<SocketServer> server_;
};

}  // namespace zorvane
