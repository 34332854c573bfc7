#pragma once
// Object frames: one MessagePack document (a record, map or value) carried in a byte frame.
#include <string>

#include "common/error.h"
#include "common/msgpack_codec.h"
#include "tavlo/rw/rw.h"
#include "tavlo/rw/stream.h"

namespace zorvane::tavlo::rw {

// Encodes first, then writes the frame: an encoding error writes nothing.
template <class T>
Result<> WriteMsgpackObject(Writer& w, const T& o) {
  auto data = EncodeMsgpack(o);
  ZTRY(data);
  return WriteBytes(w, std::optional<std::string_view>(*data));
}

template <class T>
Result<> WriteObject(Writer& w, const T& o) {
  return WriteMsgpackObject(w, o);
}

// Appends the object frame of o to out (assembling a message for a single write).
template <class T>
Result<> AppendObject(std::string& out, const T& o) {
  auto data = EncodeMsgpack(o);
  ZTRY(data);
  return AppendFrame(out, std::optional<std::string_view>(*data));
}

// Reads one frame (at most limit bytes) and decodes it into o. A frame holding "no value"
// or no bytes fails.
template <class T>
Result<> ReadMsgpackObject(Reader& r, T& o, uint32_t limit = MAX_BYTES_LENGHT.load(std::memory_order_relaxed)) {
  auto frame = ReadBytesAlt(r, limit);
  ZTRY(frame);
  if (!*frame) return tl::unexpected(EOFError());
  return DecodeMsgpack(std::string_view((*frame)->data(), (*frame)->size()), o);
}

}  // namespace zorvane::tavlo::rw
