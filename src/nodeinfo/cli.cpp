#include <charconv>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "common/goargs.h"
#include "common/log.h"
#include "common/strutil.h"
#include "nodeinfo/nodeinfo.h"
#include "nodeinfo/ops.h"
#include "nodeinfo/store.h"

namespace zorvane::nodeinfo {

namespace {

logging::Module& Log() {
  static logging::Module m("nodeinfo");
  return m;
}

// CLI11 reads an empty value as a missing one; an option given an empty value carries this
// word through the parser instead and is turned back into "" afterwards.
constexpr const char* kEmptyValue = "\x01";

bool IsLeaf(CLI::App* a) { return a->get_subcommands([](CLI::App*) { return true; }).empty(); }

CLI::App* FindSub(CLI::App* cur, const std::string& name) {
  try {
    return cur->get_subcommand(name);
  } catch (const CLI::OptionNotFound&) {
    return nullptr;
  }
}

CLI::Option* FindOption(CLI::App* app, const std::string& name) {
  for (CLI::Option* opt : app->get_options()) {
    for (const auto& l : opt->get_lnames())
      if (l == name) return opt;
    for (const auto& s : opt->get_snames())
      if (s == name) return opt;
  }
  return nullptr;
}

// Rewrites Go-style words into CLI11's canonical form: "-name=v", "-name v", "--name v" all
// become "--name=v" (so a value may be empty or start with a dash), flags keep an explicit
// "=value". Options are looked up in the command in effect only, so global options must come
// before the command. The first positional word of a leaf command (or "--") ends the options:
// the words from there on go to `rest` untouched, since CLI11 would read "[a,b]" as a list.
// `cur` receives the command in effect at the end. `enter` is called on each command entered.
Result<std::vector<std::string>> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& root,
                                                 CLI::App*& cur, std::vector<std::string>& rest,
                                                 const std::function<void(CLI::App*)>& enter) {
  std::vector<std::string> out;
  cur = &root;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    bool leaf = IsLeaf(cur);
    if (a == "--" && leaf) {
      rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (CLI::App* sub = leaf ? nullptr : FindSub(cur, a)) {
        cur = sub;
        enter(cur);
        out.push_back(a);
      } else if (leaf) {
        rest.assign(args.begin() + static_cast<long>(i), args.end());
        break;
      } else {
        out.push_back(a);
      }
      continue;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    CLI::Option* opt = FindOption(cur, name);
    if (opt == nullptr) return Errf("flag provided but not defined: -{}", name);
    const bool is_flag = opt->get_expected_min() == 0;
    std::string canon = opt->get_lnames().empty() ? "-" + opt->get_snames().front() : "--" + opt->get_lnames().front();
    if (!is_flag && !has_value && i + 1 < args.size()) {
      value = args[++i];
      has_value = true;
    }
    if (has_value && value.empty()) value = kEmptyValue;
    if (!has_value) {
      out.push_back(canon);
    } else if (canon.size() == 2) {
      out.push_back(canon);
      out.push_back(value);
    } else {
      out.push_back(canon + "=" + value);
    }
  }
  return out;
}

struct Opts {
  std::string table, log_level;
  bool status = false;
  std::vector<std::string> rest;  // positional words of the leaf command
  std::string output;
  bool dummy = false;
};

// String option whose presence matters.
struct StrOpt {
  std::string v;
  CLI::Option* o = nullptr;
  Opt<std::string> get() const {
    if (!o->count()) return std::nullopt;
    return v == kEmptyValue ? std::string() : v;
  }
};
// A numeric option. Its text is converted once, after the parse and before the store is
// opened, and checked against the field it fills.
template <class T>
struct NumOpt {
  std::string text;
  CLI::Option* o = nullptr;
  Opt<T> v;
  Opt<T> get() const { return v; }
};

// An option's number as Go-style numeric flags read it (strconv with base 0): a sign only for
// signed fields, "0x", "0o", "0b" or a leading "0" choose the base. A value that does not fit
// T is refused: stored, it would wrap or saturate.
template <class T>
Result<T> ParseNumber(const std::string& flag, const std::string& text) {
  auto fail = [&](const char* why) { return Errf("invalid value {} for flag -{}: {}", Quote(text), flag, why); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if constexpr (std::is_unsigned_v<T>) return fail("parse error");
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (s.empty() || end != s.data() + s.size()) return fail("parse error");
  if constexpr (std::is_unsigned_v<T>) {
    if (ec != std::errc() || mag > std::numeric_limits<T>::max()) return fail("value out of range");
    return static_cast<T>(mag);
  } else {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
    if (ec != std::errc() || mag > limit) return fail("value out of range");
    return static_cast<T>(neg ? 0 - mag : mag);
  }
}

void SetLogLevel(const std::string& s) {
  using logging::Level;
  if (s == "warn") {
    logging::SetLevel(Level::Warning);
  } else if (s == "debug") {
    logging::SetLevel(Level::Debug);
  } else if (s == "error") {
    logging::SetLevel(Level::Error);
  } else {
    logging::SetLevel(Level::Info);
  }
}

}  // namespace

Result<> RunNodeinfo(const std::vector<std::string>& args, std::ostream& out) {
  CLI::App app{"", "nodeinfo"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_version_flag("-v,--version", std::string("nodeinfo version ") + Version, "print the version");
  Opts g;
  app.add_flag("--status", g.status);
  app.add_option("-t,--table", g.table);
  app.add_option("--log-level", g.log_level);

  std::map<CLI::App*, std::function<Result<>()>> actions;
  // A command group gets its commands only when the words enter it: building the whole tree
  // cost a large part of every call.
  std::map<CLI::App*, std::function<void()>> fill;
  auto leaf = [&](CLI::App* parent, const std::string& name, const std::string& alias, const std::string& help) {
    CLI::App* c = parent->add_subcommand(name, help);
    if (!alias.empty()) c->alias(alias);
    return c;
  };
  auto query_out = [&](CLI::App* c) { c->add_option("-o,--output", g.output); };
  // The conversions of the numeric options that were built, run once the words are parsed.
  std::vector<std::function<Result<>()>> numbers;
  auto num = [&]<class T>(CLI::App* c, const std::string& name, NumOpt<T>& n) {
    n.o = c->add_option("--" + name, n.text)->type_name(std::is_unsigned_v<T> ? "UINT" : "INT");
    numbers.push_back([&n, name]() -> Result<> {
      if (!n.o->count()) return {};
      auto v = ParseNumber<T>(name, n.text == kEmptyValue ? std::string() : n.text);
      if (!v) return tl::unexpected(v.error());
      n.v = *v;
      return {};
    });
  };
  auto table = [&] { return std::string(TrimSpace(g.table)); };
  auto first_arg = [&] { return g.rest.empty() ? std::string() : g.rest.front(); };
  auto print = [&](const Result<std::string>& r) -> Result<> {
    if (!r) return tl::unexpected(r.error());
    out << *r;
    out.flush();
    return {};
  };

  // jq
  {
    CLI::App* c = leaf(&app, "jq", "", "query info with jq format");
    actions[c] = [&] { return QueryJq(first_arg(), out); };
  }

  // storage
  StrOpt s_path, s_type;
  NumOpt<uint64_t> s_size;
  {
    CLI::App* s = app.add_subcommand("storage", "storage info");
    s->alias("s");
    fill[s] = [&, s] {
      CLI::App* u = leaf(s, "update", "u",
                         "* update/add cache dir info\n* unit of size is MB\nexamples:\n"
                         "nodeinfo s u -path='/your/cache/dir' -size=40960 -type=ssd\n");
      s_path.o = u->add_option("--path", s_path.v)->required();
      s_type.o = u->add_option("--type", s_type.v);
      num(u, "size", s_size);
      actions[u] = [&] { return StorageUpdate(table(), PathInfo{s_path.get(), s_type.get(), s_size.get()}); };

      CLI::App* d = leaf(s, "delete", "d", "");
      actions[d] = [&] { return StorageDelete(table(), first_arg()); };
      CLI::App* cl = leaf(s, "clear", "", "");
      actions[cl] = [&] { return StorageClear(table()); };
      CLI::App* q = leaf(s, "query", "q", "");
      query_out(q);
      q->add_flag("--paths", g.dummy);
      actions[q] = [&] { return print(StorageQuery(table(), g.output, first_arg())); };
      CLI::App* p = leaf(s, "paths", "", "get all cache paths separate by comma");
      actions[p] = [&] { return print(StorageGetAllPaths(table())); };
    };
  }

  // network
  StrOpt n_name, n_ip4, n_ip6, n_port;
  NumOpt<int64_t> n_tcpnat, n_udpnat, n_upnp;
  NumOpt<uint64_t> n_bw;
  {
    CLI::App* n = app.add_subcommand("network", "network info");
    n->alias("n");
    fill[n] = [&, n] {
      CLI::App* q = leaf(n, "query", "q",
                         "nodeinfo n q -o name,bw,ip4,ip6,tcpnat,udpnat,upnp,port\nnodeinfo n q -o tcpnat eth1");
      query_out(q);
      q->add_flag("--names", g.dummy);
      actions[q] = [&] { return print(NetworkQuery(table(), g.output, first_arg())); };
      CLI::App* d = leaf(n, "delete", "d", "* delete line(s)\nnodeinfo n d eth1\nnodeinfo n d eth1,eth2");
      actions[d] = [&] { return NetworkDelete(table(), first_arg()); };
      CLI::App* cl = leaf(n, "clear", "", "* clear all lines\nnodeinfo n clear");
      actions[cl] = [&] { return NetworkClear(table()); };
      CLI::App* u = leaf(n, "update", "u",
                         "* update/add line info\n* unit of bw is Mb\n* port means available ports of the line\n"
                         "examples:\nnodeinfo n u -name=eth1 -bw=100 -ip4='192.168.1.1' -ip6='' -tcpnat=1 -udpnat=1 "
                         "-upnp=1 -port=22,80\n");
      u->footer("update network info");
      n_name.o = u->add_option("--name", n_name.v)->required();
      n_ip4.o = u->add_option("--ip4", n_ip4.v);
      n_ip6.o = u->add_option("--ip6", n_ip6.v);
      num(u, "tcpnat", n_tcpnat);
      num(u, "udpnat", n_udpnat);
      num(u, "upnp", n_upnp);
      num(u, "bw", n_bw);
      n_port.o = u->add_option("--port", n_port.v);
      actions[u] = [&]() -> Result<> {
        LineInfo l{n_name.get(), n_ip4.get(), n_ip6.get(), n_tcpnat.get(), n_udpnat.get(), n_upnp.get(), n_bw.get(),
                   std::nullopt};
        if (n_port.o->count()) {
          auto ports = ParsePorts(n_port.v);
          if (!ports) return tl::unexpected(ports.error());
          l.AvailablePorts = std::move(*ports);
        }
        return NetworkUpdate(table(), l);
      };
      CLI::App* nm = leaf(n, "names", "", "get all lines name separate by comma");
      actions[nm] = [&] { return print(NetworkGetAllLines(table())); };
    };
  }

  // meta
  StrOpt m_id, m_sid, m_class, m_desc;
  {
    CLI::App* m = app.add_subcommand("meta", "");
    fill[m] = [&, m] {
      CLI::App* u = leaf(m, "update", "u", "nodeinfo meta u -id=100003 -sid=xxx -class=box");
      m_id.o = u->add_option("--id", m_id.v);
      m_sid.o = u->add_option("--supplierID,--sid", m_sid.v);
      m_class.o = u->add_option("--class", m_class.v);
      m_desc.o = u->add_option("--desc", m_desc.v);
      actions[u] = [&] { return MetaUpdate(Metadata{m_id.get(), m_sid.get(), m_class.get(), m_desc.get()}); };
      CLI::App* q = leaf(m, "query", "q", "nodeinfo meta q -o id,sid,class,desc");
      query_out(q);
      actions[q] = [&] { return print(MetaQuery(g.output)); };
    };
  }

  // cpu
  StrOpt c_arch, c_model_name;
  NumOpt<uint32_t> c_cpus, c_sockets, c_model, c_mhz, c_max, c_min;
  {
    CLI::App* c = app.add_subcommand("cpu", "");
    c->alias("c");
    fill[c] = [&, c] {
      CLI::App* u = leaf(c, "update", "u", "nodeinfo c u -cpus=4 -arch=arm");
      c_arch.o = u->add_option("--arch", c_arch.v);
      num(u, "cpus", c_cpus);
      num(u, "sockets", c_sockets);
      num(u, "model", c_model);
      c_model_name.o = u->add_option("--model-name", c_model_name.v);
      num(u, "mhz", c_mhz);
      num(u, "max-mhz", c_max);
      num(u, "min-mhz", c_min);
      actions[u] = [&] {
        return CpuUpdate(CpuInfo{c_arch.get(), c_cpus.get(), c_sockets.get(), c_model.get(), c_model_name.get(),
                                 c_mhz.get(), c_max.get(), c_min.get()});
      };
      CLI::App* q = leaf(c, "query", "q", "nodeinfo c q -o arch,cpus,sockets,model,model-name,mhz,max-mhz,min-mhz");
      query_out(q);
      actions[q] = [&] { return print(CPUQuery(g.output)); };
    };
  }

  // mem
  NumOpt<uint64_t> mm_total, mm_free, mm_buffers, mm_cached, mm_swap_total, mm_swap_free;
  {
    CLI::App* m = app.add_subcommand("mem", "");
    m->alias("m");
    fill[m] = [&, m] {
      CLI::App* u = leaf(m, "update", "u", "nodeinfo m u -total=4096 -free=1024");
      num(u, "total", mm_total);
      num(u, "free", mm_free);
      num(u, "buffers", mm_buffers);
      num(u, "cached", mm_cached);
      num(u, "swap-total", mm_swap_total);
      num(u, "swap-free", mm_swap_free);
      actions[u] = [&] {
        return MemUpdate(MemInfo{mm_total.get(), mm_free.get(), mm_buffers.get(), mm_cached.get(),
                                 mm_swap_total.get(), mm_swap_free.get()});
      };
      CLI::App* q = leaf(m, "query", "q", "nodeinfo m q -o total,free,buffers,cached,swap-total,swap-free");
      query_out(q);
      actions[q] = [&] { return print(MemQuery(g.output)); };
    };
  }

  // sys
  StrOpt y_kernel, y_distro, y_isp, y_region;
  NumOpt<int64_t> y_container, y_cg1, y_cg2;
  {
    CLI::App* y = app.add_subcommand("sys", "");
    fill[y] = [&, y] {
      CLI::App* u = leaf(y, "update", "u", "");
      y_kernel.o = u->add_option("--kernel", y_kernel.v);
      y_distro.o = u->add_option("--distro", y_distro.v);
      num(u, "container", y_container);
      y_isp.o = u->add_option("--isp", y_isp.v);
      y_region.o = u->add_option("--region", y_region.v);
      num(u, "cgroup1", y_cg1);
      num(u, "cgroup2", y_cg2);
      actions[u] = [&] {
        return SysInfoUpdate(SystemInfo{y_kernel.get(), y_distro.get(), y_container.get(), y_cg1.get(), y_cg2.get(),
                                        y_isp.get(), y_region.get()});
      };
      CLI::App* q = leaf(y, "query", "q", "");
      query_out(q);
      actions[q] = [&] { return print(SysInfoQuery(g.output)); };
    };
  }

  std::vector<std::string> words = args;
  const bool complete = !words.empty() && words.back() == kGoCompletionFlag;
  if (complete) words.pop_back();
  CLI::App* cur = nullptr;
  auto normalized = NormalizeGoArgs(words, app, cur, g.rest, [&](CLI::App* c) {
    if (auto it = fill.find(c); it != fill.end()) {
      auto f = std::move(it->second);
      fill.erase(it);
      f();
    }
  });
  if (!normalized) return tl::unexpected(normalized.error());
  std::vector<std::string> norm = std::move(*normalized);
  if (complete) {
    PrintGoCompletion(*cur, out);
    return {};
  }

  std::reverse(norm.begin(), norm.end());  // CLI11 takes the words last first
  try {
    app.parse(norm);
  } catch (const CLI::Success& e) {  // help and version
    app.exit(e, out, out);
    return {};
  } catch (const CLI::ParseError& e) {
    std::string m = e.what();
    for (size_t p; (p = m.find(kEmptyValue)) != std::string::npos;) m.erase(p, 1);
    return Err(m);
  }
  for (const auto& convert : numbers) {
    if (auto r = convert(); !r) return r;
  }

  CLI::App* chosen = &app;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  auto it = actions.find(chosen);
  if (it == actions.end()) {
    out << chosen->help();  // a command group without its subcommand
    return {};
  }
  SetLogLevel(g.log_level);
  ZLOG_DEBUG(Log(), "table={}", g.table);
  return it->second();
}

Result<> RunNodeinfo(const std::vector<std::string>& args) { return RunNodeinfo(args, std::cout); }

}  // namespace zorvane::nodeinfo
