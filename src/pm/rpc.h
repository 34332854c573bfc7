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
#include "common/unixserver.h"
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
};
struct ProcResponse {
  std::vector<ProcDataResponse> Procs;
};

// A MessagePack value as bytes.
using Packed = std::string;
Packed PackString(const std::string& s);
Packed PackBool(bool b);
Packed PackBin(const Bin& b);
Packed PackProcResponse(const ProcResponse& r);
Packed PackStringMap(const std::map<std::string, std::string>& m);
Result<std::string> UnpackString(const Packed& p);
Result<bool> UnpackBool(const Packed& p);
Result<Bin> UnpackBin(const Packed& p);
Result<ProcResponse> UnpackProcResponse(const Packed& p);
Result<std::map<std::string, std::string>> UnpackStringMap(const Packed& p);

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
  std::unique_ptr<UnixServer> server_;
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
  explicit RpcClient(int fd) : stream_(std::make_unique<tavlo::FdStream>(fd)) {}
  std::unique_ptr<tavlo::FdStream> stream_;
  uint64_t seq_ = 0;
  std::map<uint64_t, std::pair<std::string, Packed>> pending_;  // seq -> (error, reply)
};

}  // namespace zorvane::pm
