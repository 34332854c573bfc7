/*
 * Converts times to and from the msgpack timestamp extension and reads decoded objects with type
 * checks. Parse turns bytes into an object whose handle owns the memory, and the unpack functions
 * then check an object's type before touching its value. Failures come back as error results, with
 * the library's exceptions caught in Parse.
 */
#include "common/msgpack_codec.h"

#include <fmt/format.h>


namespace zorvane::mp {

namespace {

// Writes the low n bytes, highest first: 0x0102 with n = 4 gives 00 00 01 02.
void PutBE(char* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetBE(const char* p, int n) {
  uint64_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already read.
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

const char* TypeName(msgpack::type::object_type t) {
  switch (t) {
    case msgpack::type::NIL: return "nil";
    case msgpack::type::BOOLEAN: return "bool";
    case msgpack::type::POSITIVE_INTEGER: return "uint";
    case msgpack::type::NEGATIVE_INTEGER: return "int";
    case msgpack::type::FLOAT32: return "float32";
    case msgpack::type::FLOAT64: return "float64";
    case msgpack::type::STR: return "str";
    case msgpack::type::BIN: return "bin";
    case msgpack::type::ARRAY: return "array";
    case msgpack::type::MAP: return "map";
    case msgpack::type::EXT: return "ext";
  }
  return "unknown";
}

}  // namespace

// The smallest of the 4-, 8- and 12-byte forms that holds the instant.
void PackTime(Packer& pk, const Time& t) {
  const uint64_t secs = static_cast<uint64_t>(t.sec);
  char b[12];
  // Seconds before 1970 have their top bits set after the unsigned cast and so take the 12-byte
  // form.
  if ((secs >> 34) == 0) {
    const uint64_t data = (static_cast<uint64_t>(t.nsec) << 34) | secs;
    // Second 1 with 0 ns gives 1 and fits in 4 bytes; with 1 ns it gives 0x400000001 and needs 8.
    if ((data & 0xffffffff00000000ull) == 0) {
      PutBE(b, data, 4);
      pk.pack_ext(4, -1);
      pk.pack_ext_body(b, 4);
      return;
    }
    PutBE(b, data, 8);
    pk.pack_ext(8, -1);
    pk.pack_ext_body(b, 8);
    return;
  }
  PutBE(b, static_cast<uint32_t>(t.nsec), 4);
  PutBE(b + 4, secs, 8);
  pk.pack_ext(12, -1);
  pk.pack_ext_body(b, 12);
}

Error DecodeError(std::string_view what, const msgpack::object& o) {
  return Error{fmt::format("msgpack: {} (got {})", what, TypeName(o.type))};
}

// The view points into the object's memory and must not outlive it.
Result<std::string_view> UnpackStr(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return std::string_view(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string_view(o.via.bin.ptr, o.via.bin.size);
  return tl::unexpected(DecodeError("expected a string", o));
}

Result<Time> UnpackTime(const msgpack::object& o) {
  if (o.type != msgpack::type::EXT || o.via.ext.type() != -1)
    return tl::unexpected(DecodeError("expected a timestamp", o));
  const char* p = o.via.ext.data();
  int64_t sec = 0;
  int64_t nsec = 0;
  switch (o.via.ext.size) {
    case 4:
      sec = static_cast<int64_t>(GetBE(p, 4));
      break;
    case 8: {
      const uint64_t data = GetBE(p, 8);
      nsec = static_cast<int64_t>(data >> 34);
      // The mask keeps the low 34 bits, the seconds; the 30 above them are nanoseconds.
      sec = static_cast<int64_t>(data & 0x3ffffffffull);
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(GetBE(p, 4));
      sec = static_cast<int64_t>(GetBE(p + 4, 8));
      break;
    default:
      return Errf("msgpack: invalid timestamp length {}", o.via.ext.size);
  }
  // Thirty bits can hold up to 1073741823 and the 12-byte form's 32 bits even more, so the range
  // needs checking.
  if (nsec > 999999999) return Errf("msgpack: invalid timestamp nanoseconds {}", nsec);
  // Peers decode times into the local zone; so do we.
  return Time::FromUnix(sec, nsec, LocalOffset(sec));
}

std::string PackedBytes(const msgpack::object& o) {
  msgpack::sbuffer b;
  msgpack::pack(b, o);
  return std::string(b.data(), b.size());
}

Result<msgpack::object_handle> Parse(std::string_view data) {
  // Empty input gets its own error, distinct from data that breaks off inside an object.
  if (data.empty()) return tl::unexpected(EOFError());
  // Every element takes at least one byte: a container that claims more entries than there
  // are bytes is refused before anything is allocated for it.
  const size_t n = data.size();
  // A five-byte input whose array header claims a million entries exceeds the limit of 5. The last
  // argument caps nesting depth.
  msgpack::unpack_limit limit(n, n, n, n, n, 10000);
  try {
    size_t off = 0;
    return msgpack::unpack(data.data(), n, off, nullptr, nullptr, limit);
  } catch (const msgpack::insufficient_bytes&) {
    return Err(kUnexpectedEOFText);
  } catch (const std::exception& e) {
    return Err(std::string("msgpack: ") + e.what());
  }
}

}  // namespace zorvane::mp
