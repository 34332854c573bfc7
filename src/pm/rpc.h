#pragma once
// The process manager's remote operations on its local socket. Each message is one frame
// of the shared stream framing (4-byte big-endian length), holding a MessagePack map keyed
// by field name. A call is
// {"Seq", "Method", "Arg"}, its reply {"Seq", "Error", "Reply"}; several calls may be in
// flight on one connection and replies are matched by Seq. Unknown keys are skipped and
// missing ones keep their defaults, so that a newer client can talk to an older daemon.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/msgpack_codec.h"
#include "common/socketserver.h"
#include "pm/master.h"
#include "tavlo/rw/stream.h"

namespace zorvane::pm {

// Operation names.
inline constexpr const char* kOpSave = "RemoteMaster.Save";
inline constexpr const char* kOpEnableBin = "RemoteMaster.EnableBin";
inline constexpr const char* kOpStart = "RemoteMaster.StartProcess";
inline constexpr const char* kOpStop = "RemoteMaster.StopProcess";
inline constexpr const char* kOpRestart = "RemoteMaster.RestartProcess";
inline constexpr const char* kOpDelete = "RemoteMaster.DeleteProcess";
inline constexpr const char* kOpMonitStatus = "RemoteMaster.MonitStatus";
inline constexpr const char* kOpGetProcByName = "RemoteMaster.GetProcByName";

struct ProcDataResponse {
  std::string Name;
  int64_t Pid = 0;
  ProcStatus Status;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "Name", &ProcDataResponse::Name),
                           Field("Pid", "Pid", &ProcDataResponse::Pid, kCompactInt),
                           Field("Status", "Status", &ProcDataResponse::Status));
  }
};
struct ProcResponse {
  std::vector<ProcDataResponse> Procs;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() { return std::make_tuple(Field("Procs", "Procs", &ProcResponse::Procs)); }
};

// A MessagePack value as bytes: a call's argument or reply.
using Packed = std::string;
// v is a record, a string, a bool or a string map.
template <class T>
Packed Pack(const T& v) {
  msgpack::sbuffer b;
  mp::Packer pk(b);
  mp::PackValue(pk, v);
  return Packed(b.data(), b.size());
}
inline Packed Pack(const char* s) { return Pack(std::string(s)); }
// A value of another type reads as T's zero value, as a missing field does; only bytes
// that are no MessagePack fail.
template <class T>
Result<T> Unpack(const Packed& p) {
  auto h = mp::Parse(p);
  ZTRY(h);
  T out{};
  if (!mp::UnpackValue(h->get(), out)) out = T{};
  return out;
}

// Serves the remote operations of a master; one thread per connection and per call.
class RpcServer {
 public:
  using Handler = std::function<Result<Packed>(const std::string& method, const Packed& arg)>;
  explicit RpcServer(Handler h);
  ~RpcServer();  // Close()
  // Removes a left-over socket file and listens on path (owner-only).
  Result<> Listen(const std::string& path);
  void Close();

 private:
  struct Conn;
  void ServeConn(std::shared_ptr<Conn> c);

  Handler handler_;
  std::unique_ptr<SocketServer> server_;
  std::mutex mu_;  // guards conns_ and closing_
  std::set<std::shared_ptr<Conn>> conns_;  // open connections
  bool closing_ = false;
};

// Binds master operations to a handler for RpcServer.
RpcServer::Handler MasterHandler(Master& m);

class RpcClient {
 public:
  ~RpcClient();
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) = delete;
  static Result<RpcClient> Dial(const std::string& path, std::chrono::milliseconds timeout);
  // One call; replies to other calls that arrive meanwhile are kept for their callers.
  Result<Packed> Call(const std::string& method, const Packed& arg);
  // Sends a call without waiting; the reply is collected by Wait(seq).
  Result<uint64_t> Send(const std::string& method, const Packed& arg);
  Result<Packed> Wait(uint64_t seq);

 private:
  explicit RpcClient(int fd) : stream_(std::make_unique<tavlo::rw::FdStream>(fd)) {}
  std::unique_ptr<tavlo::rw::FdStream> stream_;
  uint64_t seq_ = 0;
  std::map<uint64_t, std::pair<std::string, Packed>> pending_;  // seq -> (error, reply)
};

}  // namespace zorvane::pm
