/*
 * Runs a real server on a Unix socket and talks to it in raw bytes, so malformed and half-sent
 * requests can be tested as well as good ones. The fixture starts the server with one echo
 * handler; the helpers connect, send and read until the connection closes. What the handler echoes
 * shows what was parsed, while errors in the request head are answered by the server without it.
 * The later tests hold the connection themselves to control the timing.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/fd.h"
#include "common/httpserver.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

// Returns an empty descriptor when the connection fails, which the shutdown test relies on to show
// that the socket no longer accepts.
UniqueFd Connect(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{30, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Relies on the server closing the connection after its answer. A read error or an expired receive
// timeout also ends the loop, and what arrived so far is returned.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends raw bytes, then reads until the server closes.
std::string Exchange(const std::string& path, const std::string& request, bool end_writes = false) {
  UniqueFd fd = Connect(path);
  if (!fd) return "connect failed";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // Closes just the sending side: the server sees the end of input but can still send its answer
  // back.
  if (end_writes) ::shutdown(fd.get(), SHUT_WR);
  return ReadAll(fd.get());
}

// Gives each test its own directory and running server. Members are destroyed in reverse order, so
// the server goes before the directory that holds its socket.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::ListenUnix(dir / "http.sock");
    ASSERT_TRUE(s) << s.error().msg;
    server = std::move(*s);
    // Echoes what it was given, so a test sees exactly what the server parsed.
    server->Handle("/echo", [](const HttpServerRequest& r) {
      // Header names are looked up in lower case, and repeated ones arrive joined: "X-Tag:  a "
      // and "x-tag: b" give "a, b". A body that could not be read still reaches the handler, as an
      // error in r.body.
      std::string ct = r.headers.count("x-tag") ? r.headers.at("x-tag") : "";
      return HttpServerResponse{201, r.method + " " + r.target + " " + ct + " [" +
                                          (r.body ? *r.body : "error: " + r.body.error().msg) + "]"};
    });
    server->Serve();
  }

  zvtest::TempDir dir;
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, ParsesRequestsAndAnswersOncePerConnection) {
  // Just the size of this string is used, as a declared Content-Length. The body is never sent, so
  // the refusal has to come from the declared length alone. The chunked case does the same with a
  // chunk size of hex 100001, which is 1048577 bytes.
  const std::string big_body(kMaxRequestBody + 1, 'b');
  struct Case {
    std::string name, request, answer;
    bool end_writes = false;
  } cases[] = {
      {"get", "GET /echo?x=1 HTTP/1.1\r\nHost: unix\r\nX-Tag:  a \r\nx-tag: b\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
       "Connection: close\r\n\r\nGET /echo?x=1 a, b []"},
      {"length", "PUT /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "PUT /echo  [hello]"},
      {"bare newlines", "POST /echo HTTP/1.0\nContent-Length: 2\n\nhi", "POST /echo  [hi]"},
      {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nT: 1\r\n\r\n",
       "POST /echo  [Wikipedia]"},
      {"broken chunks", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "POST /echo  [error: malformed chunked encoding]"},
      {"chunk without its end", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "POST /echo  [error: malformed chunked encoding]"},
      {"body over the cap", "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n",
       "POST /echo  [error: http: request body too large]"},
      {"chunked over the cap", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       "POST /echo  [error: http: request body too large]"},
      {"peer gone early", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "POST /echo  [error: unexpected EOF]",
       true},
      {"other transfer coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "POST /echo  [error: unsupported transfer encoding: gzip]"},
      {"other path", "GET /echo/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
      {"head over the cap", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(kMaxRequestHead, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"bad request line", "GET /echo\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header", "GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"peer gone at once", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(dir / "http.sock", c.request, c.end_writes);
    // An expected text that starts with "HTTP/" is matched against the start of the whole reply;
    // other texts are matched against the body after the blank line.
    if (c.answer.rfind("HTTP/", 0) == 0 || c.answer.empty()) {
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    } else {
      auto body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << got;
      EXPECT_EQ(got.substr(body + 4), c.answer);
    }
  }
  // Skips the 12 characters of "HTTP/1.1 404" and compares everything after them. The length 19
  // counts the newline that ends the body.
  EXPECT_EQ(Exchange(dir / "http.sock", "DELETE /nothing HTTP/1.1\r\n\r\n").substr(std::string("HTTP/1.1 404").size()),
            " Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\nConnection: close\r\n"
            "\r\n404 page not found\n");
}

// The client holds its body back until it is told to go on. A server that read the body first
// would leave both sides waiting.
TEST_F(HttpServerTest, ContinueIsSentBeforeTheBodyIsRead) {
  UniqueFd fd = Connect(dir / "http.sock");
  ASSERT_TRUE(fd);
  const std::string head = "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[64];
  // The final answer cannot be mixed into this read, because it depends on the two body bytes that
  // have not been sent yet.
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd.get(), "ok", 2, MSG_NOSIGNAL), 2);
  std::string rest = ReadAll(fd.get());
  EXPECT_EQ(rest.substr(rest.find("\r\n\r\n") + 4), "POST /echo  [ok]");
}

TEST_F(HttpServerTest, CloseEndsConnectionsStillReadingWithoutAnAnswer) {
  UniqueFd fd = Connect(dir / "http.sock");
  ASSERT_TRUE(fd);
  // Two of the ten promised bytes, so the server is left waiting inside the body when it is
  // destroyed.
  const std::string part = "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab";
  ASSERT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  server.reset();  // waits for the connection, which must not wait out its deadline
  EXPECT_EQ(ReadAll(fd.get()), "");
  EXPECT_FALSE(Connect(dir / "http.sock"));
}

}  // namespace
