/*
 * Turns the words of a nodeinfo command line into one call on the store and writes the answer to a
 * stream. RunNodeinfo makes a fresh Cli for each call; Init registers the top-level commands, and
 * Run normalizes the words, which also builds the groups they enter, then parses, converts the
 * numbers and runs the chosen action. Options write into storage owned by Cli, and actions read it
 * through references when they run, so parsing and conversion must come first.
 */
#include <cerrno>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "common/goargs.h"
#include "common/log.h"
#include "common/number.h"
#include "common/strutil.h"
#include "nodeinfo/nodeinfo.h"
#include "nodeinfo/ops.h"
#include "nodeinfo/store.h"

namespace zorvane::nodeinfo {

namespace {

// The module is created at first use, so it does not depend on the initialization order of other
// globals.
logging::Module& Log() {
  static logging::Module m("nodeinfo");
  return m;
}

// A string option whose presence matters: an absent option leaves the stored field alone.
struct StrOpt {
  std::string v;
  CLI::Option* o = nullptr;
  // v is empty both for an option given an empty value and for one not given; only the count tells
  // them apart.
  Opt<std::string> get() const { return o->count() ? Opt<std::string>(v) : std::nullopt; }
};

// The match is exact: an absent level, and any other word such as "warning", selects Info.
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

std::string VersionLine() { return std::string("nodeinfo version ") + Version; }

// One run of the command set: the command tree, the values its options fill and the action
// of each command the words may choose.
class Cli {
 public:
  Cli(std::string workspace_dir, std::ostream& out) : workspace(std::move(workspace_dir)), out_(out) { Init(); }
  Result<> Run(std::vector<std::string> words);

  // A command of parent; without an action it shows its help.
  CLI::App* Command(CLI::App* parent, const std::string& name, const std::string& alias,
                    const std::string& help) {
    CLI::App* c = parent->add_subcommand(name, help);
    // An empty alias means the command has only its full name.
    if (!alias.empty()) c->alias(alias);
    return c;
  }
  // Actions are keyed by the command's address, which is how Run finds the one to call; a second
  // action for the same command replaces the first.
  void Action(CLI::App* c, std::function<Result<>()> f) { actions_[c] = std::move(f); }
  // "query" ("q"): -o picks the fields of the answer, which goes to the output.
  CLI::App* Query(CLI::App* parent, const std::string& help, std::function<Result<std::string>()> q) {
    CLI::App* c = Command(parent, "query", "q", help);
    // All query commands share this one field, which works because a Cli runs a single command.
    c->add_option("-o,--output", output);
    Action(c, [this, q = std::move(q)] { return Print(q()); });
    return c;
  }
  // A list command: its answer goes to the output.
  void List(CLI::App* parent, const std::string& name, const std::string& help,
            std::function<Result<std::string>()> q) {
    Action(Command(parent, name, "", help), [this, q = std::move(q)] { return Print(q()); });
  }
  StrOpt& Str(CLI::App* c, const std::string& names) {
    StrOpt& s = strs_.emplace_back();
    // CLI11 keeps a reference to s.v and fills it during the parse, so s must stay at its address.
    s.o = c->add_option(names, s.v);
    return s;
  }
  // A numeric option. Its text is converted once, after the parse and before the store is
  // opened, and checked against the field it fills.
  template <class T>
  const Opt<T>& Num(CLI::App* c, const std::string& name) {
    struct Holder {
      std::string text;
      CLI::Option* o = nullptr;
      Opt<T> v;
    };
    // The holder lives on the heap and is kept alive by the converter stored in numbers_, so the
    // text CLI11 writes to and the reference returned below stay valid after this function
    // returns.
    auto n = std::make_shared<Holder>();
    // The option is registered as text, so CLI11 accepts any value and the converter decides;
    // type_name only affects what the help shows.
    n->o = c->add_option("--" + name, n->text)->type_name(std::is_unsigned_v<T> ? "UINT" : "INT");
    numbers_.push_back([n, name]() -> Result<> {
      // An option not given keeps v empty, which the update actions pass on as an absent field.
      if (!n->o->count()) return {};
      auto v = ParseGoFlagNumber<T>(name, n->text);  // a value that does not fit T is refused
      ZTRY(v);
      n->v = *v;
      return {};
    });
    return n->v;
  }

  // Surrounding white space is dropped, so " lab " names the table "lab"; without -t the result is
  // empty. Only the storage and network commands pass it to the store.
  std::string Table() const { return std::string(TrimSpace(table_)); }
  // Later words are not looked at: "eth1,eth2" arrives whole as one word, while "eth1 eth2" yields
  // just "eth1".
  std::string FirstArg() const { return rest_.empty() ? std::string() : rest_.front(); }

  const std::string workspace;  // whose store the commands use
  std::string output;  // -o of the query commands
  bool ignored = false;  // flags that are accepted and do nothing

 private:
  void Init();
  // A failed query returns its error before anything is written; a good answer is written as it
  // is, with no newline added.
  Result<> Print(const Result<std::string>& r) {
    ZTRY(r);
    out_ << *r;
    out_.flush();
    return {};
  }

  std::ostream& out_;
  CLI::App app_{"", "nodeinfo"};
  std::string table_, log_level_;
  bool status_ = false;
  std::vector<std::string> rest_;  // positional words of the chosen command
  std::map<CLI::App*, std::function<Result<>()>> actions_;
  std::vector<std::function<Result<>()>> numbers_;
  // A deque, because adding at its end leaves existing elements in place; a vector could move them
  // and break the references held by CLI11 and the actions.
  std::deque<StrOpt> strs_;
  // Builders of the groups not entered yet.
  std::map<CLI::App*, void (*)(Cli&, CLI::App*)> unbuilt_;
};

// ---- the command groups ----

void StorageCommands(Cli& cli, CLI::App* s) {
  CLI::App* u = cli.Command(s, "update", "u",
                            "* update/add cache dir info\n* unit of size is MB\nexamples:\n"
                            "nodeinfo s u -path='/your/cache/dir' -size=40960 -type=ssd\n");
  StrOpt& path = cli.Str(u, "--path");
  path.o->required();
  const StrOpt& type = cli.Str(u, "--type");
  // This must be a reference: the value is still empty while the tree is built, and a copy would
  // stay empty after the conversion.
  const auto& size = cli.Num<uint64_t>(u, "size");
  // The lambda outlives this function. That works because everything it uses is a reference to an
  // object owned elsewhere; a plain local such as u would dangle.
  cli.Action(u, [&] { return StorageUpdate(cli.workspace, cli.Table(), PathInfo{path.get(), type.get(), size}); });

  cli.Action(cli.Command(s, "delete", "d", ""), [&] { return StorageDelete(cli.workspace, cli.Table(), cli.FirstArg()); });
  cli.Action(cli.Command(s, "clear", "", ""), [&] { return StorageClear(cli.workspace, cli.Table()); });
  CLI::App* q = cli.Query(s, "", [&] { return StorageQuery(cli.workspace, cli.Table(), cli.output, cli.FirstArg()); });
  q->add_flag("--paths", cli.ignored);
  cli.List(s, "paths", "get all cache paths separate by comma", [&] { return StorageGetAllPaths(cli.workspace, cli.Table()); });
}

void NetworkCommands(Cli& cli, CLI::App* n) {
  CLI::App* q = cli.Query(n, "nodeinfo n q -o name,bw,ip4,ip6,tcpnat,udpnat,upnp,port\nnodeinfo n q -o tcpnat eth1",
                          [&] { return NetworkQuery(cli.workspace, cli.Table(), cli.output, cli.FirstArg()); });
  q->add_flag("--names", cli.ignored);
  cli.Action(cli.Command(n, "delete", "d", "* delete line(s)\nnodeinfo n d eth1\nnodeinfo n d eth1,eth2"),
             [&] { return NetworkDelete(cli.workspace, cli.Table(), cli.FirstArg()); });
  cli.Action(cli.Command(n, "clear", "", "* clear all lines\nnodeinfo n clear"),
             [&] { return NetworkClear(cli.workspace, cli.Table()); });

  CLI::App* u = cli.Command(n, "update", "u",
                            "* update/add line info\n* unit of bw is Mb\n* port means available ports of the line\n"
                            "examples:\nnodeinfo n u -name=eth1 -bw=100 -ip4='192.168.1.1' -ip6='' -tcpnat=1 "
                            "-udpnat=1 -upnp=1 -port=22,80\n");
  u->footer("update network info");
  StrOpt& name = cli.Str(u, "--name");
  name.o->required();
  const StrOpt& ip4 = cli.Str(u, "--ip4");
  const StrOpt& ip6 = cli.Str(u, "--ip6");
  const auto& tcpnat = cli.Num<int64_t>(u, "tcpnat");
  const auto& udpnat = cli.Num<int64_t>(u, "udpnat");
  const auto& upnp = cli.Num<int64_t>(u, "upnp");
  const auto& bw = cli.Num<uint64_t>(u, "bw");
  const StrOpt& port = cli.Str(u, "--port");
  cli.Action(u, [&]() -> Result<> {
    LineInfo l{name.get(), ip4.get(), ip6.get(), tcpnat, udpnat, upnp, bw, std::nullopt};
    // Ports are a list, so they are kept as text and parsed here. A bad list returns its error
    // before the update is called, and without --port the field stays absent.
    if (port.o->count()) {
      auto ports = ParsePorts(port.v);
      ZTRY(ports);
      l.AvailablePorts = std::move(*ports);
    }
    return NetworkUpdate(cli.workspace, cli.Table(), l);
  });
  cli.List(n, "names", "get all lines name separate by comma", [&] { return NetworkGetAllLines(cli.workspace, cli.Table()); });
}

void MetaCommands(Cli& cli, CLI::App* m) {
  CLI::App* u = cli.Command(m, "update", "u", "nodeinfo meta u -id=100003 -sid=xxx -class=box");
  const StrOpt& id = cli.Str(u, "--id");
  // Two names for one option: either fills the same value, and if both are given the last one
  // wins.
  const StrOpt& sid = cli.Str(u, "--supplierID,--sid");
  const StrOpt& cls = cli.Str(u, "--class");
  const StrOpt& desc = cli.Str(u, "--desc");
  cli.Action(u, [&] { return MetaUpdate(cli.workspace, Metadata{id.get(), sid.get(), cls.get(), desc.get()}); });
  cli.Query(m, "nodeinfo meta q -o id,sid,class,desc", [&] { return MetaQuery(cli.workspace, cli.output); });
}

void CpuCommands(Cli& cli, CLI::App* c) {
  CLI::App* u = cli.Command(c, "update", "u", "nodeinfo c u -cpus=4 -arch=arm");
  const StrOpt& arch = cli.Str(u, "--arch");
  // The template type sets the range: 4294967295 is accepted for cpus and 4294967296 is refused.
  const auto& cpus = cli.Num<uint32_t>(u, "cpus");
  const auto& sockets = cli.Num<uint32_t>(u, "sockets");
  const auto& model = cli.Num<uint32_t>(u, "model");
  const StrOpt& model_name = cli.Str(u, "--model-name");
  const auto& mhz = cli.Num<uint32_t>(u, "mhz");
  const auto& max = cli.Num<uint32_t>(u, "max-mhz");
  const auto& min = cli.Num<uint32_t>(u, "min-mhz");
  cli.Action(u, [&] {
    // The values are matched to the fields by position. Several neighbours share a type, so
    // swapping mhz, max and min would still compile and store them under the wrong names.
    return CpuUpdate(cli.workspace, CpuInfo{arch.get(), cpus, sockets, model, model_name.get(), mhz, max, min});
  });
  cli.Query(c, "nodeinfo c q -o arch,cpus,sockets,model,model-name,mhz,max-mhz,min-mhz",
            [&] { return CPUQuery(cli.workspace, cli.output); });
}

void MemCommands(Cli& cli, CLI::App* m) {
  CLI::App* u = cli.Command(m, "update", "u", "nodeinfo m u -total=4096 -free=1024");
  const auto& total = cli.Num<uint64_t>(u, "total");
  const auto& free = cli.Num<uint64_t>(u, "free");
  const auto& buffers = cli.Num<uint64_t>(u, "buffers");
  const auto& cached = cli.Num<uint64_t>(u, "cached");
  const auto& swap_total = cli.Num<uint64_t>(u, "swap-total");
  const auto& swap_free = cli.Num<uint64_t>(u, "swap-free");
  // All six values have the same type, so their order must follow the fields of MemInfo.
  cli.Action(u, [&] { return MemUpdate(cli.workspace, MemInfo{total, free, buffers, cached, swap_total, swap_free}); });
  cli.Query(m, "nodeinfo m q -o total,free,buffers,cached,swap-total,swap-free", [&] { return MemQuery(cli.workspace, cli.output); });
}

void SysCommands(Cli& cli, CLI::App* y) {
  CLI::App* u = cli.Command(y, "update", "u", "");
  const StrOpt& kernel = cli.Str(u, "--kernel");
  const StrOpt& distro = cli.Str(u, "--distro");
  const auto& container = cli.Num<int64_t>(u, "container");
  const StrOpt& isp = cli.Str(u, "--isp");
  const StrOpt& region = cli.Str(u, "--region");
  const auto& cg1 = cli.Num<int64_t>(u, "cgroup1");
  const auto& cg2 = cli.Num<int64_t>(u, "cgroup2");
  cli.Action(u, [&] {
    // The field order differs from the order of the options above: both cgroup values come before
    // isp and region.
    return SysInfoUpdate(cli.workspace, SystemInfo{kernel.get(), distro.get(), container, cg1, cg2, isp.get(), region.get()});
  });
  cli.Query(y, "", [&] { return SysInfoQuery(cli.workspace, cli.output); });
}

// A top-level command whose own commands are added by build when the words first enter it.
struct Group {
  const char* name;
  const char* alias;
  const char* help;
  void (*build)(Cli&, CLI::App*);
};
// In the order of the help text.
constexpr Group kGroups[] = {
    {"storage", "s", "storage info", StorageCommands},
    {"network", "n", "network info", NetworkCommands},
    {"meta", "", "", MetaCommands},
    {"cpu", "c", "", CpuCommands},
    {"mem", "m", "", MemCommands},
    {"sys", "", "", SysCommands},
};

void Cli::Init() {
  // This comes first because options and subcommands take over the defaults when they are created.
  // With it, a repeated option keeps its last value: -size=1 -size=2 gives 2.
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app_.set_version_flag("-v,--version", VersionLine(), "print the version");
  app_.add_flag("--status", status_);
  app_.add_option("-t,--table", table_);
  app_.add_option("--log-level", log_level_);
  // This command writes to the stream itself instead of going through Print.
  Action(Command(&app_, "jq", "", "query info with jq format"), [this] { return QueryJq(workspace, FirstArg(), out_); });
  // A group gets its commands only when the words enter it: building the whole tree cost a
  // large part of every call.
  for (const Group& g : kGroups) unbuilt_[Command(&app_, g.name, g.alias, g.help)] = g.build;
}

Result<> Cli::Run(std::vector<std::string> words) {
  // The completion flag counts only as the last word, and it is removed so that it is not parsed
  // as an argument.
  const bool complete = !words.empty() && words.back() == kGoCompletionFlag;
  if (complete) words.pop_back();
  GoArgsRules rules;
  rules.go_flag = true;
  rules.enter = [this](CLI::App* c) {
    if (auto it = unbuilt_.find(c); it != unbuilt_.end()) {
      auto build = it->second;
      // The entry is removed before the build, so entering a group again cannot add its commands
      // twice. The function pointer is copied first because erasing invalidates the iterator.
      unbuilt_.erase(it);
      build(*this, c);
    }
  };
  // Normalizing must precede the parse: it calls enter, without which a group would have no
  // subcommands to match.
  auto norm = NormalizeGoArgs(words, app_, rules);
  ZTRY(norm);
  // Completion ends here, before the parse, so an unfinished line lacking a required option such
  // as --path can still be completed.
  if (complete) {
    PrintGoCompletion(*norm->command, out_);
    return {};
  }
  rest_ = std::move(norm->rest);
  auto parsed = ParseCanonical(app_, norm->words);
  ZTRY(parsed);
  if (*parsed == Parsed::Help) {
    out_ << app_.help();
    return {};
  }
  if (*parsed == Parsed::Version) {
    out_ << VersionLine() << std::endl;
    return {};
  }
  // Only options of the groups that were built are present. The first value that fails ends the
  // run before any action is called.
  for (const auto& convert : numbers_) {
    ZTRY(convert());
  }

  // get_subcommands lists the commands that were parsed, so this walks down to the innermost one:
  // "s u" goes from the root to storage and then to update. With no command the root itself is
  // chosen, has no action and prints its help.
  CLI::App* chosen = &app_;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  auto it = actions_.find(chosen);
  if (it == actions_.end()) {
    out_ << chosen->help();  // a command group without its subcommand
    return {};
  }
  SetLogLevel(log_level_);
  ZLOG_DEBUG(Log(), "table={}", table_);
  return it->second();
}

}  // namespace

Result<> RunNodeinfo(const std::vector<std::string>& args, const std::string& workspace, std::ostream& out) {
  // The temporary Cli lives until Run has returned, which keeps every reference held by its
  // options and actions valid.
  return Cli(workspace, out).Run(args);
}

Result<> RunNodeinfo(const std::vector<std::string>& args, const std::string& workspace) {
  return RunNodeinfo(args, workspace, std::cout);
}

}  // namespace zorvane::nodeinfo
