/*
 * Merges, looks up, encodes and decodes the node-info document. Text enters through
 * DecodeNodeInfo, which tries a fast decoder and falls back to a parsed JSON tree walked by
 * Decoder, the source of the detailed type errors; ToJson and EncodeNodeInfo lead back to text.
 * Per-record field tables, visited with ForEachField, drive both merging and tree decoding.
 * Storage and network records are held by shared pointer, so one record can hang in the manual
 * table and in overrides at once, and a change through either shows in both.
 */
#include "nodeinfo/model.h"

#include <limits>
#include <type_traits>

#include "common/codec.h"

namespace zorvane::nodeinfo {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Every member is optional: a member set in src replaces dst's.
template <class R>
void MergeSet(R& dst, const R& src) {
  // A member unset in src leaves dst alone, so an update can't clear a value. A list is replaced
  // whole, not merged element by element.
  ForEachField<R>([&](const auto& f) {
    if (const auto& v = f.Get(src)) f.Get(dst) = v;
  });
}

}  // namespace

void Metadata::Update(const Metadata& u) { MergeSet(*this, u); }
void SystemInfo::Update(const SystemInfo& u) { MergeSet(*this, u); }
void CpuInfo::Update(const CpuInfo& u) { MergeSet(*this, u); }
void MemInfo::Update(const MemInfo& u) { MergeSet(*this, u); }
void PathInfo::Update(const PathInfo& u) { MergeSet(*this, u); }
void LineInfo::Update(const LineInfo& u) { MergeSet(*this, u); }

// Merges lines by name and leaves the lines that u doesn't mention. The search covers lines
// appended earlier in the same call, so two entries of u with the same new name end up as one
// line.
void NetworkInfo::Update(const NetworkInfo& u) {
  for (const auto& line : u.Lines) {
    LineInfo* found = nullptr;
    // A line without a name matches nothing, so it is appended on every update.
    if (line.Name) {
      for (auto& l : Lines) {
        if (l.Name && *l.Name == *line.Name) {
          found = &l;
          break;
        }
      }
    }
    if (found) {
      found->Update(line);
    } else {
      Lines.push_back(line);
    }
  }
}

// A missing record, an unset list and an empty list all count as empty, which is what lets the
// lookups over all tables pass on to the next table.
bool CheckEmpty(const std::shared_ptr<StorageInfo>& s) { return !s || !s->Paths || s->Paths->empty(); }
bool CheckEmpty(const std::shared_ptr<NetworkInfo>& n) { return !n || n->Lines.empty(); }

// Creates the member when absent, so even a caller that only reads makes "metadata" appear in the
// encoded document.
Metadata& NodeInfo::GetMetaInfo() {
  if (!metadata) metadata.emplace();
  return *metadata;
}

// The enclosing status has to exist before its cpu member can be created; both then show up in the
// encoded document.
CpuInfo& NodeInfo::GetCPUInfo() {
  if (!status) status.emplace();
  if (!status->cpu) status->cpu.emplace();
  return *status->cpu;
}

MemInfo& NodeInfo::GetMemInfo() {
  if (!status) status.emplace();
  if (!status->memory) status->memory.emplace();
  return *status->memory;
}

SystemInfo& NodeInfo::GetSysInfo() {
  if (!status) status.emplace();
  if (!status->systemInfo) status->systemInfo.emplace();
  return *status->systemInfo;
}

// A record created in the `manual` table while a legacy `overrides` member exists is also
// hung into `overrides`; otherwise the next load, which rebuilds `manual` from `overrides`,
// would lose it.
std::shared_ptr<StorageInfo> NodeInfo::GetStorgae(const std::string& table, bool createIfNotExist) {
  auto it = tables.find(table);
  if (it == tables.end()) {
    if (!createIfNotExist) return nullptr;
    // The new table carries its own key as its name and starts with neither record.
    it = tables.emplace(table, Table{table, nullptr, nullptr}).first;
  }
  if (!it->second.storage && createIfNotExist) {
    it->second.storage = std::make_shared<StorageInfo>();
    // Both places share the one record, so later edits through the table also reach overrides.
    // Storage that overrides already has is not replaced.
    if (table == kManualTable && overrides && !overrides->storage) overrides->storage = it->second.storage;
  }
  return it->second.storage;
}

// Works for network records as GetStorgae does for storage, with the same link into overrides for
// a new manual record.
std::shared_ptr<NetworkInfo> NodeInfo::GetNetworkInfo(const std::string& table, bool createIfNotExist) {
  auto it = tables.find(table);
  if (it == tables.end()) {
    if (!createIfNotExist) return nullptr;
    it = tables.emplace(table, Table{table, nullptr, nullptr}).first;
  }
  if (!it->second.network && createIfNotExist) {
    it->second.network = std::make_shared<NetworkInfo>();
    if (table == kManualTable && overrides && !overrides->network) overrides->network = it->second.network;
  }
  return it->second.network;
}

// The manual table wins as a whole once it has a path; the two tables are never merged. The result
// can be null, or an empty record of the auto table.
std::shared_ptr<StorageInfo> NodeInfo::GetStorgaeFromAllTables() {
  auto m = GetStorgae(kManualTable, false);
  if (!CheckEmpty(m)) return m;
  return GetStorgae(kAutoTable, false);
}

// A manual record without lines counts as absent, so the auto table's record is returned, or null
// if there is none.
std::shared_ptr<NetworkInfo> NodeInfo::GetNetworkInfoFromAllTables() {
  auto m = GetNetworkInfo(kManualTable, false);
  if (!CheckEmpty(m)) return m;
  return GetNetworkInfo(kAutoTable, false);
}

// ---- encoding ----

namespace {

// An unset list is written as null and an empty one as []. Decoder::Storage keeps the two apart,
// so the difference survives a round trip.
ojson EncodeStorage(const StorageInfo& s) {
  ojson o = ojson::object();
  if (s.Paths) {
    ojson a = ojson::array();
    for (const auto& p : *s.Paths) a.push_back(ToJson(p));
    o["paths"] = std::move(a);
  } else {
    o["paths"] = nullptr;
  }
  return o;
}

}  // namespace

ojson ToJson(const PathInfo& p) { return zorvane::ToJson(p); }

// Unlike paths, an empty list of lines is left out, so a record without lines is written as {}.
ojson ToJson(const NetworkInfo& n) {
  ojson o = ojson::object();
  if (!n.Lines.empty()) {
    ojson a = ojson::array();
    for (const auto& l : n.Lines) a.push_back(zorvane::ToJson(l));
    o["lines"] = std::move(a);
  }
  return o;
}

// The ordered JSON type writes members in the order they are inserted here, so moving a block
// changes the text. Absent parts are left out, while a present but empty status gives {}.
ojson ToJson(const NodeInfo& n) {
  ojson o = ojson::object();
  if (n.metadata) o["metadata"] = zorvane::ToJson(*n.metadata);
  if (n.status) {
    const Status& st = *n.status;
    ojson s = ojson::object();
    if (st.systemInfo) s["systemInfo"] = zorvane::ToJson(*st.systemInfo);
    if (st.cpu) s["cpu"] = zorvane::ToJson(*st.cpu);
    if (st.memory) s["memory"] = zorvane::ToJson(*st.memory);
    if (st.storage) s["storage"] = EncodeStorage(*st.storage);
    if (st.network) s["network"] = ToJson(*st.network);
    o["status"] = std::move(s);
  }
  if (n.overrides) {
    ojson r = ojson::object();
    if (n.overrides->storage) r["storage"] = EncodeStorage(*n.overrides->storage);
    if (n.overrides->network) r["network"] = ToJson(*n.overrides->network);
    o["overrides"] = std::move(r);
  }
  if (!n.tables.empty()) {
    ojson t = ojson::object();
    for (const auto& [name, tab] : n.tables) {
      ojson r = ojson::object();
      // The name may be empty, as in the manual table rebuilt from overrides; the key in tables
      // still identifies it.
      if (!tab.name.empty()) r["name"] = tab.name;
      if (tab.storage) r["storage"] = EncodeStorage(*tab.storage);
      if (tab.network) r["network"] = ToJson(*tab.network);
      t[name] = std::move(r);
    }
    o["tables"] = std::move(t);
  }
  return o;
}

std::string EncodeNodeInfo(const NodeInfo& n) {
  return DumpJsonUnescaped(ToJson(n));
}

// ---- decoding ----

namespace {

// Decoding follows the strict typing of the schema: a value of the wrong JSON type (or out
// of the field's range) is an error, null is an absent value, unknown members are ignored.
class Decoder {
 public:
  // Text of the first failure; empty as long as nothing has failed.
  std::string err;

  // Type name used in error messages; the default case covers signed, unsigned and floating-point
  // numbers.
  static const char* Kind(const json& v) {
    switch (v.type()) {
      case json::value_t::object: return "object";
      case json::value_t::array: return "array";
      case json::value_t::string: return "string";
      case json::value_t::boolean: return "bool";
      case json::value_t::null: return "null";
      default: return "number";
    }
  }

  // Returns false so that a check can report and give up in one statement. Only the first error is
  // kept. A number is shown with its text, as in "number -1".
  bool Fail(const json& v, const std::string& field, const char* type) {
    if (err.empty()) {
      std::string val = Kind(v);
      if (v.is_number()) val += " " + v.dump();
      err = "json: cannot unmarshal " + val + " into Go struct field " + field + " of type " + type;
    }
    return false;
  }

  bool Str(const json& v, const std::string& field, Opt<std::string>& out) {
    // Null succeeds and leaves out untouched, so the member stays unset.
    if (v.is_null()) return true;
    if (!v.is_string()) return Fail(v, field, "string");
    out = v.get<std::string>();
    return true;
  }

  template <class T>
  bool Int(const json& v, const std::string& field, Opt<T>& out) {
    // Only used for the error text: types other than the two unsigned ones are reported as int.
    const char* type = std::is_same_v<T, uint32_t> ? "uint32"
                       : std::is_same_v<T, uint64_t> ? "uint64"
                                                     : "int";
    if (v.is_null()) return true;
    // The parser stores non-negative integers as unsigned, so 5 is handled here and -5 below. This
    // test must come first, because is_number_integer is true for unsigned values as well.
    if (v.is_number_unsigned()) {
      uint64_t x = v.get<uint64_t>();
      // For a uint32_t field 4294967295 still fits and 4294967296 is an error.
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(v, field, type);
      out = static_cast<T>(x);
      return true;
    }
    if (v.is_number_integer()) {
      int64_t x = v.get<int64_t>();
      if (std::is_unsigned_v<T> && x < 0) return Fail(v, field, type);
      out = static_cast<T>(x);
      return true;
    }
    // Numbers written with a fraction or exponent are parsed as floating point, so 1.0 and 1e3 are
    // rejected here too.
    return Fail(v, field, type);
  }

  // Calls fn(key, value) for each member; null means absent.
  template <class F>
  bool Obj(const json& v, const std::string& field, F&& fn) {
    // A null reaching this test fails like any other non-object, so callers deal with null before
    // the call. The walk stops at the first member for which fn returns false.
    if (!v.is_object()) return Fail(v, field, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!fn(it.key(), it.value())) return false;
    }
    return true;
  }

  // The list of ports: an array of integers.
  bool Ports(const json& x, const std::string& f, Opt<std::vector<int64_t>>& out) {
    if (x.is_null()) return true;
    if (!x.is_array()) return Fail(x, f, "[]int");
    std::vector<int64_t> ports;
    for (const auto& e : x) {
      Opt<int64_t> p;
      if (!Int(e, f, p)) return false;
      // A null element becomes 0 and keeps its place: [80, null] gives 80 and 0.
      ports.push_back(p.value_or(0));
    }
    out = std::move(ports);
    return true;
  }

  template <class T>
  bool Value(const json& x, const std::string& f, Opt<T>& out) {
    // The field's type picks the reader at compile time. Types other than strings and integers go
    // to Ports, so a field of a new type won't compile until it gets a branch here.
    if constexpr (std::is_same_v<T, std::string>) {
      return Str(x, f, out);
    } else if constexpr (std::is_integral_v<T>) {
      return Int(x, f, out);
    } else {
      return Ports(x, f, out);
    }
  }

  // A record's members through its field table; obj names the object in errors, f the
  // prefix of its members' names.
  template <class R>
  bool Rec(const json& v, const std::string& obj, const std::string& f, R& r) {
    // Each JSON member is compared with every name in the record's field table. One that matches
    // none leaves ok true and is thereby ignored.
    return Obj(v, obj, [&](const std::string& k, const json& x) {
      bool ok = true;
      ForEachField<R>([&](const auto& fd) {
        if (fd.json == k) ok = Value(x, f + "." + k, fd.Get(r));
      });
      return ok;
    });
  }

  template <class R>
  bool SubRec(const json& v, const std::string& obj, const std::string& f, Opt<R>& out) {
    if (v.is_null()) return true;
    // Filled on the side and moved over only on success, so a failed record never leaves out half
    // set.
    R r;
    if (!Rec(v, obj, f, r)) return false;
    out = std::move(r);
    return true;
  }

  // An object without paths still gives a record, with Paths unset; only null leaves out as it
  // was.
  bool Storage(const json& v, const std::string& f, std::shared_ptr<StorageInfo>& out) {
    if (v.is_null()) return true;
    auto s = std::make_shared<StorageInfo>();
    bool ok = Obj(v, f, [&](const std::string& k, const json& x) {
      if (k != "paths" || x.is_null()) return true;
      if (!x.is_array()) return Fail(x, f + ".paths", "[]PathInfo");
      // Set before the loop so that [] gives an empty list rather than an unset one.
      s->Paths.emplace();
      for (const auto& e : x) {
        PathInfo p;
        // A null element skips Rec and is stored as a PathInfo without values, so later elements
        // keep their positions.
        if (!e.is_null() && !Rec(e, f + ".paths", f + ".paths", p)) return false;
        s->Paths->push_back(std::move(p));
      }
      return true;
    });
    if (ok) out = std::move(s);
    return ok;
  }

  // Lines has no unset state, so missing, null and empty lists all decode to a record without
  // lines.
  bool Network(const json& v, const std::string& f, std::shared_ptr<NetworkInfo>& out) {
    if (v.is_null()) return true;
    auto n = std::make_shared<NetworkInfo>();
    bool ok = Obj(v, f, [&](const std::string& k, const json& x) {
      if (k != "lines" || x.is_null()) return true;
      if (!x.is_array()) return Fail(x, f + ".lines", "[]LineInfo");
      for (const auto& e : x) {
        LineInfo l;
        if (!e.is_null() && !Rec(e, f + ".lines", f + ".lines", l)) return false;
        n->Lines.push_back(std::move(l));
      }
      return true;
    });
    if (ok) out = std::move(n);
    return ok;
  }

  template <class R, class F>
  bool Sub(const json& v, const std::string& f, Opt<R>& out, F&& member) {
    // Counterpart of SubRec for objects whose members are records themselves: member(r, key,
    // value) decodes each one instead of a field table.
    if (v.is_null()) return true;
    R r;
    if (!Obj(v, f, [&](const std::string& k, const json& x) { return member(r, k, x); })) return false;
    out = std::move(r);
    return true;
  }

  bool Doc(const json& v, NodeInfo& n) {
    // A document that is just null is valid and leaves n empty.
    if (v.is_null()) return true;
    if (!v.is_object()) {
      // Set directly rather than through Fail, because the root has no field name to report.
      err = std::string("json: cannot unmarshal ") + Kind(v) + " into Go value of type nodeinfo.NodeInfo";
      return false;
    }
    // The parsed object iterates in key order, not text order, so with several bad members the one
    // whose key sorts first is reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const json& x = it.value();
      bool ok = true;
      if (k == "metadata") {
        ok = SubRec(x, "NodeInfo.metadata", "Metadata.metadata", n.metadata);
      } else if (k == "status") {
        ok = Sub(x, "NodeInfo.status", n.status, [&](Status& s, const std::string& key, const json& y) {
          if (key == "systemInfo")
            return SubRec(y, "Status.status.systemInfo", "SystemInfo.status.systemInfo", s.systemInfo);
          if (key == "cpu") return SubRec(y, "Status.status.cpu", "CpuInfo.status.cpu", s.cpu);
          if (key == "memory") return SubRec(y, "Status.status.memory", "MemInfo.status.memory", s.memory);
          if (key == "storage") return Storage(y, "Status.status.storage", s.storage);
          if (key == "network") return Network(y, "Status.status.network", s.network);
          return true;
        });
      } else if (k == "overrides") {
        ok = Sub(x, "NodeInfo.overrides", n.overrides, [&](Overrides& o, const std::string& key, const json& y) {
          if (key == "storage") return Storage(y, "Overrides.overrides.storage", o.storage);
          if (key == "network") return Network(y, "Overrides.overrides.network", o.network);
          return true;
        });
      } else if (k == "tables") {
        // A null tables member is skipped here because Obj would reject it.
        if (x.is_null()) continue;
        ok = Obj(x, "NodeInfo.tables", [&](const std::string& name, const json& y) {
          Table t;
          // A null table still gets an entry, with an empty name and no records.
          if (!y.is_null()) {
            const std::string f = "Table.tables." + name;
            bool tok = Obj(y, f, [&](const std::string& key, const json& z) {
              if (key == "name") {
                Opt<std::string> s;
                if (!Str(z, f + ".name", s)) return false;
                t.name = s.value_or("");
                return true;
              }
              if (key == "storage") return Storage(z, f + ".storage", t.storage);
              if (key == "network") return Network(z, f + ".network", t.network);
              return true;
            });
            if (!tok) return false;
          }
          // Reached only once the whole table has decoded; the map key comes from the document,
          // whatever the name member says.
          n.tables[name] = std::move(t);
          return true;
        });
      }
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

Result<NodeInfo> DecodeNodeInfoTree(std::string_view text) {
  NodeInfo n;
  // Blank text yields an empty NodeInfo; the JSON parser would reject it as an error.
  size_t b = text.find_first_not_of(" \t\n\v\f\r");
  if (b != std::string_view::npos) {
    json v;
    try {
      v = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
      std::string m = e.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto p = m.find("] "); !m.empty() && m[0] == '[' && p != std::string::npos) m = m.substr(p + 2);
      return Err(m);
    }
    Decoder d;
    // On failure the partly filled n is dropped and only the error text is returned.
    if (!d.Doc(v, n)) return Err(d.err);
  }
  return n;
}

Result<NodeInfo> DecodeNodeInfo(std::string_view text, Keep keep) {
  NodeInfo n;
  // A false result from the fast decoder is not reported: the tree decoder starts over from the
  // text and either succeeds or supplies the error. It replaces n completely, so nothing of the
  // first attempt remains, and it takes no keep argument.
  if (text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos && !DecodeNodeInfoFast(text, n, keep)) {
    auto slow = DecodeNodeInfoTree(text);
    ZTRY(slow);
    n = std::move(*slow);
  }
  if (n.overrides) {
    // Replaces a manual table read from the text entirely, even where overrides lacks a record.
    // The pointers are shared, so edits to existing records through the table are also encoded
    // under overrides and survive the next load.
    n.tables[kManualTable] = Table{"", n.overrides->storage, n.overrides->network};
  }
  return n;
}

}  // namespace zorvane::nodeinfo
