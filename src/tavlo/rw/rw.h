#pragma once
// Values on byte streams: 32-bit big-endian integers and length-prefixed frames. A frame is
// a 4-byte big-endian length L and L bytes; L = 0xFFFFFFFF means "no value".
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tavlo/rw/stream.h"

namespace zorvane::tavlo::rw {

// Frame payload bytes. A read frame owns exactly its announced length.
using Bytes = std::vector<char>;

// Longest frame payload accepted on either side. Set once at start-up (before any stream
// exists) and only read afterwards.
extern std::atomic<uint32_t> MAX_BYTES_LENGHT;
inline constexpr uint32_t kDefaultMaxBytesLength = 1048576;
inline constexpr uint32_t kRaisedMaxBytesLength = 16777216;
// Early set-up of the executable: frames up to 16 MiB.
inline void RaiseMaxBytesLength() { MAX_BYTES_LENGHT.store(kRaisedMaxBytesLength); }

inline constexpr uint32_t kNoValueLength = 0xFFFFFFFFu;
inline constexpr size_t kSegmentSize = 16384;
inline constexpr size_t kMaxSegmentsPerWrite = 1000;

inline constexpr const char* kTooLargeBytesText = "too large bytes";
Error ErrTooLargeBytes();
bool IsTooLargeBytes(const Error& e);

// Hands data to W in pieces of at most SegSize bytes, one underlying write per piece.
// A single call never makes more than kMaxSegmentsPerWrite writes: data that would need
// more is refused with "short write" before anything is written, so that a frame never
// reaches the stream cut short.
struct SegmentWriter {
  Writer* W = nullptr;
  size_t SegSize = kSegmentSize;
  // Returns the bytes written; on failure the error of the first failing write.
  Result<size_t> Write(const char* data, size_t n) const;
  // Bytes written before the failure of the last Write (mirrors the count Go returns
  // next to the error).
  mutable size_t written = 0;
};

std::string Uint32ToBytes(uint32_t v);
Result<> WriteUint32(Writer& w, uint32_t v);
Result<> ReadUint32(Reader& r, uint32_t& v);
Result<uint32_t> ReadUint32Alt(Reader& r);

// Writes the frame of b; std::nullopt is "no value". Oversized payloads fail with
// "too large bytes" and write nothing.
Result<> WriteBytes(Writer& w, std::optional<std::string_view> b);
inline Result<> WriteBytes(Writer& w, const Bytes& b) {
  return WriteBytes(w, std::optional<std::string_view>(std::string_view(b.data(), b.size())));
}
Result<> WriteString(Writer& w, std::string_view s);
// Appends the whole frame of b to out (for assembling a message before a single write).
Result<> AppendFrame(std::string& out, std::optional<std::string_view> b);

// Reads one frame: the bytes, std::nullopt for "no value", or the reader's error. The length
// is checked against MAX_BYTES_LENGHT before the payload buffer is allocated.
Result<std::optional<Bytes>> ReadBytesAlt(Reader& r);
// The same with a lower limit of its own (a peer not yet trusted): a longer frame fails with
// "too large bytes" before anything is allocated.
Result<std::optional<Bytes>> ReadBytesAlt(Reader& r, uint32_t limit);
// "No value" reads as the empty string.
Result<std::string> ReadStringAlt(Reader& r);

}  // namespace zorvane::tavlo::rw
