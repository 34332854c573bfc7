#pragma once
// A small HTTP/1.1 server for local command sockets: one request per connection, served over
// the owner-only UnixServer, so only root and this process's user reach the handlers. Not
// cpp-httplib: the executable would map its TLS and compression libraries at every start.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "common/unixserver.h"

namespace zorvane {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: "/upgrade?x=1"
  std::string path;    // the target without its query
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  // The error when the body could not be read: too large, broken chunked encoding, the
  // peer gone early, the request's deadline.
  Result<std::string> body;
};

struct HttpServerResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

using HttpHandlerFunc = std::function<HttpServerResponse(const HttpServerRequest&)>;

// Caps of what a request may bring and how long its reading may take.
inline constexpr size_t kMaxRequestHead = 16 << 10;
inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr std::chrono::seconds kRequestReadDeadline{10};

class LocalHttpServer {
 public:
  // Closes, then waits for the accept loop and every connection.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // UnixServer::Listen's socket and errors.
  static Result<std::unique_ptr<LocalHttpServer>> Listen(const std::string& path);

  // Requests for exactly this path, any method, go to handler; others get 404 "404 page not
  // found\n". Before Serve.
  void Handle(const std::string& path, HttpHandlerFunc handler);
  // Accepts on a thread of its own, one task per connection, until Close. on_end gets the
  // error that ended accepting other than Close.
  void Serve(std::function<void(const Error&)> on_end = {});
  // Stops accepting and ends the connections still reading a request. The socket file stays.
  void Close();

  const std::string& path() const { return server_->path(); }

 private:
  LocalHttpServer(std::unique_ptr<UnixServer> server, UniqueFd closed)
      : closed_(std::move(closed)), server_(std::move(server)) {}
  void ServeConn(int fd);
  HttpServerResponse Dispatch(const HttpServerRequest& req);

  std::map<std::string, HttpHandlerFunc> handlers_;
  UniqueFd closed_;  // an eventfd that Close signals and every connection polls
  std::unique_ptr<UnixServer> server_;
};

}  // namespace zorvane
