#include "pm/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/tasks.h"
#include "tavlo/rw/rw.h"

namespace zorvane::pm {

namespace {

const logging::Module kLog{"pm"};

using Packer = msgpack::packer<msgpack::sbuffer>;

Packed Take(msgpack::sbuffer& b) { return Packed(b.data(), b.size()); }

void Key(Packer& pk, const char* k) { pk.pack(std::string_view(k)); }

void PackStatus(Packer& pk, const ProcStatus& s) {
  pk.pack_map(5);
  Key(pk, "Status");
  pk.pack(s.Status);
  Key(pk, "Restarts");
  pk.pack_int64(s.Restarts);
  Key(pk, "StartTime");
  pk.pack_int64(s.StartTime);
  Key(pk, "Uptime");
  pk.pack(s.Uptime);
  Key(pk, "Sys");
  if (s.Sys) {
    pk.pack_map(2);
    Key(pk, "CPU");
    pk.pack_double(s.Sys->CPU);
    Key(pk, "Memory");
    pk.pack_double(s.Sys->Memory);
  } else {
    pk.pack_nil();
  }
}

// Decoding helpers: wrong types read as the default, as missing fields do.
std::string Str(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  return {};
}
int64_t Int(const msgpack::object& o) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) return static_cast<int64_t>(o.via.u64);
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
  return 0;
}
double Float(const msgpack::object& o) {
  if (o.type == msgpack::type::FLOAT32 || o.type == msgpack::type::FLOAT64) return o.via.f64;
  return static_cast<double>(Int(o));
}
bool Bool(const msgpack::object& o) { return o.type == msgpack::type::BOOLEAN && o.via.boolean; }
std::vector<std::string> Strs(const msgpack::object& o) {
  std::vector<std::string> v;
  if (o.type != msgpack::type::ARRAY) return v;
  for (uint32_t i = 0; i < o.via.array.size; i++) v.push_back(Str(o.via.array.ptr[i]));
  return v;
}
template <class F>
void ForEachField(const msgpack::object& o, F f) {
  if (o.type != msgpack::type::MAP) return;
  for (uint32_t i = 0; i < o.via.map.size; i++) {
    const auto& kv = o.via.map.ptr[i];
    f(Str(kv.key), kv.val);
  }
}

ProcStatus UnpackStatus(const msgpack::object& o) {
  ProcStatus s;
  ForEachField(o, [&](const std::string& k, const msgpack::object& v) {
    if (k == "Status") s.Status = Str(v);
    else if (k == "Restarts") s.Restarts = Int(v);
    else if (k == "StartTime") s.StartTime = Int(v);
    else if (k == "Uptime") s.Uptime = Str(v);
    else if (k == "Sys" && v.type == msgpack::type::MAP) {
      SysInfo si;
      ForEachField(v, [&](const std::string& k2, const msgpack::object& v2) {
        if (k2 == "CPU") si.CPU = Float(v2);
        else if (k2 == "Memory") si.Memory = Float(v2);
      });
      s.Sys = si;
    }
  });
  return s;
}

template <class T, class F>
Result<T> Unpack(const Packed& p, F f) {
  try {
    msgpack::object_handle oh = msgpack::unpack(p.data(), p.size());
    return f(oh.get());
  } catch (const std::exception& e) {
    return Errf("msgpack: {}", e.what());
  }
}

Result<> WriteFrame(tavlo::Writer& w, std::string_view payload) {
  return tavlo::WriteBytes(w, std::optional<std::string_view>(payload));
}

// An empty optional at a clean end of stream; "no value" reads as an empty message.
Result<std::optional<std::string>> ReadFrame(tavlo::Reader& r) {
  auto b = tavlo::ReadBytesAlt(r);
  if (!b) {
    if (IsEOF(b.error())) return std::optional<std::string>{};
    return tl::unexpected(b.error());
  }
  if (!*b) return std::optional<std::string>(std::string());
  return std::optional<std::string>(std::string((*b)->data(), (*b)->size()));
}

}  // namespace

Packed PackString(const std::string& s) {
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack(s);
  return Take(b);
}

Packed PackBool(bool v) {
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack(v);
  return Take(b);
}

Packed PackBin(const Bin& bin) {
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack_map(9);
  Key(pk, "Name");
  pk.pack(bin.Name);
  Key(pk, "Cmd");
  pk.pack(bin.Cmd);
  Key(pk, "SysFolder");
  pk.pack(bin.SysFolder);
  Key(pk, "Args");
  pk.pack(bin.Args);
  Key(pk, "WorkingDir");
  pk.pack(bin.WorkingDir);
  Key(pk, "Envs");
  pk.pack(bin.Envs);
  Key(pk, "KeepAlive");
  pk.pack(bin.KeepAlive);
  Key(pk, "Chroot");
  pk.pack(bin.Chroot);
  Key(pk, "Credential");
  if (bin.Credential) {
    pk.pack_map(4);
    Key(pk, "Uid");
    pk.pack_uint32(bin.Credential->Uid);
    Key(pk, "Gid");
    pk.pack_uint32(bin.Credential->Gid);
    Key(pk, "Groups");
    pk.pack_array(static_cast<uint32_t>(bin.Credential->Groups.size()));
    for (auto g : bin.Credential->Groups) pk.pack_uint32(g);
    Key(pk, "NoSetGroups");
    pk.pack(bin.Credential->NoSetGroups);
  } else {
    pk.pack_nil();
  }
  return Take(b);
}

Packed PackProcResponse(const ProcResponse& r) {
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack_map(1);
  Key(pk, "Procs");
  pk.pack_array(static_cast<uint32_t>(r.Procs.size()));
  for (const auto& p : r.Procs) {
    pk.pack_map(3);
    Key(pk, "Name");
    pk.pack(p.Name);
    Key(pk, "Pid");
    pk.pack_int64(p.Pid);
    Key(pk, "Status");
    PackStatus(pk, p.Status);
  }
  return Take(b);
}

Packed PackStringMap(const std::map<std::string, std::string>& m) {
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack(m);
  return Take(b);
}

Result<std::string> UnpackString(const Packed& p) {
  return Unpack<std::string>(p, [](const msgpack::object& o) { return Str(o); });
}

Result<bool> UnpackBool(const Packed& p) {
  return Unpack<bool>(p, [](const msgpack::object& o) { return Bool(o); });
}

Result<Bin> UnpackBin(const Packed& p) {
  return Unpack<Bin>(p, [](const msgpack::object& o) {
    Bin b;
    ForEachField(o, [&](const std::string& k, const msgpack::object& v) {
      if (k == "Name") b.Name = Str(v);
      else if (k == "Cmd") b.Cmd = Str(v);
      else if (k == "SysFolder") b.SysFolder = Str(v);
      else if (k == "Args") b.Args = Strs(v);
      else if (k == "WorkingDir") b.WorkingDir = Str(v);
      else if (k == "Envs") b.Envs = Strs(v);
      else if (k == "KeepAlive") b.KeepAlive = Bool(v);
      else if (k == "Chroot") b.Chroot = Str(v);
      else if (k == "Credential" && v.type == msgpack::type::MAP) {
        ProcCredential c;
        ForEachField(v, [&](const std::string& k2, const msgpack::object& v2) {
          if (k2 == "Uid") c.Uid = static_cast<uint32_t>(Int(v2));
          else if (k2 == "Gid") c.Gid = static_cast<uint32_t>(Int(v2));
          else if (k2 == "NoSetGroups") c.NoSetGroups = Bool(v2);
          else if (k2 == "Groups" && v2.type == msgpack::type::ARRAY)
            for (uint32_t i = 0; i < v2.via.array.size; i++)
              c.Groups.push_back(static_cast<uint32_t>(Int(v2.via.array.ptr[i])));
        });
        b.Credential = c;
      }
    });
    return b;
  });
}

Result<ProcResponse> UnpackProcResponse(const Packed& p) {
  return Unpack<ProcResponse>(p, [](const msgpack::object& o) {
    ProcResponse r;
    ForEachField(o, [&](const std::string& k, const msgpack::object& v) {
      if (k != "Procs" || v.type != msgpack::type::ARRAY) return;
      for (uint32_t i = 0; i < v.via.array.size; i++) {
        ProcDataResponse d;
        ForEachField(v.via.array.ptr[i], [&](const std::string& k2, const msgpack::object& v2) {
          if (k2 == "Name") d.Name = Str(v2);
          else if (k2 == "Pid") d.Pid = Int(v2);
          else if (k2 == "Status") d.Status = UnpackStatus(v2);
        });
        r.Procs.push_back(std::move(d));
      }
    });
    return r;
  });
}

Result<std::map<std::string, std::string>> UnpackStringMap(const Packed& p) {
  return Unpack<std::map<std::string, std::string>>(p, [](const msgpack::object& o) {
    std::map<std::string, std::string> m;
    ForEachField(o, [&](const std::string& k, const msgpack::object& v) { m[k] = Str(v); });
    return m;
  });
}

// ---- server ----

struct RpcServer::Conn {
  std::unique_ptr<tavlo::FdStream> stream;
  std::mutex write_mu;
  TaskGroup calls;  // a finished call's thread is joined when a later one starts
};

RpcServer::RpcServer(Handler h) : handler_(std::move(h)) {}

RpcServer::~RpcServer() { Close(); }

Result<> RpcServer::Listen(const std::string& path) {
  auto server = UnixServer::Listen(path);
  ZTRY(server);
  server_ = std::move(*server);
  server_->on_refused = [](uid_t uid) { ZLOG_WARN(kLog, "refused connection from uid {}", uid); };
  server_->Serve([this](int fd) {
    auto c = std::make_shared<Conn>();
    c->stream = std::make_unique<tavlo::FdStream>(fd);
    {
      std::lock_guard lk(mu_);
      conns_.insert(c);
      if (closing_) ::shutdown(fd, SHUT_RD);  // accepted while Close ran
    }
    ServeConn(c);
  });
  return {};
}

void RpcServer::ServeConn(std::shared_ptr<Conn> c) {
  for (;;) {
    auto frame = ReadFrame(*c->stream);
    if (!frame || !*frame) break;
    uint64_t seq = 0;
    std::string method;
    Packed arg;
    try {
      msgpack::object_handle oh = msgpack::unpack((*frame)->data(), (*frame)->size());
      ForEachField(oh.get(), [&](const std::string& k, const msgpack::object& v) {
        if (k == "Seq") seq = static_cast<uint64_t>(Int(v));
        else if (k == "Method") method = Str(v);
        else if (k == "Arg") {
          msgpack::sbuffer b;
          msgpack::pack(b, v);
          arg = Take(b);
        }
      });
    } catch (const std::exception& e) {
      ZLOG_WARN(kLog, "bad call: {}", e.what());
      break;
    }
    c->calls.Go([this, c, seq, method, arg] {
      Result<Packed> rep = handler_ ? handler_(method, arg) : Err("no handler");
      msgpack::sbuffer b;
      Packer pk(b);
      pk.pack_map(3);
      Key(pk, "Seq");
      pk.pack_uint64(seq);
      Key(pk, "Error");
      pk.pack(rep ? std::string() : rep.error().msg);
      Key(pk, "Reply");
      std::string out = Take(b);
      if (rep) {
        out += *rep;
      } else {
        out += '\xc0';  // nil
      }
      std::lock_guard wl(c->write_mu);
      (void)WriteFrame(*c->stream, out);
    });
  }
  c->calls.JoinAll();
  {
    // Out of the set before the descriptor closes: Close never shuts down a reused number.
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  (void)c->stream->Close();  // connection over
}

void RpcServer::Close() {
  if (!server_) return;
  server_->Close();
  ::unlink(server_->path().c_str());
  {
    // Ends the connections' reads; their calls still answer.
    std::lock_guard lk(mu_);
    closing_ = true;
    for (const auto& c : conns_) ::shutdown(c->stream->fd(), SHUT_RD);
  }
  server_.reset();  // waits for every connection
}

RpcServer::Handler MasterHandler(Master& m) {
  return [&m](const std::string& method, const Packed& arg) -> Result<Packed> {
    auto name = [&] { return UnpackString(arg).value_or(""); };
    auto done = [](Result<> r) -> Result<Packed> {
      ZTRY(r);
      return PackBool(true);
    };
    if (method == kOpSave) return done(m.SaveProcs());
    if (method == kOpEnableBin) {
      auto b = UnpackBin(arg);
      ZTRY(b);
      // The name becomes a folder under the pm folder.
      if (!ValidPathComponent(b->Name)) return Errf("invalid service name {:?}", b->Name);
      return done(m.EnableBin(*b));
    }
    if (method == kOpStart) return done(m.StartProcess(name()));
    if (method == kOpStop) return done(m.StopProcess(name()));
    if (method == kOpRestart) return done(m.RestartProcess(name()));
    if (method == kOpDelete) {
      auto r = m.DeleteProcess(name());
      ZTRY(r);
      return done(m.SaveProcs());
    }
    if (method == kOpMonitStatus) {
      ProcResponse pr;
      for (auto& row : m.MonitStatus()) pr.Procs.push_back({row.Name, row.Pid, row.Status});
      return PackProcResponse(pr);
    }
    if (method == kOpGetProcByName) return PackStringMap(m.ProcInfo(name()));
    return Errf("rpc: can't find method {}", method);
  };
}

// ---- client ----

RpcClient::~RpcClient() = default;

RpcClient::RpcClient(RpcClient&& o) noexcept
    : stream_(std::move(o.stream_)), seq_(o.seq_), pending_(std::move(o.pending_)) {}

Result<RpcClient> RpcClient::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errf("dial unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto sock = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  ZTRY(sock);
  const int fd = sock->get();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) return tl::unexpected(SysError("dial unix", path, e));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Errf("dial unix {}: i/o timeout", path);
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return tl::unexpected(SysError("dial unix", path, soerr));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RpcClient(sock->release());
}

Result<uint64_t> RpcClient::Send(const std::string& method, const Packed& arg) {
  uint64_t seq = ++seq_;
  msgpack::sbuffer b;
  Packer pk(b);
  pk.pack_map(3);
  Key(pk, "Seq");
  pk.pack_uint64(seq);
  Key(pk, "Method");
  pk.pack(method);
  Key(pk, "Arg");
  std::string out = Take(b) + arg;
  ZTRY(WriteFrame(*stream_, out));
  return seq;
}

Result<Packed> RpcClient::Wait(uint64_t seq) {
  for (;;) {
    if (auto it = pending_.find(seq); it != pending_.end()) {
      auto [err, rep] = std::move(it->second);
      pending_.erase(it);
      if (!err.empty()) return Err(err);
      return rep;
    }
    auto frame = ReadFrame(*stream_);
    ZTRY(frame);
    if (!*frame) return Err("connection is shut down");
    uint64_t got = 0;
    std::string err;
    Packed rep;
    try {
      msgpack::object_handle oh = msgpack::unpack((*frame)->data(), (*frame)->size());
      ForEachField(oh.get(), [&](const std::string& k, const msgpack::object& v) {
        if (k == "Seq") got = static_cast<uint64_t>(Int(v));
        else if (k == "Error") err = Str(v);
        else if (k == "Reply") {
          msgpack::sbuffer b;
          msgpack::pack(b, v);
          rep = Take(b);
        }
      });
    } catch (const std::exception& e) {
      return Errf("msgpack: {}", e.what());
    }
    pending_[got] = {std::move(err), std::move(rep)};
  }
}

Result<Packed> RpcClient::Call(const std::string& method, const Packed& arg) {
  auto seq = Send(method, arg);
  ZTRY(seq);
  return Wait(*seq);
}

}  // namespace zorvane::pm
