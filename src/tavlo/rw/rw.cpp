/*
 * Turns integers and byte strings into length-prefixed frames and back. Writing builds the whole
 * frame in memory with AppendFrame and then passes it to a SegmentWriter, so a payload over the
 * limit fails before the stream is touched. Reading takes the 4-byte length first, checks it, and
 * only then allocates and fills the payload. Both directions consult the shared MAX_BYTES_LENGHT.
 */
#include "tavlo/rw/rw.h"

#include <algorithm>
#include <cstring>

namespace zorvane::tavlo::rw {

std::atomic<uint32_t> MAX_BYTES_LENGHT{kDefaultMaxBytesLength};

Error ErrTooLargeBytes() { return Error{kTooLargeBytesText, EMSGSIZE, ErrKind::kTooLarge}; }
bool IsTooLargeBytes(const Error& e) { return e.Is(ErrKind::kTooLarge); }

Result<size_t> SegmentWriter::Write(const char* data, size_t n) const {
  written = 0;
  if (SegSize == 0) return Err("segment size is zero");
  // With kSegmentSize the cap is 16384 * 1000 = 16384000 bytes; a frame's 4-byte length counts
  // towards it.
  if (n > SegSize * kMaxSegmentsPerWrite) return Err(kShortWriteText);
  while (written < n) {
    // The last piece may be shorter: 40000 bytes go out as 16384, 16384 and 7232.
    size_t k = std::min(SegSize, n - written);
    auto r = W->Write(data + written, k);
    ZTRY(r);
    written += k;
  }
  return written;
}

std::string Uint32ToBytes(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  return std::string(b, 4);
}

Result<> WriteUint32(Writer& w, uint32_t v) {
  std::string b = Uint32ToBytes(v);
  auto r = w.Write(b.data(), b.size());
  ZTRY(r);
  return {};
}

Result<uint32_t> ReadUint32Alt(Reader& r) {
  // Unsigned bytes are not sign-extended by the shifts; 00 01 00 00 reads as 65536.
  unsigned char b[4];
  ZTRY(ReadFull(r, reinterpret_cast<char*>(b), 4));
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

Result<> ReadUint32(Reader& r, uint32_t& v) {
  auto x = ReadUint32Alt(r);
  ZTRY(x);
  v = *x;
  return {};
}

Result<> AppendFrame(std::string& out, std::optional<std::string_view> b) {
  if (b && b->size() > MAX_BYTES_LENGHT.load(std::memory_order_relaxed)) {
    return tl::unexpected(ErrTooLargeBytes());
  }
  if (!b) {
    out += Uint32ToBytes(kNoValueLength);
    return {};
  }
  out.reserve(out.size() + 4 + b->size());
  out += Uint32ToBytes(static_cast<uint32_t>(b->size()));
  out.append(b->data(), b->size());
  return {};
}

Result<> WriteBytes(Writer& w, std::optional<std::string_view> b) {
  std::string frame;
  ZTRY(AppendFrame(frame, b));
  SegmentWriter sw{&w, kSegmentSize};
  ZTRY(sw.Write(frame.data(), frame.size()));
  return {};
}

Result<> WriteString(Writer& w, std::string_view s) {
  return WriteBytes(w, std::optional<std::string_view>(s));
}

Result<std::optional<Bytes>> ReadBytesAlt(Reader& r) {
  return ReadBytesAlt(r, MAX_BYTES_LENGHT.load(std::memory_order_relaxed));
}

Result<std::optional<Bytes>> ReadBytesAlt(Reader& r, uint32_t limit) {
  auto len = ReadUint32Alt(r);
  ZTRY(len);
  // Tested before the limit, because 0xFFFFFFFF taken as a length would be refused as too large
  // under either preset.
  if (*len == kNoValueLength) return std::optional<Bytes>();
  if (*len == 0) return std::optional<Bytes>(Bytes());
  // The smaller of the two wins, so a caller can lower the shared limit but not raise it.
  if (*len > std::min(limit, MAX_BYTES_LENGHT.load(std::memory_order_relaxed))) {
    return tl::unexpected(ErrTooLargeBytes());
  }
  Bytes b(*len);
  ZTRY(ReadFull(r, b.data(), b.size()));
  return std::optional<Bytes>(std::move(b));
}

Result<std::string> ReadStringAlt(Reader& r) {
  auto b = ReadBytesAlt(r);
  ZTRY(b);
  if (!*b) return std::string();
  return std::string((*b)->data(), (*b)->size());
}

}  // namespace zorvane::tavlo::rw
