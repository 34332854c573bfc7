#pragma once
// The bodies of the call templates of rpc/call.h. Only the .cpp files that make calls include
// this: the encoding of requests and replies stays out of every other translation unit.
#include <string>
#include <string_view>

#include "rpc/call.h"
#include "tavlo/rw/object.h"

namespace zorvane::rpc {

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

template <class Res>
Result<Res> ReadReply(tavlo::rw::Stream& s) {
  Res res{};
  ZTRY(tavlo::rw::ReadMsgpackObject(s, res));
  if (const std::string* e = ReplyError(res); e && !e->empty()) return Errf(kRemoteErrorFmt, *e);
  return res;
}

template <class Res, class... Req>
Result<Res> Call(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req) {
  auto conn = Begin(dialer, method, req...);
  ZTRY(conn);
  auto res = ReadReply<Res>(**conn);
  (void)(*conn)->Close();
  return res;
}

template <class Res, class... Req>
Result<> CallNoResult(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req) {
  auto r = Call<Res>(dialer, method, req...);
  ZTRY(r);
  return {};
}

}  // namespace zorvane::rpc
