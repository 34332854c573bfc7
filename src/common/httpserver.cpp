/*
 * Answers one HTTP/1.x request per connection. SocketServer hands a descriptor to ServeConn, which
 * reads head and body through a ConnReader, lets Dispatch pick the handler and writes one answer
 * before closing. Socket waits go through WaitReady, which polls the closed_ eventfd beside the
 * connection, so Close ends them at once; handlers learn of it through the request's stop token. A
 * bad head is refused here, while most body errors are passed to the handler in req.body. Dispatch
 * reads the handlers without a lock, so register them before Serve or Run.
 */
#include "common/httpserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/number.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

Error TimeoutError() { return Error{"i/o timeout", ETIMEDOUT, ErrKind::kTimeout}; }
Error BodyTooLarge() { return Error{"http: request body too large", EFBIG, ErrKind::kTooLarge}; }
Error MalformedChunks() { return Error{"malformed chunked encoding", EINVAL}; }

// Waits until fd is ready for events, the deadline passes or the server closes.
Result<> WaitReady(int fd, short events, int closed, Deadline deadline) {
  for (;;) {
    // Computed anew in each round, so interrupted polls do not extend the wait. Rounding up
    // matters: 0.4 ms left polls for 1 ms, where truncation to 0 would report a timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(TimeoutError());
    pollfd p[2] = {{fd, events, 0}, {closed, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return SysErr("poll", "", errno);
    // Tested before fd, so closing wins even when data is ready. The eventfd is not read here and
    // therefore stays readable for the other connections.
    if (n > 0 && p[1].revents) return Err(kCanceledText, ECANCELED);
    // An error or hang-up on fd also counts as ready; the read or send that follows reports it.
    if (n > 0) return {};
  }
}

// One connection's request bytes, read through a buffer; every read ends by the deadline or
// when the server closes.
class ConnReader {
 public:
  // The deadline is a fixed point in time shared by head and body, so a peer sending one byte at a
  // time gains no extra time.
  ConnReader(int fd, int closed, Deadline deadline) : fd_(fd), closed_(closed), deadline_(deadline) {}

  // The next line without its "\r\n" (or "\n"); kTooLarge when longer than cap.
  Result<std::string> Line(size_t cap) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The cap leaves out the line ending, so a cap of 0 accepts just an empty line.
        if (line.size() > cap) break;
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > cap + 1) break;  // + 1: a "\r" whose "\n" is still to come
      ZTRY(Fill());
    }
    return tl::unexpected(Error{"line too long", EFBIG, ErrKind::kTooLarge});
  }

  // A Fill may bring in more than was asked for; the surplus stays in buf_ for the next Line or
  // Bytes. The buffer grows to n, so callers compare n with their limit first.
  Result<std::string> Bytes(size_t n) {
    while (buf_.size() < n) ZTRY(Fill());
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  Result<> Fill() {
    ZTRY(WaitReady(fd_, POLLIN, closed_, deadline_));
    char tmp[16 << 10];
    ssize_t r = ::read(fd_, tmp, sizeof tmp);
    // Success with nothing added: Line and Bytes loop until they have enough.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return {};
    if (r < 0) return Err(ErrnoText(errno), errno);
    // The end of the stream is an error here because Fill is called just when a line or body is
    // still incomplete.
    if (r == 0) return tl::unexpected(Error{kUnexpectedEOFText, 0, ErrKind::kEOF});
    buf_.append(tmp, static_cast<size_t>(r));
    return {};
  }

  int fd_;
  int closed_;
  Deadline deadline_;
  std::string buf_;
};

// How the body is sent, as the head declares it.
struct Framing {
  bool chunked = false;
  uint64_t length = 0;
  std::string unsupported;  // a transfer coding other than chunked
};

// Status to refuse a request with, or kNoAnswer when there is nobody to answer.
constexpr int kNoAnswer = -1;

int RefusalFor(const Error& e) {
  if (e.Is(ErrKind::kTooLarge)) return 431;
  return kNoAnswer;  // the peer left, the deadline passed or the server closed
}

// Returns 0 or the status to refuse with. "GET /a?b=1 HTTP/1.1" has sp1 at 3 and sp2 at 10, so the
// target is the 6 characters "/a?b=1" and the path "/a". A third space is refused, as is a target
// that does not start with "/". The path is not percent-decoded.
int ParseRequestLine(const std::string& line, HttpServerRequest& req) {
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return 400;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (req.method.empty() || req.target.empty() || req.target[0] != '/') return 400;
  if (line.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0 &&
      line.compare(sp2 + 1, std::string::npos, "HTTP/1.0") != 0) {
    return 400;
  }
  req.path = req.target.substr(0, req.target.find('?'));
  return 0;
}

int ParseFraming(const std::map<std::string, std::string>& headers, Framing& f) {
  if (auto te = headers.find("transfer-encoding"); te != headers.end()) {
    f.chunked = ToLower(te->second) == "chunked";
    // Not refused at this point: ReadBody turns it into an error that the handler sees.
    if (!f.chunked) f.unsupported = te->second;
    return 0;  // a length beside a transfer coding is ignored
  }
  if (auto cl = headers.find("content-length"); cl != headers.end()) {
    auto n = ParseInt<uint64_t>(cl->second);
    if (!n) return 400;
    f.length = *n;
  }
  return 0;
}

// 0 when the head was read, else the status to refuse it with or kNoAnswer.
int ReadHead(ConnReader& in, HttpServerRequest& req, Framing& framing) {
  // One budget covers the request line and the headers together, each line costing its size plus
  // 2. A line may use up the budget exactly, so std::min keeps the subtraction from wrapping: with
  // 10 left and a line of 10 it takes 10, not 12.
  size_t budget = kMaxRequestHead;
  auto line = in.Line(budget);
  if (!line) return RefusalFor(line.error());
  budget -= std::min(budget, line->size() + 2);
  if (int st = ParseRequestLine(*line, req)) return st;
  for (;;) {
    line = in.Line(budget);
    if (!line) return RefusalFor(line.error());
    budget -= std::min(budget, line->size() + 2);
    if (line->empty()) break;
    auto colon = line->find(':');
    // Refuses an empty name, a continuation line and a blank inside the name. A line without
    // blanks passes the last test because npos is larger than any colon position.
    if (colon == 0 || colon == std::string::npos || (*line)[0] == ' ' || (*line)[0] == '\t' ||
        line->find_first_of(" \t") < colon) {
      return 400;
    }
    // Lower case makes later lookups such as "content-length" independent of the sender's
    // spelling.
    std::string name = ToLower(std::string_view(*line).substr(0, colon));
    std::string value(Trim(std::string_view(*line).substr(colon + 1), " \t"));
    auto [it, fresh] = req.headers.emplace(name, value);
    // Repeated headers are joined in order of arrival: "Accept: a" and "accept: b" become "a, b".
    if (!fresh) it->second += ", " + value;
  }
  return ParseFraming(req.headers, framing);
}

Result<std::string> ReadChunked(ConnReader& in, size_t max_body) {
  std::string body;
  for (;;) {
    auto line = in.Line(256);
    // An overlong size line means bad framing; timeouts, a lost peer and closing keep their own
    // error.
    if (!line) return line.error().Is(ErrKind::kTooLarge) ? tl::unexpected(MalformedChunks()) : line;
    // The size is hexadecimal and anything after ";" is dropped: "1a;x=y" announces 26 bytes.
    auto size = ParseInt<uint64_t>(Trim(std::string_view(*line).substr(0, line->find(';')), " \t"), 16);
    if (!size) return tl::unexpected(MalformedChunks());
    if (*size == 0) break;
    // Written as a subtraction because a huge size added to body.size() could overflow. It cannot
    // wrap, as body never exceeds max_body.
    if (*size > max_body - body.size()) return tl::unexpected(BodyTooLarge());
    auto data = in.Bytes(*size);
    ZTRY(data);
    body += *data;
    // Consumes the line break that ends the chunk's data; other bytes there mean that the size did
    // not match.
    auto end = in.Line(0);
    if (!end) return end.error().Is(ErrKind::kTooLarge) ? tl::unexpected(MalformedChunks()) : end;
  }
  for (;;) {  // trailers, dropped
    auto line = in.Line(kMaxRequestHead);
    if (!line) return line.error().Is(ErrKind::kTooLarge) ? tl::unexpected(MalformedChunks()) : line;
    if (line->empty()) return body;
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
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
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A handler may answer with a code not listed, and the status line still needs some text.
    default: return "Status";
  }
}

Result<> WriteAll(int fd, std::string_view data, int closed) {
  // Counted from this call, so the time a handler took does not shorten the time for sending.
  const Deadline deadline = std::chrono::steady_clock::now() + kRequestReadDeadline;
  while (!data.empty()) {
    ZTRY(WaitReady(fd, POLLOUT, closed, deadline));
    // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE, which by default
    // ends the process. MSG_DONTWAIT keeps a large send from blocking past the deadline or the
    // close; it may take part of the data, and the loop sends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Err(ErrnoText(errno), errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadBody(ConnReader& in, const HttpServerRequest& req, const Framing& f, size_t max_body, int fd,
                             int closed) {
  // The refusals come before the 100 Continue, so that a client holding its body back is not
  // invited to send one that will not be read.
  if (!f.unsupported.empty()) return Errf("unsupported transfer encoding: {}", f.unsupported);
  if (!f.chunked && f.length > max_body) return tl::unexpected(BodyTooLarge());
  if (!f.chunked && f.length == 0) return std::string();
  // Such a client waits for the interim answer before sending, and reading without it could stall.
  if (auto e = req.headers.find("expect"); e != req.headers.end() && ToLower(e->second) == "100-continue") {
    ZTRY(WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", closed));
  }
  if (f.chunked) return ReadChunked(in, max_body);
  return in.Bytes(f.length);
}

}  // namespace

// Takes the listener as a Result, so that a failed ListenUnix or ListenTcp passes its error
// through here.
Result<std::unique_ptr<HttpServer>> HttpServer::Over(Result<std::unique_ptr<SocketServer>> server,
                                                     HttpServerLimits limits) {
  ZTRY(server);
  auto closed = EventFd(0, EFD_CLOEXEC);
  if (!closed) return tl::unexpected(closed.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*server), std::move(*closed), limits));
}

Result<std::unique_ptr<HttpServer>> HttpServer::ListenUnix(const std::string& path, HttpServerLimits limits) {
  return Over(SocketServer::ListenUnix(path), limits);
}

Result<std::unique_ptr<HttpServer>> HttpServer::ListenTcp(const std::string& address, HttpServerLimits limits) {
  return Over(SocketServer::ListenTcp(address), limits);
}

HttpServer::~HttpServer() {
  Close();
  // Released by hand while closed_, stop_ and the handlers still exist, since ServeConn uses them
  // through the captured this.
  server_.reset();
}

// A second handler for the same path replaces the first.
void HttpServer::Handle(const std::string& path, HttpHandlerFunc handler) { handlers_[path] = std::move(handler); }

void HttpServer::Serve(std::function<void(const Error&)> on_end) {
  server_->Serve([this](int fd) { ServeConn(fd); }, std::move(on_end), limits_.max_conns);
}

Result<> HttpServer::Run() {
  return server_->Run([this](int fd) { ServeConn(fd); }, limits_.max_conns);
}

void HttpServer::Close() {
  // Connections blocked on their socket wake first, then handlers see the stop, then the listener
  // closes. The counter is not read back, so a connection that starts waiting later ends at once,
  // and an answer not yet sent is dropped.
  uint64_t one = 1;
  (void)!::write(closed_.get(), &one, sizeof one);  // the counter only grows: repeats are harmless
  stop_.request_stop();
  server_->Close();
}

HttpServerResponse HttpServer::Dispatch(const HttpServerRequest& req) {
  // The path must match exactly: "/a/" does not reach a handler for "/a".
  auto h = handlers_.find(req.path);
  if (h != handlers_.end()) return h->second(req);
  if (fallback_) return fallback_(req);
  return HttpServerResponse{404, "404 page not found\n"};
}

void HttpServer::ServeConn(int fd) {
  // Owns the descriptor from here on, so the early returns close it too.
  UniqueFd conn(fd);
  ConnReader in(fd, closed_.get(), std::chrono::steady_clock::now() + kRequestReadDeadline);
  HttpServerRequest req;
  req.stop = stop_.get_token();
  Framing framing;
  HttpServerResponse resp;
  if (int refused = ReadHead(in, req, framing); refused == kNoAnswer) {
    return;
  } else if (refused > 0) {
    resp = HttpServerResponse{refused, fmt::format("{} {}", refused, StatusText(refused))};
  } else {
    // A handler must check req.body before using it: a timeout, an oversized body or bad chunks
    // arrive there as an error, and the handler chooses the status. Only closing skips the
    // handler.
    req.body = ReadBody(in, req, framing, limits_.max_body, fd, closed_.get());
    if (!req.body && req.body.error().code == ECANCELED) return;
    resp = Dispatch(req);
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, StatusText(resp.status));
  for (const auto& [name, value] : resp.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!resp.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", resp.content_type);
  // A HEAD answer declares the length that the body would have, though the body itself is left out
  // below.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", resp.body.size());
  if (req.method != "HEAD") out += resp.body;
  (void)WriteAll(fd, out, closed_.get());  // a peer that left or stalls gets nothing more
}

}  // namespace zorvane
