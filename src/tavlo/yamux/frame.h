#pragma once
// The yamux wire format: error texts, constants, and the 12-byte frame header with its
// encoder, decoder and a buffered reader of frames from the connection.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "tavlo/rw/stream.h"

namespace zorvane::tavlo::yamux {

// Error texts of the protocol library, which peers and logs know.
inline constexpr const char* kErrSessionShutdown = "session shutdown";
inline constexpr const char* kErrStreamClosed = "stream closed";
inline constexpr const char* kErrConnectionReset = "connection reset";
inline constexpr const char* kErrTimeout = "i/o deadline reached";
inline constexpr const char* kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr const char* kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr const char* kErrConnectionWriteTimeout = "connection write timeout";
inline constexpr const char* kErrStreamsExhausted = "streams exhausted";
inline constexpr const char* kErrRecvWindowExceeded = "recv window exceeded";
inline constexpr const char* kErrInvalidVersion = "invalid protocol version";
inline constexpr const char* kErrInvalidMsgType = "invalid msg type";
inline constexpr const char* kErrDuplicateStream = "duplicate stream initiated";

// Wire constants.
inline constexpr uint8_t kProtoVersion = 0;
enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2;
inline constexpr uint32_t kInitialStreamWindow = 262144;
inline constexpr size_t kHeaderSize = 12;

namespace detail {

inline Error TimeoutErr() { return Error{kErrTimeout, ETIMEDOUT}; }
inline Error ShutdownErr() { return Error{kErrSessionShutdown, 0}; }

using Header = std::array<char, kHeaderSize>;

// A frame header as read. len is the payload length of a data frame, the window delta of a
// window update, the opaque value of a ping or the code of a go-away.
struct FrameHeader {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t id = 0, len = 0;
};

inline Header Encode(FrameType t, uint16_t flags, uint32_t id, uint32_t len) {
  Header h;
  h[0] = static_cast<char>(kProtoVersion);
  h[1] = static_cast<char>(t);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags);
  h[4] = static_cast<char>(id >> 24);
  h[5] = static_cast<char>(id >> 16);
  h[6] = static_cast<char>(id >> 8);
  h[7] = static_cast<char>(id);
  h[8] = static_cast<char>(len >> 24);
  h[9] = static_cast<char>(len >> 16);
  h[10] = static_cast<char>(len >> 8);
  h[11] = static_cast<char>(len);
  return h;
}

inline uint32_t Be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

inline FrameHeader Decode(const char* h) {
  FrameHeader f;
  f.version = static_cast<uint8_t>(h[0]);
  f.type = static_cast<FrameType>(h[1]);
  f.flags = static_cast<uint16_t>((static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]));
  f.id = Be32(h + 4);
  f.len = Be32(h + 8);
  return f;
}

// Buffered reads from the connection; large payloads bypass the buffer.
class ConnReader {
 public:
  explicit ConnReader(tavlo::rw::Stream& c) : c_(c), buf_(new char[kCap]) {}
  Result<> ReadFull(char* dst, size_t n) {
    size_t k = std::min(n, w_ - r_);
    std::memcpy(dst, buf_.get() + r_, k);
    r_ += k;
    dst += k;
    n -= k;
    while (n > 0) {
      if (n >= kCap) {
        auto x = c_.Read(dst, n);
        ZTRY(x);
        dst += *x;
        n -= *x;
        continue;
      }
      r_ = w_ = 0;
      auto x = c_.Read(buf_.get(), kCap);
      ZTRY(x);
      w_ = *x;
      k = std::min(n, w_);
      std::memcpy(dst, buf_.get(), k);
      r_ = k;
      dst += k;
      n -= k;
    }
    return {};
  }
  Result<> Discard(size_t n) {
    char tmp[4096];
    while (n > 0) {
      size_t k = std::min(n, sizeof(tmp));
      ZTRY(ReadFull(tmp, k));
      n -= k;
    }
    return {};
  }

 private:
  static constexpr size_t kCap = 65536;
  tavlo::rw::Stream& c_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace detail
}  // namespace zorvane::tavlo::yamux
