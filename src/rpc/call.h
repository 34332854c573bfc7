#pragma once
// Calling a service of the management server: every call opens its own stream (which starts
// with the service's indicator), writes the method name and the request in one write, reads
// the reply frame(s) and closes the stream.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/fields.h"
#include "tavlo/mux/mux.h"
#include "tavlo/rw/object.h"

namespace zorvane::rpc {

// The common reply: a non-empty Error means the call failed on the server.
struct ServerRes {
  std::string Error;
  static constexpr auto Fields() { return std::make_tuple(Field("Error", "error", &ServerRes::Error)); }
};

inline constexpr const char* kRemoteErrorFmt = "remote error: {}";

// How long a call to the server may go without progress: sending the request, waiting for
// the reply, and between the pieces of a reply. A dead session already fails every call
// through the keep-alive; this bounds a server that is alive but never answers. Data that
// keeps arriving renews it, so that a large configuration on a slow link still gets through.
inline constexpr std::chrono::seconds kCallTimeout{60};

// A dialer whose streams fail with an i/o timeout when a read or a write makes no progress
// within idle.
std::shared_ptr<tavlo::mux::Dialer> WithCallTimeout(std::shared_ptr<tavlo::mux::Dialer> dialer,
                                                    std::chrono::milliseconds idle = kCallTimeout);

// The server-reported error of a reply: its own Error field or the one of its ServerRes.
template <class R>
const std::string* ReplyError(const R& r) {
  if constexpr (requires { r.Res.Error; }) {
    return &r.Res.Error;
  } else if constexpr (requires { r.Error; }) {
    return &r.Error;
  } else {
    return nullptr;
  }
}

// Opens a stream and writes the method frame and, when given, the request frame, as one
// write. On failure nothing is left open.
template <class... Req>
Result<tavlo::mux::Conn> Begin(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req) {
  static_assert(sizeof...(Req) <= 1);
  std::string msg;
  ZTRY(tavlo::rw::AppendFrame(msg, method));
  Result<> enc;
  ((enc = tavlo::rw::AppendObject(msg, req)), ...);
  ZTRY(enc);
  auto conn = dialer.Dial();
  ZTRY(conn);
  if (auto w = (*conn)->Write(msg.data(), msg.size()); !w) {
    (void)(*conn)->Close();
    return tl::unexpected(w.error());
  }
  return *conn;
}

// Reads one reply frame; a non-empty server error becomes "remote error: %s".
template <class Res>
Result<Res> ReadReply(tavlo::rw::Stream& s) {
  Res res{};
  ZTRY(tavlo::rw::ReadMsgpackObject(s, res));
  if (const std::string* e = ReplyError(res); e && !e->empty()) return Errf(kRemoteErrorFmt, *e);
  return res;
}

// One request/reply call.
template <class Res, class... Req>
Result<Res> Call(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req) {
  auto conn = Begin(dialer, method, req...);
  ZTRY(conn);
  auto res = ReadReply<Res>(**conn);
  (void)(*conn)->Close();
  return res;
}

// A call whose reply carries nothing the caller needs beyond the server's error.
template <class Res = ServerRes, class... Req>
Result<> CallNoResult(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req) {
  auto r = Call<Res>(dialer, method, req...);
  ZTRY(r);
  return {};
}

}  // namespace zorvane::rpc
