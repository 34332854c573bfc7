/*
 * Carries out reads and edits of the node-info document, each as one transaction on a workspace's
 * store. A call checks its arguments first, then hands Txn a function that works on the document
 * inside the run context and returns either nothing or finished text. Edits of storage and network
 * lists default to the `manual` table and leave an operation record only when that table is the
 * target; edits of the other records leave none. Queries turn records into text, with unset
 * members shown as empty or 0.
 */
#include "nodeinfo/ops.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/log.h"
#include "common/number.h"
#include "common/strutil.h"
#include "nodeinfo/store.h"

namespace zorvane::nodeinfo {

namespace {

// Built on the first call, so it does not depend on the initialization order of other translation
// units.
logging::Module& Log() {
  static logging::Module m("nodeinfo");
  return m;
}

// Default for writes only: an empty name means `manual`. Reads treat an empty name differently,
// see ReadStorage and ReadNetwork.
std::string WriteTable(const std::string& table) { return table.empty() ? kManualTable : table; }

// Runs fn inside one transaction; Commit's error wins over fn's.
template <class T, class F>
Result<T> Txn(const std::string& ws, bool readonly, F&& fn, Keep keep = Keep::All) {
  // Pass RecordsOnly only together with readonly, since a document decoded that way lacks its
  // lists and must not be stored.
  auto ctx = Begin(ws, readonly, false, keep);
  ZTRY(ctx);
  Result<T> r = fn(**ctx);
  // Reached even when fn returned an error, so a failing fn does not by itself skip Commit. The
  // functions below therefore reject bad arguments before they call Txn.
  ZTRY(Commit(**ctx));
  return r;
}

// Comma-separated items, trimmed, empty ones dropped.
std::set<std::string> ItemSet(const std::string& items) {
  // The set also folds duplicates and sorts: "/b, ,/a,/b" gives {"/a", "/b"}. Callers take an
  // empty result as a missing argument.
  std::set<std::string> out;
  for (const auto& it : Split(items, ",")) {
    auto t = TrimSpace(it);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

// Operation content for a delete: each name becomes a key with an empty object, so {"/a", "/b"}
// gives {"/a":{},"/b":{}}.
nlohmann::ordered_json SetContent(const std::set<std::string>& names) {
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  for (const auto& n : names) c[n] = nlohmann::ordered_json::object();
  return c;
}

// The `output` option as a key set; empty selects everything.
struct Selection {
  std::set<std::string> keys;
  bool all;
  // Names are kept exactly as split, without trimming. A name that no query asks about selects
  // nothing and raises no error.
  explicit Selection(const std::string& output) : all(output.empty()) {
    if (!all)
      for (auto& k : Split(output, ",")) keys.insert(std::move(k));
  }
  bool Has(const char* k) const { return all || keys.count(k) > 0; }
};

// Ends the text with a newline even when there are no lines, so an empty query result is "\n" and
// not "".
std::string Lines(const std::vector<std::string>& lines) { return Join(lines, "\n") + "\n"; }

// With no table named, an empty `manual` list falls through to `auto`, so clearing `manual` makes
// the `auto` entries visible again. A named table is read alone and is not created. The result may
// be null, which callers must check.
std::shared_ptr<StorageInfo> ReadStorage(NodeInfo& n, const std::string& table) {
  return table.empty() ? n.GetStorgaeFromAllTables() : n.GetStorgae(table, false);
}

std::shared_ptr<NetworkInfo> ReadNetwork(NodeInfo& n, const std::string& table) {
  return table.empty() ? n.GetNetworkInfoFromAllTables() : n.GetNetworkInfo(table, false);
}

}  // namespace

// ---- storage ----

Result<> StorageUpdate(const std::string& ws, const std::string& table, const PathInfo& p) {
  // Only an unset path is refused here; one that is set but empty passes.
  if (!p.Path) return Err("missing path");
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    auto rec = ctx.Nodeinfo.GetStorgae(t, true);
    // Paths may still be unset in a new or loaded record, and it must hold a list before the loop
    // and push_back use it.
    if (!rec->Paths) rec->Paths.emplace();
    PathInfo* found = nullptr;
    for (auto& e : *rec->Paths) {
      if (e.Path && *e.Path == *p.Path) {
        found = &e;
        break;
      }
    }
    // Merging keeps what p leaves unset: stored path /a with size 10, updated by path /a with type
    // ssd, ends with all three. The pointer stays valid because the list grows only in the other
    // branch.
    if (found) {
      found->Update(p);
    } else {
      rec->Paths->push_back(p);
    }
    // Records the change as requested, not the merged entry.
    if (t == kManualTable) SetOplog(ctx, "StorageUpdate", t, ToJson(p));
    return {};
  });
}

Result<> StorageDelete(const std::string& ws, const std::string& table, const std::string& items) {
  auto set = ItemSet(items);
  if (set.empty()) return Err("missing path");
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    auto rec = ctx.Nodeinfo.GetStorgae(t, false);
    if (rec && rec->Paths) {
      // An entry without a path reads as "", which ItemSet never yields, so such entries survive
      // every delete. Removing the last entry leaves an empty list, not an unset one.
      std::erase_if(*rec->Paths, [&](const PathInfo& e) { return set.count(Ptr2Str(e.Path)) > 0; });
    }
    // Recorded even if the table is missing or nothing matched, and with the requested names
    // rather than the removed ones. NetworkDelete differs: it needs an existing record.
    if (t == kManualTable) SetOplog(ctx, "StorageDelete", t, SetContent(set));
    return {};
  });
}

Result<> StorageClear(const std::string& ws, const std::string& table) {
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    // Gives an existing record an empty list even where Paths was unset, so it is written as []
    // and not null. A missing table is not created.
    if (auto rec = ctx.Nodeinfo.GetStorgae(t, false)) rec->Paths.emplace();
    // A clear goes in under the delete operation, with nullptr where a delete has its object of
    // names.
    if (t == kManualTable) SetOplog(ctx, "StorageDelete", t, nullptr);
    return {};
  });
}

// One row per entry, with columns in the fixed order path, type, size whatever the order in
// output: "size,path" still prints path first. A non-empty path keeps exact matches only. An entry
// holding just path /data prints as "/data;;0".
Result<std::string> StorageQuery(const std::string& ws, const std::string& table, const std::string& output, const std::string& path) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    std::vector<std::string> rows;
    auto rec = ReadStorage(ctx.Nodeinfo, table);
    if (rec && rec->Paths) {
      for (const auto& e : *rec->Paths) {
        if (!path.empty() && Ptr2Str(e.Path) != path) continue;
        std::vector<std::string> cols;
        if (sel.Has("path")) cols.push_back(Ptr2Str(e.Path));
        if (sel.Has("type")) cols.push_back(Ptr2Str(e.Type));
        if (sel.Has("size")) cols.push_back(std::to_string(Ptr2Uint(e.Size)));
        rows.push_back(Join(cols, ";"));
      }
    }
    return Lines(rows);
  });
}

// Unlike StorageQuery, the text has no closing newline, and is "" when there is nothing to list.
Result<std::string> StorageGetAllPaths(const std::string& ws, const std::string& table) {
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    std::vector<std::string> names;
    auto rec = ReadStorage(ctx.Nodeinfo, table);
    if (rec && rec->Paths) {
      for (const auto& e : *rec->Paths)
        if (!Ptr2Str(e.Path).empty()) names.push_back(*e.Path);
    }
    return Join(names, ",");
  });
}

// ---- network ----

Result<std::vector<int64_t>> ParsePorts(const std::string& text) {
  // Stops at the first bad item and returns no partial list; order and duplicates are kept. "80,
  // +443" gives {80, 443}, while a blank item as in "80, ,443" is an error, not skipped as in
  // ItemSet.
  std::vector<int64_t> ports;
  for (const auto& item : Split(text, ",")) {
    std::string s(TrimSpace(item));
    // Decimal integer with an optional sign, the strconv.Atoi way.
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // False for an empty item or a lone sign, which the digit loop alone would let through.
    bool digits = i < s.size();
    for (size_t k = i; k < s.size(); k++) digits = digits && s[k] >= '0' && s[k] <= '9';
    if (!digits) return Errf("strconv.Atoi: parsing {}: invalid syntax", Quote(s));
    // The syntax is already checked, so a failure here is reported as a range error:
    // 99999999999999999999 ends here, whereas 70000 converts and fails the port check below.
    auto v = ParseGoInt<int64_t>(s);
    if (!v) return Errf("strconv.Atoi: parsing {}: value out of range", Quote(s));
    if (*v < 1 || *v > 65535) return Errf("invalid port {}", item);
    ports.push_back(*v);
  }
  return ports;
}

Result<> NetworkUpdate(const std::string& ws, const std::string& table, const LineInfo& line) {
  ZLOG_DEBUG(Log(), "NetworkUpdate for table:{}", table);
  // Stricter than StorageUpdate: an empty name is refused as well as an unset one.
  if (!line.Name || line.Name->empty()) return Err("missing line name");
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    // Wrapping the line in a one-line NetworkInfo lets Update do the match-or-append work, and the
    // same object then serves as the operation content.
    NetworkInfo u;
    u.Lines.push_back(line);
    ctx.Nodeinfo.GetNetworkInfo(t, true)->Update(u);
    if (t == kManualTable) SetOplog(ctx, "NetworkUpdate", std::nullopt, ToJson(u));
    return {};
  });
}

Result<> NetworkDelete(const std::string& ws, const std::string& table, const std::string& items) {
  auto set = ItemSet(items);
  if (set.empty()) return Err("missing line name");
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    // No record means nothing to delete and no operation record. If the record exists, the
    // operation is recorded even when no line matched.
    if (auto rec = ctx.Nodeinfo.GetNetworkInfo(t, false)) {
      std::erase_if(rec->Lines, [&](const LineInfo& l) { return set.count(Ptr2Str(l.Name)) > 0; });
      if (t == kManualTable) SetOplog(ctx, "NetworkDelete", std::nullopt, SetContent(set));
    }
    return {};
  });
}

// Empties the lines but keeps the record and its table; a missing table stays missing and nothing
// is recorded.
Result<> NetworkClear(const std::string& ws, const std::string& table) {
  const std::string t = WriteTable(table);
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    if (auto rec = ctx.Nodeinfo.GetNetworkInfo(t, false)) {
      rec->Lines.clear();
      if (t == kManualTable) SetOplog(ctx, "NetworkDelete", std::nullopt, nullptr);
    }
    return {};
  });
}

// Columns follow the order of the checks below, not that of output. A line eth0 with bandwidth 100
// and ports 80 and 443 prints as "eth0;100;;;0;0;0;80,443", so an unset NAT type looks the same as
// a stored 0.
Result<std::string> NetworkQuery(const std::string& ws, const std::string& table, const std::string& output, const std::string& name) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    std::vector<std::string> rows;
    if (auto rec = ReadNetwork(ctx.Nodeinfo, table)) {
      for (const auto& l : rec->Lines) {
        if (!name.empty() && Ptr2Str(l.Name) != name) continue;
        std::vector<std::string> cols;
        if (sel.Has("name")) cols.push_back(Ptr2Str(l.Name));
        if (sel.Has("bw")) cols.push_back(std::to_string(Ptr2Uint64(l.Bandwidth)));
        if (sel.Has("ip4")) cols.push_back(Ptr2Str(l.V4Address));
        if (sel.Has("ip6")) cols.push_back(Ptr2Str(l.V6Address));
        if (sel.Has("tcpnat")) cols.push_back(std::to_string(Ptr2Int(l.TcpNatType)));
        if (sel.Has("udpnat")) cols.push_back(std::to_string(Ptr2Int(l.UdpNatType)));
        if (sel.Has("upnp")) cols.push_back(std::to_string(Ptr2Int(l.UpnpReady)));
        // Ports share one column, joined by commas so that the semicolons still separate columns.
        // An unset list gives an empty column.
        if (sel.Has("port")) {
          std::vector<std::string> ports;
          if (l.AvailablePorts)
            for (auto p : *l.AvailablePorts) ports.push_back(std::to_string(p));
          cols.push_back(Join(ports, ","));
        }
        rows.push_back(Join(cols, ";"));
      }
    }
    return Lines(rows);
  });
}

// Lines with an unset or empty name are left out; repeated names are not folded.
Result<std::string> NetworkGetAllLines(const std::string& ws, const std::string& table) {
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    std::vector<std::string> names;
    if (auto rec = ReadNetwork(ctx.Nodeinfo, table)) {
      for (const auto& l : rec->Lines)
        if (!Ptr2Str(l.Name).empty()) names.push_back(*l.Name);
    }
    return Join(names, ",");
  });
}

// ---- meta, cpu, mem, sys ----

Result<> MetaUpdate(const std::string& ws, const Metadata& m) {
  // Loads the whole document, as the default Keep does, because it is stored again afterwards.
  // Members unset in m keep their stored values, so this cannot unset one. The three updates below
  // work the same way.
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    ctx.Nodeinfo.GetMetaInfo().Update(m);
    return {};
  });
}

Result<> CpuUpdate(const std::string& ws, const CpuInfo& c) {
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    ctx.Nodeinfo.GetCPUInfo().Update(c);
    return {};
  });
}

Result<> MemUpdate(const std::string& ws, const MemInfo& m) {
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    ctx.Nodeinfo.GetMemInfo().Update(m);
    return {};
  });
}

Result<> SysInfoUpdate(const std::string& ws, const SystemInfo& s) {
  return Txn<void>(ws, false, [&](runCtx& ctx) -> Result<> {
    ctx.Nodeinfo.GetSysInfo().Update(s);
    return {};
  });
}

Result<std::string> MetaQuery(const std::string& ws, const std::string& output) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    const Metadata& m = ctx.Nodeinfo.GetMetaInfo();
    std::vector<std::string> l;
    if (sel.Has("id")) l.push_back("id:" + Ptr2Str(m.ID));
    // Two selectors for one member; giving both still prints a single line, labelled supplierID.
    if (sel.Has("supplierID") || sel.Has("sid")) l.push_back("supplierID:" + Ptr2Str(m.SupplierID));
    if (sel.Has("class")) l.push_back("class:" + Ptr2Str(m.Class));
    if (sel.Has("desc")) l.push_back("desc:" + Ptr2Str(m.Desc));
    // The text is built inside the transaction and owns its characters, so it does not depend on
    // the document once the context is gone.
    return Lines(l);
  }, Keep::RecordsOnly);
}

Result<std::string> CPUQuery(const std::string& ws, const std::string& output) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    const CpuInfo& c = ctx.Nodeinfo.GetCPUInfo();
    std::vector<std::string> l;
    if (sel.Has("arch")) l.push_back("arch:" + Ptr2Str(c.Arch));
    if (sel.Has("cpus")) l.push_back("cpus:" + std::to_string(Ptr2Uint32(c.Cpus)));
    if (sel.Has("sockets")) l.push_back("sockets:" + std::to_string(Ptr2Uint32(c.Sockets)));
    if (sel.Has("model")) l.push_back("model:" + std::to_string(Ptr2Uint32(c.Model)));
    // Selectors and labels are the hyphenated forms, not the JSON keys: this one is "modelName" in
    // the document.
    if (sel.Has("model-name")) l.push_back("model-name:" + Ptr2Str(c.ModelName));
    if (sel.Has("mhz")) l.push_back("mhz:" + std::to_string(Ptr2Uint32(c.CpuMHz)));
    if (sel.Has("max-mhz")) l.push_back("max-mhz:" + std::to_string(Ptr2Uint32(c.CpuMaxMHz)));
    if (sel.Has("min-mhz")) l.push_back("min-mhz:" + std::to_string(Ptr2Uint32(c.CpuMinMHz)));
    return Lines(l);
  }, Keep::RecordsOnly);
}

Result<std::string> MemQuery(const std::string& ws, const std::string& output) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    const MemInfo& m = ctx.Nodeinfo.GetMemInfo();
    std::vector<std::string> l;
    if (sel.Has("total")) l.push_back("total:" + std::to_string(Ptr2Uint64(m.Total)));
    if (sel.Has("free")) l.push_back("free:" + std::to_string(Ptr2Uint64(m.Free)));
    if (sel.Has("buffers")) l.push_back("buffers:" + std::to_string(Ptr2Uint64(m.Buffers)));
    if (sel.Has("cached")) l.push_back("cached:" + std::to_string(Ptr2Uint64(m.Cached)));
    if (sel.Has("swap-total")) l.push_back("swap-total:" + std::to_string(Ptr2Uint64(m.SwapTotal)));
    if (sel.Has("swap-free")) l.push_back("swap-free:" + std::to_string(Ptr2Uint64(m.SwapFree)));
    return Lines(l);
  }, Keep::RecordsOnly);
}

Result<std::string> SysInfoQuery(const std::string& ws, const std::string& output) {
  Selection sel(output);
  return Txn<std::string>(ws, true, [&](runCtx& ctx) -> Result<std::string> {
    const SystemInfo& s = ctx.Nodeinfo.GetSysInfo();
    std::vector<std::string> l;
    if (sel.Has("kernel")) l.push_back("kernel:" + Ptr2Str(s.Kernel));
    if (sel.Has("distro")) l.push_back("distro:" + Ptr2Str(s.Distro));
    if (sel.Has("container")) l.push_back("container:" + std::to_string(Ptr2Int(s.Container)));
    if (sel.Has("isp")) l.push_back("isp:" + Ptr2Str(s.Isp));
    if (sel.Has("region")) l.push_back("region:" + Ptr2Str(s.Region));
    // The cgroup lines come last here, though the document places them before isp and region.
    if (sel.Has("cgroup1")) l.push_back("cgroup1:" + std::to_string(Ptr2Int(s.CgroupV1)));
    if (sel.Has("cgroup2")) l.push_back("cgroup2:" + std::to_string(Ptr2Int(s.CgroupV2)));
    return Lines(l);
  }, Keep::RecordsOnly);
}

}  // namespace zorvane::nodeinfo
