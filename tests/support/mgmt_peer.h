#pragma once
// A management server for tests: accepts agents over TCP, reads their identity handshake,
// runs the yamux server role, serves the server's services ("deviceconfig", "register",
// "state", "serverlist") from in-memory state, and opens the agent's services (trigger,
// exec, login). Replies can be replaced per method to stage errors and odd answers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "rpc/exec/exec.h"
#include "tavlo/mux/mux.h"
#include "tavlo/rw/object.h"
#include "tavlo/tasks.h"
#include "tavlo/yamux/yamux.h"

namespace zorvane::testpeer {

// One request the peer received.
struct Request {
  std::string service;
  std::string method;
  std::optional<std::string> body;  // the request frame's MessagePack bytes
};

class MgmtPeer {
 public:
  MgmtPeer();
  ~MgmtPeer();
  MgmtPeer(const MgmtPeer&) = delete;
  MgmtPeer& operator=(const MgmtPeer&) = delete;

  int Port() const;
  // Raw TCP connections to this peer (what the agent's session dials).
  std::shared_ptr<tavlo::Dialer> Dialer() const;

  // The latest agent session, waiting up to timeout for one to arrive.
  std::shared_ptr<tavlo::yamux::Session> WaitSession(std::chrono::milliseconds timeout);
  std::vector<tavlo::Identity> Identities();
  std::vector<std::map<std::string, std::string>> Metadata();

  // Replaces the reply of service/method: the hook gets the request and returns the reply
  // frames' payloads (MessagePack bytes; see Encode), written in order before the stream is
  // closed. An empty list closes the stream without a reply.
  using Hook = std::function<std::vector<std::string>(const Request&)>;
  void On(const std::string& service, const std::string& method, Hook hook);
  // Requests received so far, in order.
  std::vector<Request> Requests();
  // Waits until n requests of service/method arrived.
  bool WaitRequests(const std::string& service, const std::string& method, size_t n,
                    std::chrono::milliseconds timeout);

  template <class T>
  static std::string Encode(const T& v) {
    return *tavlo::EncodeMsgpack(v);
  }

  // Server-side state behind the default replies.
  void SetConfig(const config::DeviceConfig& c);  // returned by "Content" and "REGISTER"
  void SetServerList(std::vector<config::Server> list);
  std::map<std::string, std::string> Tags(const std::string& device);
  std::map<std::string, std::string> States(const std::string& device);  // key -> JSON text

  // Streams the server opens on the latest agent session.
  Result<tavlo::Conn> Open(const std::string& service);
  Result<rpc::exec::execRes> Exec(const std::string& cmd);
  // A "login" stream after its request frame: the remote terminal speaks on it.
  Result<tavlo::Conn> Login(const std::string& user, const std::string& pwd);
  // The trigger conversation: its output, or its error text as an error.
  Result<std::string> Trigger(const std::string& input, bool async);

 private:
  void AcceptLoop();
  void ServeSession(std::shared_ptr<tavlo::yamux::Session> s);
  void ServeStream(tavlo::Conn c);
  std::vector<std::string> DefaultReply(const Request& r, bool& keep_open);

  std::unique_ptr<tavlo::FdListener> listener_;
  std::thread accept_;
  tavlo::TaskGroup tasks_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<tavlo::yamux::Session>> sessions_;
  std::vector<tavlo::Identity> identities_;
  std::vector<std::map<std::string, std::string>> metadata_;
  std::vector<Request> requests_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, config::DeviceConfig> configs_;
  std::set<std::string> registered_;
  std::map<std::string, std::map<std::string, std::string>> tags_, states_;
  std::vector<config::Server> servers_;
  std::vector<tavlo::Conn> held_;  // registration streams the server keeps open
};

}  // namespace zorvane::testpeer
