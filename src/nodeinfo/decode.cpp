// Single-pass decoding of the document straight into the records. Every built-in function call
// reads the whole document, and building a generic JSON tree first cost most of such a call.
//
// This decoder only has to agree with the tree decoder on the documents it takes. It gives up
// (returns false) on anything it does not handle the same way for certain: syntax errors,
// values of the wrong type, a known member given twice (the tree keeps the last one only),
// fractions and exponents in a typed field, integers out of range, a byte-order mark, a NUL
// byte, very deep nesting. The caller then runs the tree decoder, which yields the same
// records or the error text.
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/utf8.h"
#include "nodeinfo/model.h"

namespace zorvane::nodeinfo {

namespace {

constexpr int kMaxDepth = 256;

// Bytes that stand for themselves inside a string: not the quote, the backslash, a control
// character or part of a multi-byte sequence.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

inline bool Plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// Keep = false: the storage and network lists are checked as thoroughly but not kept.
class FastDecoder {
 public:
  FastDecoder(const char* b, const char* e) : p_(b), end_(e) {}

  template <bool Keep>
  bool Doc(NodeInfo& n) {
    Ws();
    if (TakeNull()) return AtEnd();
    if (!Obj([&](std::string_view k, unsigned& seen) {
          if (k == "metadata") return Once(seen, 1) && Sub<true>(n.metadata, [&](Metadata& m) { return Rec<true>(m, 2); });
          if (k == "status") return Once(seen, 2) && Sub<true>(n.status, [&](Status& s) { return StatusRec<Keep>(s); });
          if (k == "overrides")
            return Once(seen, 4) && Sub<Keep>(n.overrides, [&](Overrides& o) { return OverridesRec<Keep>(o); });
          if (k == "tables") return Once(seen, 8) && Tables<Keep>(n);
          return Skip(1);
        }))
      return false;
    return AtEnd();
  }

 private:
  const char* p_;
  const char* end_;
  std::string key_;  // a key with escapes, decoded; also the scratch of values not kept
  PathInfo drop_path_;
  LineInfo drop_line_;

  bool AtEnd() {
    Ws();
    return p_ == end_;
  }

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Take(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool TakeWord(const char* w, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool TakeNull() {
    Ws();
    return TakeWord("null", 4);
  }

  static bool Once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // Calls member(key, seen) with p_ before each value; member consumes the value.
  template <class F>
  bool Obj(F&& member) {
    if (!Take('{')) return false;
    unsigned seen = 0;
    if (Take('}')) return true;
    for (;;) {
      Ws();
      std::string_view k;
      if (!Key(k) || !Take(':')) return false;
      if (!member(k, seen)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }

  template <class F>
  bool Arr(F&& elem) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    for (;;) {
      if (!elem()) return false;
      if (Take(',')) continue;
      return Take(']');
    }
  }

  // A key without escapes is a view into the text; otherwise it is decoded into key_.
  bool Key(std::string_view& k) {
    if (p_ >= end_ || *p_ != '"') return false;
    const char* s = p_ + 1;
    const char* q = s;
    while (q < end_ && Plain(*q)) ++q;
    if (q < end_ && *q == '"') {
      k = std::string_view(s, static_cast<size_t>(q - s));
      p_ = q + 1;
      return true;
    }
    key_.clear();
    if (!String(key_)) return false;
    k = key_;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(unsigned& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; i++) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // p_ at the opening quote; appends the decoded text to out.
  bool String(std::string& out) {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    for (;;) {
      const char* s = p_;
      while (p_ < end_ && Plain(*p_)) ++p_;
      out.append(s, static_cast<size_t>(p_ - s));
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8SeqLen(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // backslash
      if (++p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          PutUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Number grammar; is_int tells whether it has neither fraction nor exponent.
  bool Number(bool& is_int) {
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    is_int = true;
    if (p_ < end_ && *p_ == '.') {
      is_int = false;
      ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_int = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    // Anything that is not a plain 64-bit integer is read as a double, and one that does not
    // fit is an error: leave such rare numbers to the tree decoder.
    return is_int && p_ - s - (*s == '-' ? 1 : 0) <= 18;
  }

  // Any value, only checked.
  bool Skip(int depth) {
    if (depth > kMaxDepth) return false;
    Ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return Obj([&](std::string_view, unsigned&) { return Skip(depth + 1); });
      case '[': return Arr([&] { return Skip(depth + 1); });
      case '"': {
        key_.clear();
        return String(key_);
      }
      case 't': return TakeWord("true", 4);
      case 'f': return TakeWord("false", 5);
      case 'n': return TakeWord("null", 4);
      default: {
        bool is_int;
        return Number(is_int);
      }
    }
  }

  template <bool Keep = true>
  bool Str(Opt<std::string>& out) {
    if (TakeNull()) return true;
    if constexpr (!Keep) {
      key_.clear();
      return String(key_);
    }
    std::string s;
    if (!String(s)) return false;
    out = std::move(s);
    return true;
  }

  template <bool Keep = true, class T>
  bool Int(Opt<T>& out) {
    if (TakeNull()) return true;
    const char* s = p_;
    bool is_int = false;
    if (!Number(is_int) || !is_int) return false;
    bool neg = *s == '-';
    uint64_t x = 0;
    for (const char* q = s + (neg ? 1 : 0); q < p_; ++q) x = x * 10 + static_cast<uint64_t>(*q - '0');  // 18 digits at most
    if (neg) {
      if (std::is_unsigned_v<T> && x != 0) return false;
      if constexpr (Keep) out = static_cast<T>(-static_cast<int64_t>(x));
    } else {
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      if constexpr (Keep) out = static_cast<T>(x);
    }
    return true;
  }

  // null leaves the record absent.
  template <bool Keep, class R, class F>
  bool Sub(Opt<R>& out, F&& body) {
    if (TakeNull()) return true;
    R r;
    if (!body(r)) return false;
    if constexpr (Keep) out = std::move(r);
    return true;
  }

  template <bool Keep>
  bool Ports(Opt<std::vector<int64_t>>& out) {
    if (TakeNull()) return true;
    std::vector<int64_t> ports;
    bool ok = Arr([&] {
      Opt<int64_t> port;
      if (!Int<Keep>(port)) return false;
      if constexpr (Keep) ports.push_back(port.value_or(0));
      return true;
    });
    if (ok && Keep) out = std::move(ports);
    return ok;
  }

  template <bool Keep, class T>
  bool Value(Opt<T>& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      return Str<Keep>(out);
    } else if constexpr (std::is_integral_v<T>) {
      return Int<Keep>(out);
    } else {
      return Ports<Keep>(out);
    }
  }

  // A record's members through its field table; a member given twice is not taken, other
  // keys are skipped at depth.
  template <bool Keep, class R>
  bool Rec(R& r, int depth) {
    return Obj([&](std::string_view k, unsigned& seen) {
      int taken = -1;  // no member of that name
      unsigned bit = 1;
      ForEachField<R>([&](const auto& f) {
        if (taken < 0 && f.json == k) taken = Once(seen, bit) && Value<Keep>(f.Get(r));
        bit <<= 1;
      });
      return taken < 0 ? Skip(depth) : taken == 1;
    });
  }

  template <bool Keep>
  bool StorageRec(std::shared_ptr<StorageInfo>& out, int depth) {
    if (TakeNull()) return true;
    auto s = Keep ? std::make_shared<StorageInfo>() : nullptr;
    bool ok = Obj([&](std::string_view k, unsigned& seen) {
      if (k != "paths") return Skip(depth + 1);
      if (!Once(seen, 1)) return false;
      if (TakeNull()) return true;
      if constexpr (Keep) s->Paths.emplace();
      return Arr([&] {
        if constexpr (Keep) {
          PathInfo p;
          if (!TakeNull() && !Rec<true>(p, depth + 3)) return false;
          s->Paths->push_back(std::move(p));
          return true;
        }
        return TakeNull() || Rec<false>(drop_path_, depth + 3);
      });
    });
    if (ok && Keep) out = std::move(s);
    return ok;
  }

  template <bool Keep>
  bool NetworkRec(std::shared_ptr<NetworkInfo>& out, int depth) {
    if (TakeNull()) return true;
    auto n = Keep ? std::make_shared<NetworkInfo>() : nullptr;
    bool ok = Obj([&](std::string_view k, unsigned& seen) {
      if (k != "lines") return Skip(depth + 1);
      if (!Once(seen, 1)) return false;
      if (TakeNull()) return true;
      return Arr([&] {
        if constexpr (Keep) {
          LineInfo l;
          if (!TakeNull() && !Rec<true>(l, depth + 3)) return false;
          n->Lines.push_back(std::move(l));
          return true;
        }
        return TakeNull() || Rec<false>(drop_line_, depth + 3);
      });
    });
    if (ok && Keep) out = std::move(n);
    return ok;
  }

  template <bool Keep>
  bool StatusRec(Status& s) {
    return Obj([&](std::string_view k, unsigned& seen) {
      if (k == "systemInfo")
        return Once(seen, 1) && Sub<true>(s.systemInfo, [&](SystemInfo& r) { return Rec<true>(r, 3); });
      if (k == "cpu") return Once(seen, 2) && Sub<true>(s.cpu, [&](CpuInfo& r) { return Rec<true>(r, 3); });
      if (k == "memory") return Once(seen, 4) && Sub<true>(s.memory, [&](MemInfo& r) { return Rec<true>(r, 3); });
      if (k == "storage") return Once(seen, 8) && StorageRec<Keep>(s.storage, 2);
      if (k == "network") return Once(seen, 16) && NetworkRec<Keep>(s.network, 2);
      return Skip(2);
    });
  }

  template <bool Keep>
  bool OverridesRec(Overrides& o) {
    return Obj([&](std::string_view k, unsigned& seen) {
      if (k == "storage") return Once(seen, 1) && StorageRec<Keep>(o.storage, 2);
      if (k == "network") return Once(seen, 2) && NetworkRec<Keep>(o.network, 2);
      return Skip(2);
    });
  }

  // A table name given twice keeps its last table, as in the tree.
  template <bool Keep>
  bool Tables(NodeInfo& n) {
    if (TakeNull()) return true;
    return Obj([&](std::string_view name, unsigned&) {
      std::string tname(Keep ? name : std::string_view());
      Table t;
      if (!TakeNull()) {
        bool ok = Obj([&](std::string_view k, unsigned& seen) {
          if (k == "name") {
            if (!Once(seen, 1)) return false;
            Opt<std::string> s;
            if (!Str<Keep>(s)) return false;
            t.name = s.value_or("");
            return true;
          }
          if (k == "storage") return Once(seen, 2) && StorageRec<Keep>(t.storage, 3);
          if (k == "network") return Once(seen, 4) && NetworkRec<Keep>(t.network, 3);
          return Skip(3);
        });
        if (!ok) return false;
      }
      if constexpr (Keep) n.tables[std::move(tname)] = std::move(t);
      return true;
    });
  }
};

}  // namespace

bool DecodeNodeInfoFast(std::string_view text, NodeInfo& out, Keep keep) {
  NodeInfo n;
  FastDecoder d(text.data(), text.data() + text.size());
  if (!(keep == Keep::All ? d.Doc<true>(n) : d.Doc<false>(n))) return false;
  out = std::move(n);
  return true;
}

}  // namespace zorvane::nodeinfo
