#pragma once
// A loopback HTTP(S) server for the downloader's tests, with knobs for the ways a server can
// misbehave, and a UDP DNS responder that answers one made-up name.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace fetchtest {

class FileServer {
 public:
  // tls: serve HTTPS with the test certificate of fixtures/.
  explicit FileServer(bool tls = false);
  ~FileServer();
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

  void Put(const std::string& path, std::string body);
  // HEAD of path answers 405.
  void RefuseHead(const std::string& path);
  // path answers `status` with `body`.
  void Fail(const std::string& path, int status, std::string body);
  // HEAD of path declares `size` bytes (GET still sends the file put there).
  void DeclareSize(const std::string& path, uint64_t size);
  // GET of path sends its body a byte every `ms` milliseconds.
  void Slow(const std::string& path, int ms);
  // path answers 302 with a Location of `to`.
  void Redirect(const std::string& path, std::string to);
  // GET requests (not HEAD) of path so far.
  int Gets(const std::string& path);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  struct Knobs {
    std::string body;
    bool refuse_head = false;
    int status = 200;
    uint64_t declared = 0;
    int slow_ms = 0;
    int gets = 0;
    std::string location;
  };
  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Knobs> files_;
};

}  // namespace fetchtest
