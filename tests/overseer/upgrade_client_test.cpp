/*
 * Checks that the agent's upgrade client posts the wanted version and address correctly over a
 * Unix socket and over TCP, and how it turns replies into results. Each transport test starts a
 * server whose handler passes the request to a shared Endpoint, which records it and supplies the
 * status. ExpectStatusRule then runs the same cases against either one. The last test has no
 * server and looks at the connection error.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/upgrade_client.h"
#include "common/http.h"
#include "common/httpserver.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

// Compared as exact text, so the order of the keys and the lack of spaces matter as well.
constexpr const char* kWantBody = R"({"version":"2.0.0","downloadurl":"http://files/agent-2.0.0"})";

// What an endpoint saw and what it answers.
struct Endpoint {
  std::mutex mu;
  int answer = 200;
  std::string method, body;

  // Runs on a server thread while the test thread reads the fields afterwards, hence the lock.
  int Record(const std::string& m, const std::string& b) {
    std::lock_guard g(mu);
    method = m;
    body = b;
    return answer;
  }
};

// Statuses up to 400 are success; above, the reply's body is the error.
void ExpectStatusRule(agent::OverseerHttpClient& client, Endpoint& ep) {
  struct Case {
    int status;
    // An empty string means success is expected. 400 and 401 sit on either side of the limit, and
    // the message must match the client's spelling letter for letter.
    std::string error;
  } cases[] = {{200, ""}, {400, ""}, {401, "response code greather than 400: refused"},
               {500, "response code greather than 400: refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ep.answer = c.status;
    // Cleared so that a body left from the previous case can't pass for this one's.
    ep.body.clear();
    auto r = client.SetDesiredVersion("http://files/agent-2.0.0", "2.0.0");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().msg;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    }
    std::lock_guard g(ep.mu);
    EXPECT_EQ(ep.method, "POST");
    EXPECT_EQ(ep.body, kWantBody);
  }
}

TEST(OverseerHttpClient, PostsOverTheUnixSocket) {
  zvtest::TempDir dir;
  auto server = HttpServer::ListenUnix(dir / "overseer.sock");
  ASSERT_TRUE(server) << server.error().msg;
  Endpoint ep;
  (*server)->Handle("/upgrade", [&](const HttpServerRequest& r) {
    // The reply body is "refused" for each status, so the successful cases also show that the
    // client ignores it there. A body that can't be read is recorded as "unreadable" and fails the
    // comparison.
    return HttpServerResponse{ep.Record(r.method, r.body.value_or("unreadable")), "refused"};
  });
  (*server)->Serve();
  agent::OverseerHttpClient client("unix", dir / "overseer.sock", "/upgrade");
  ExpectStatusRule(client, ep);
}

TEST(OverseerHttpClient, PostsOverTcp) {
  Endpoint ep;
  httplib::Server srv;
  srv.Post("/upgrade", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = ep.Record(req.method, req.body);
    res.set_content("refused", "text/plain");
  });
  // The port is known before the thread starts. The loop below waits until the server is running,
  // so neither the first request nor stop() can come too early.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  agent::OverseerHttpClient client("tcp", "127.0.0.1:" + std::to_string(port), "/upgrade");
  ExpectStatusRule(client, ep);
  srv.stop();
  th.join();
}

TEST(OverseerHttpClient, TransportFailuresAreReturnedAsTheyAre) {
  zvtest::TempDir dir;
  // Nothing listens at this path, so the connection fails before any status exists.
  agent::OverseerHttpClient client("unix", dir / "none.sock", "/upgrade");
  auto r = client.SetDesiredVersion("http://files/agent-2.0.0", "2.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("Post \"http://unix/upgrade\": ", 0), 0u) << r.error().msg;
  // The code lets callers tell a network failure from a refusal by the endpoint without parsing
  // the message.
  EXPECT_EQ(r.error().code, kHttpNetworkError);
}

}  // namespace
