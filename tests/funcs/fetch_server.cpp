#include "funcs/fetch_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace fetchtest {

FileServer::FileServer(bool tls) {
  const std::string dir = std::string(ZV_SOURCE_DIR) + "/tests/funcs/fixtures/";
  if (tls) {
    srv_ = std::make_unique<httplib::SSLServer>((dir + "test-cert.pem").c_str(), (dir + "test-key.pem").c_str());
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  // httplib sends HEAD requests to the GET handlers too, so this one pattern brings both methods
  // to Handle.
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  // Binding before the thread starts fixes the port number first, so port_ is not written while
  // another thread is running.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FileServer::~FileServer() {
  // Stopping makes the listening call return, which lets the join finish. Destroying a thread that
  // is still joinable would end the process.
  srv_->stop();
  th_.join();
}

std::string FileServer::Url(const std::string& path, const std::string& host) const {
  return std::string(dynamic_cast<httplib::SSLServer*>(srv_.get()) ? "https" : "http") + "://" + host + ":" +
         std::to_string(port_) + path;
}

void FileServer::Put(const std::string& path, std::string body) {
  std::lock_guard l(mu_);
  files_[path].body = std::move(body);
}
void FileServer::RefuseHead(const std::string& path) {
  std::lock_guard l(mu_);
  files_[path].refuse_head = true;
}
void FileServer::Fail(const std::string& path, int status, std::string body) {
  std::lock_guard l(mu_);
  files_[path].status = status;
  files_[path].body = std::move(body);
}
void FileServer::DeclareSize(const std::string& path, uint64_t size) {
  std::lock_guard l(mu_);
  files_[path].declared = size;
}
void FileServer::Slow(const std::string& path, int ms) {
  std::lock_guard l(mu_);
  files_[path].slow_ms = ms;
}
void FileServer::Redirect(const std::string& path, std::string to) {
  std::lock_guard l(mu_);
  files_[path].location = std::move(to);
}
int FileServer::Gets(const std::string& path) {
  std::lock_guard l(mu_);
  return files_[path].gets;
}

void FileServer::Handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard l(mu_);
  auto it = files_.find(req.path);
  if (it == files_.end()) {
    res.status = 404;
    res.set_content("not here", "text/plain");
    return;
  }
  Knobs& k = it->second;
  const bool head = req.method == "HEAD";
  // Counting comes before the answer is chosen, so redirected and failing GETs count as well.
  if (!head) k.gets++;
  if (head && k.refuse_head) {
    res.status = 405;
    return;
  }
  if (!k.location.empty()) {
    res.set_redirect(k.location);
    return;
  }
  res.status = k.status;
  if (head && k.declared > 0) {
    // This announces a length with no bytes behind it. A GET of the same path skips this branch
    // and sends the real body.
    res.set_content_provider(k.declared, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (k.slow_ms > 0 && !head) {
    // The provider runs after Handle has returned and released the lock, so it owns copies of the
    // body and delay. It sends one byte per call: 100 bytes at 100 ms take about 10 seconds.
    std::string body = k.body;
    int ms = k.slow_ms;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, ms](size_t off, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                               return sink.write(body.data() + off, 1);
                             });
    return;
  }
  res.set_content(k.body, "application/octet-stream");
}

}  // namespace fetchtest
