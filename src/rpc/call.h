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
#include "tavlo/rw/stream.h"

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

// The calls. Their bodies encode and decode MessagePack, so they are in rpc/call_codec.h,
// which only the services' own .cpp files include.

// Opens a stream and writes the method frame and, when given, the request frame, as one
// write. On failure nothing is left open.
template <class... Req>
Result<tavlo::mux::Conn> Begin(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req);

// Reads one reply frame; a non-empty server error becomes "remote error: %s".
template <class Res>
Result<Res> ReadReply(tavlo::rw::Stream& s);

// One request/reply call.
template <class Res, class... Req>
Result<Res> Call(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req);

// A call whose reply carries nothing the caller needs beyond the server's error.
template <class Res = ServerRes, class... Req>
Result<> CallNoResult(tavlo::mux::Dialer& dialer, std::string_view method, const Req&... req);

}  // namespace zorvane::rpc
