#include "nodeinfo/model.h"

#include <limits>
#include <type_traits>

namespace zorvane::nodeinfo {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

template <class T>
void Merge(Opt<T>& dst, const Opt<T>& src) {
  if (src) dst = src;
}

}  // namespace

void Metadata::Update(const Metadata& u) {
  Merge(ID, u.ID);
  Merge(SupplierID, u.SupplierID);
  Merge(Class, u.Class);
  Merge(Desc, u.Desc);
}

void SystemInfo::Update(const SystemInfo& u) {
  Merge(Kernel, u.Kernel);
  Merge(Distro, u.Distro);
  Merge(Container, u.Container);
  Merge(CgroupV1, u.CgroupV1);
  Merge(CgroupV2, u.CgroupV2);
  Merge(Isp, u.Isp);
  Merge(Region, u.Region);
}

void CpuInfo::Update(const CpuInfo& u) {
  Merge(Arch, u.Arch);
  Merge(Cpus, u.Cpus);
  Merge(Sockets, u.Sockets);
  Merge(Model, u.Model);
  Merge(ModelName, u.ModelName);
  Merge(CpuMHz, u.CpuMHz);
  Merge(CpuMaxMHz, u.CpuMaxMHz);
  Merge(CpuMinMHz, u.CpuMinMHz);
}

void MemInfo::Update(const MemInfo& u) {
  Merge(Total, u.Total);
  Merge(Free, u.Free);
  Merge(Buffers, u.Buffers);
  Merge(Cached, u.Cached);
  Merge(SwapTotal, u.SwapTotal);
  Merge(SwapFree, u.SwapFree);
}

void PathInfo::Update(const PathInfo& u) {
  Merge(Path, u.Path);
  Merge(Type, u.Type);
  Merge(Size, u.Size);
}

void LineInfo::Update(const LineInfo& u) {
  Merge(Name, u.Name);
  Merge(V4Address, u.V4Address);
  Merge(V6Address, u.V6Address);
  Merge(TcpNatType, u.TcpNatType);
  Merge(UdpNatType, u.UdpNatType);
  Merge(UpnpReady, u.UpnpReady);
  Merge(Bandwidth, u.Bandwidth);
  Merge(AvailablePorts, u.AvailablePorts);
}

void NetworkInfo::Update(const NetworkInfo& u) {
  for (const auto& line : u.Lines) {
    LineInfo* found = nullptr;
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

bool CheckEmpty(const std::shared_ptr<StorageInfo>& s) { return !s || !s->Paths || s->Paths->empty(); }
bool CheckEmpty(const std::shared_ptr<NetworkInfo>& n) { return !n || n->Lines.empty(); }

Metadata& NodeInfo::GetMetaInfo() {
  if (!metadata) metadata.emplace();
  return *metadata;
}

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
    it = tables.emplace(table, Table{table, nullptr, nullptr}).first;
  }
  if (!it->second.storage && createIfNotExist) {
    it->second.storage = std::make_shared<StorageInfo>();
    if (table == kManualTable && overrides && !overrides->storage) overrides->storage = it->second.storage;
  }
  return it->second.storage;
}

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

std::shared_ptr<StorageInfo> NodeInfo::GetStorgaeFromAllTables() {
  auto m = GetStorgae(kManualTable, false);
  if (!CheckEmpty(m)) return m;
  return GetStorgae(kAutoTable, false);
}

std::shared_ptr<NetworkInfo> NodeInfo::GetNetworkInfoFromAllTables() {
  auto m = GetNetworkInfo(kManualTable, false);
  if (!CheckEmpty(m)) return m;
  return GetNetworkInfo(kAutoTable, false);
}

// ---- encoding ----

namespace {

template <class T>
void Put(ojson& o, const char* key, const Opt<T>& v) {
  if (v) o[key] = *v;
}

template <class T>
void PutOrNull(ojson& o, const char* key, const Opt<T>& v) {
  if (v) {
    o[key] = *v;
  } else {
    o[key] = nullptr;
  }
}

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

ojson EncodeLine(const LineInfo& l) {
  ojson o = ojson::object();
  PutOrNull(o, "name", l.Name);
  Put(o, "v4Address", l.V4Address);
  Put(o, "v6Address", l.V6Address);
  Put(o, "tcpNatType", l.TcpNatType);
  Put(o, "udpNatType", l.UdpNatType);
  Put(o, "upnpReady", l.UpnpReady);
  Put(o, "bandwidth", l.Bandwidth);
  if (l.AvailablePorts && !l.AvailablePorts->empty()) o["availablePorts"] = *l.AvailablePorts;
  return o;
}

}  // namespace

ojson ToJson(const PathInfo& p) {
  ojson o = ojson::object();
  PutOrNull(o, "path", p.Path);
  Put(o, "type", p.Type);
  Put(o, "size", p.Size);
  return o;
}

ojson ToJson(const NetworkInfo& n) {
  ojson o = ojson::object();
  if (!n.Lines.empty()) {
    ojson a = ojson::array();
    for (const auto& l : n.Lines) a.push_back(EncodeLine(l));
    o["lines"] = std::move(a);
  }
  return o;
}

ojson ToJson(const NodeInfo& n) {
  ojson o = ojson::object();
  if (n.metadata) {
    ojson m = ojson::object();
    PutOrNull(m, "id", n.metadata->ID);
    PutOrNull(m, "supplierID", n.metadata->SupplierID);
    PutOrNull(m, "class", n.metadata->Class);
    PutOrNull(m, "desc", n.metadata->Desc);
    o["metadata"] = std::move(m);
  }
  if (n.status) {
    const Status& st = *n.status;
    ojson s = ojson::object();
    if (st.systemInfo) {
      const SystemInfo& x = *st.systemInfo;
      ojson r = ojson::object();
      Put(r, "kernel", x.Kernel);
      Put(r, "distro", x.Distro);
      Put(r, "container", x.Container);
      Put(r, "cgroupV1", x.CgroupV1);
      Put(r, "cgroupV2", x.CgroupV2);
      Put(r, "isp", x.Isp);
      Put(r, "region", x.Region);
      s["systemInfo"] = std::move(r);
    }
    if (st.cpu) {
      const CpuInfo& x = *st.cpu;
      ojson r = ojson::object();
      Put(r, "arch", x.Arch);
      Put(r, "cpus", x.Cpus);
      Put(r, "sockets", x.Sockets);
      Put(r, "model", x.Model);
      Put(r, "modelName", x.ModelName);
      Put(r, "cpuMHz", x.CpuMHz);
      Put(r, "cpuMaxMHz", x.CpuMaxMHz);
      Put(r, "cpuMinMHz", x.CpuMinMHz);
      s["cpu"] = std::move(r);
    }
    if (st.memory) {
      const MemInfo& x = *st.memory;
      ojson r = ojson::object();
      Put(r, "total", x.Total);
      Put(r, "free", x.Free);
      Put(r, "buffers", x.Buffers);
      Put(r, "cached", x.Cached);
      Put(r, "swapTotal", x.SwapTotal);
      Put(r, "swapFree", x.SwapFree);
      s["memory"] = std::move(r);
    }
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
  return ToJson(n).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ---- decoding ----

namespace {

// Decoding follows the strict typing of the schema: a value of the wrong JSON type (or out
// of the field's range) is an error, null is an absent value, unknown members are ignored.
class Decoder {
 public:
  std::string err;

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

  bool Fail(const json& v, const std::string& field, const char* type) {
    if (err.empty()) {
      std::string val = Kind(v);
      if (v.is_number()) val += " " + v.dump();
      err = "json: cannot unmarshal " + val + " into Go struct field " + field + " of type " + type;
    }
    return false;
  }

  bool Str(const json& v, const std::string& field, Opt<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return Fail(v, field, "string");
    out = v.get<std::string>();
    return true;
  }

  template <class T>
  bool Int(const json& v, const std::string& field, Opt<T>& out) {
    const char* type = std::is_same_v<T, uint32_t> ? "uint32"
                       : std::is_same_v<T, uint64_t> ? "uint64"
                                                     : "int";
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      uint64_t x = v.get<uint64_t>();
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
    return Fail(v, field, type);
  }

  // Calls fn(key, value) for each member; null means absent.
  template <class F>
  bool Obj(const json& v, const std::string& field, F&& fn) {
    if (!v.is_object()) return Fail(v, field, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!fn(it.key(), it.value())) return false;
    }
    return true;
  }

  bool Path(const json& v, const std::string& f, PathInfo& p) {
    return Obj(v, f, [&](const std::string& k, const json& x) {
      if (k == "path") return Str(x, f + ".path", p.Path);
      if (k == "type") return Str(x, f + ".type", p.Type);
      if (k == "size") return Int(x, f + ".size", p.Size);
      return true;
    });
  }

  bool Storage(const json& v, const std::string& f, std::shared_ptr<StorageInfo>& out) {
    if (v.is_null()) return true;
    auto s = std::make_shared<StorageInfo>();
    bool ok = Obj(v, f, [&](const std::string& k, const json& x) {
      if (k != "paths" || x.is_null()) return true;
      if (!x.is_array()) return Fail(x, f + ".paths", "[]PathInfo");
      s->Paths.emplace();
      for (const auto& e : x) {
        PathInfo p;
        if (!e.is_null() && !Path(e, f + ".paths", p)) return false;
        s->Paths->push_back(std::move(p));
      }
      return true;
    });
    if (ok) out = std::move(s);
    return ok;
  }

  bool Line(const json& v, const std::string& f, LineInfo& l) {
    return Obj(v, f, [&](const std::string& k, const json& x) {
      if (k == "name") return Str(x, f + ".name", l.Name);
      if (k == "v4Address") return Str(x, f + ".v4Address", l.V4Address);
      if (k == "v6Address") return Str(x, f + ".v6Address", l.V6Address);
      if (k == "tcpNatType") return Int(x, f + ".tcpNatType", l.TcpNatType);
      if (k == "udpNatType") return Int(x, f + ".udpNatType", l.UdpNatType);
      if (k == "upnpReady") return Int(x, f + ".upnpReady", l.UpnpReady);
      if (k == "bandwidth") return Int(x, f + ".bandwidth", l.Bandwidth);
      if (k == "availablePorts") {
        if (x.is_null()) return true;
        if (!x.is_array()) return Fail(x, f + ".availablePorts", "[]int");
        std::vector<int64_t> ports;
        for (const auto& e : x) {
          Opt<int64_t> p;
          if (!Int(e, f + ".availablePorts", p)) return false;
          ports.push_back(p.value_or(0));
        }
        l.AvailablePorts = std::move(ports);
      }
      return true;
    });
  }

  bool Network(const json& v, const std::string& f, std::shared_ptr<NetworkInfo>& out) {
    if (v.is_null()) return true;
    auto n = std::make_shared<NetworkInfo>();
    bool ok = Obj(v, f, [&](const std::string& k, const json& x) {
      if (k != "lines" || x.is_null()) return true;
      if (!x.is_array()) return Fail(x, f + ".lines", "[]LineInfo");
      for (const auto& e : x) {
        LineInfo l;
        if (!e.is_null() && !Line(e, f + ".lines", l)) return false;
        n->Lines.push_back(std::move(l));
      }
      return true;
    });
    if (ok) out = std::move(n);
    return ok;
  }

  template <class R, class F>
  bool Sub(const json& v, const std::string& f, Opt<R>& out, F&& member) {
    if (v.is_null()) return true;
    R r;
    if (!Obj(v, f, [&](const std::string& k, const json& x) { return member(r, k, x); })) return false;
    out = std::move(r);
    return true;
  }

  bool Doc(const json& v, NodeInfo& n) {
    if (v.is_null()) return true;
    if (!v.is_object()) {
      err = std::string("json: cannot unmarshal ") + Kind(v) + " into Go value of type nodeinfo.NodeInfo";
      return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const json& x = it.value();
      bool ok = true;
      if (k == "metadata") {
        ok = Sub(x, "NodeInfo.metadata", n.metadata, [&](Metadata& m, const std::string& key, const json& y) {
          const std::string f = "Metadata.metadata." + key;
          if (key == "id") return Str(y, f, m.ID);
          if (key == "supplierID") return Str(y, f, m.SupplierID);
          if (key == "class") return Str(y, f, m.Class);
          if (key == "desc") return Str(y, f, m.Desc);
          return true;
        });
      } else if (k == "status") {
        ok = Sub(x, "NodeInfo.status", n.status, [&](Status& s, const std::string& key, const json& y) {
          if (key == "systemInfo") {
            return Sub(y, "Status.status.systemInfo", s.systemInfo,
                       [&](SystemInfo& r, const std::string& kk, const json& z) {
                         const std::string f = "SystemInfo.status.systemInfo." + kk;
                         if (kk == "kernel") return Str(z, f, r.Kernel);
                         if (kk == "distro") return Str(z, f, r.Distro);
                         if (kk == "container") return Int(z, f, r.Container);
                         if (kk == "cgroupV1") return Int(z, f, r.CgroupV1);
                         if (kk == "cgroupV2") return Int(z, f, r.CgroupV2);
                         if (kk == "isp") return Str(z, f, r.Isp);
                         if (kk == "region") return Str(z, f, r.Region);
                         return true;
                       });
          }
          if (key == "cpu") {
            return Sub(y, "Status.status.cpu", s.cpu, [&](CpuInfo& r, const std::string& kk, const json& z) {
              const std::string f = "CpuInfo.status.cpu." + kk;
              if (kk == "arch") return Str(z, f, r.Arch);
              if (kk == "cpus") return Int(z, f, r.Cpus);
              if (kk == "sockets") return Int(z, f, r.Sockets);
              if (kk == "model") return Int(z, f, r.Model);
              if (kk == "modelName") return Str(z, f, r.ModelName);
              if (kk == "cpuMHz") return Int(z, f, r.CpuMHz);
              if (kk == "cpuMaxMHz") return Int(z, f, r.CpuMaxMHz);
              if (kk == "cpuMinMHz") return Int(z, f, r.CpuMinMHz);
              return true;
            });
          }
          if (key == "memory") {
            return Sub(y, "Status.status.memory", s.memory, [&](MemInfo& r, const std::string& kk, const json& z) {
              const std::string f = "MemInfo.status.memory." + kk;
              if (kk == "total") return Int(z, f, r.Total);
              if (kk == "free") return Int(z, f, r.Free);
              if (kk == "buffers") return Int(z, f, r.Buffers);
              if (kk == "cached") return Int(z, f, r.Cached);
              if (kk == "swapTotal") return Int(z, f, r.SwapTotal);
              if (kk == "swapFree") return Int(z, f, r.SwapFree);
              return true;
            });
          }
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
        if (x.is_null()) continue;
        ok = Obj(x, "NodeInfo.tables", [&](const std::string& name, const json& y) {
          Table t;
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
    if (!d.Doc(v, n)) return Err(d.err);
  }
  return n;
}

Result<NodeInfo> DecodeNodeInfo(std::string_view text, Keep keep) {
  NodeInfo n;
  if (text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos && !DecodeNodeInfoFast(text, n, keep)) {
    auto slow = DecodeNodeInfoTree(text);
    ZTRY(slow);
    n = std::move(*slow);
  }
  if (n.overrides) {
    n.tables[kManualTable] = Table{"", n.overrides->storage, n.overrides->network};
  }
  return n;
}

}  // namespace zorvane::nodeinfo
