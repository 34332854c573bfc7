/*
 * Ties the management server, the HTTP endpoint, the control socket and the folder watcher into
 * one program, and turns what they report into printed lines. The constructor installs the
 * callbacks, so they are in place before Start opens the first port. Start checks addresses and
 * folder, binds the endpoints and hands the configuration to OnFolder, which the watcher calls
 * again on later changes. The destructor takes the parts down in an order that leaves no thread
 * using a part already gone.
 */
#include "devserver/devserver.h"

#include <fmt/format.h>

#include "common/fileutil.h"
#include "common/number.h"
#include "common/strutil.h"
#include "common/codec.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/register/register.h"
#include "rpc/serverlist/serverlist.h"
#include "rpc/state/state.h"

namespace zorvane::devserver {

namespace {

// A missing and an empty value both print as "-", so no field of the line is left blank.
std::string Meta(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? "-" : it->second;
}

std::string SessionLine(const std::string& event, const BoxInfo& b) {
  if (event == "refused") {
    return fmt::format("refused name={} addr={} reason=invalid identity token", Quote(b.ID), b.Addr);
  }
  if (event == "disconnected") return fmt::format("disconnect box={} addr={}", b.ID, b.Addr);
  return fmt::format("connect box={} addr={} supplier={} class={} version={} os={} arch={}", b.ID,
                     b.Addr, Meta(b.Metadata, "supplier-id"), Meta(b.Metadata, "class"),
                     Meta(b.Metadata, "version"), Meta(b.Metadata, "os"), Meta(b.Metadata, "arch"));
}

// The server the agent reached, as the only entry of its server list: its reconnects then
// come back here.
std::vector<std::string> ListSelf(const Request& r) {
  rpc::serverlist::ListRes res;
  auto hp = SplitHostPort(r.local);
  if (hp) {
    res.ServerList.push_back({1, hp->first, hp->second});
  } else {
    // The agent still gets a regular answer, with the error inside it and an empty list.
    res.Res.Error = "unknown server address";
  }
  return {MgmtServer::Encode(res)};
}

}  // namespace

Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  // The last colon separates the port, so that an address with colons in its host works:
  // "[::1]:80" splits into "[::1]" and "80", and the brackets are then dropped, leaving "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errf("address {}: missing port", Quote(addr));
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  // Digits only and at most five of them, so no sign gets through and the largest number, 99999,
  // fits an int. The range check below then refuses what is above 65535.
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    p = ParseInt<int>(port).value_or(-1);
  }
  if (p < 0 || p > 65535) return Errf("address {}: invalid port", Quote(addr));
  return std::make_pair(host, p);
}

std::string RegisterLine(const Request& r) {
  auto q = r.Decode<rpc::reg::registerReq>();
  return fmt::format("register box={} supplier={} class={} version={} os={} arch={}", q.ID,
                     q.SupplierID, q.Class, q.Version, q.Os, q.Arch);
}

std::string StateLine(const Request& r) {
  auto q = r.Decode<rpc::state::setStateReq>();
  auto cr = DecodeJSON<config::ConfigResult>(q.Value);
  // A value that does not decode as a configuration result is printed as it came, in quotes.
  if (!cr) return fmt::format("state box={} config={} value={}", q.Name, q.Key, Quote(q.Value));
  return fmt::format("state box={} config={} version={} result={} reason={}", q.Name, q.Key,
                     cr->Version, cr->Type.empty() ? "-" : cr->Type, Quote(cr->Reason));
}

// http_ is built from opts_ and the member print_, because the parameters have been moved from by
// then. This relies on both being declared before http_ in the class.
DevServer::DevServer(Options opts, TokenFunc token, std::function<void(const std::string&)> print)
    : opts_(std::move(opts)), print_(std::move(print)), http_(std::move(token), opts_.supplier, print_) {
  if (opts_.control.empty()) {
    opts_.control = DefaultControlPath();
    // Remembered for Start, which makes only the default folder owner-only and leaves the folder
    // of a given path alone.
    default_control_ = true;
  }
  server_.on_session = [this](const std::string& event, const BoxInfo& b) { print_(SessionLine(event, b)); };
  // Four kinds of request print a line; others pass without one.
  server_.on_request = [this](const Request& r) {
    const std::string key = r.service + "/" + r.method;
    if (key == "register/REGISTER") print_(RegisterLine(r));
    if (key == "state/SetState") print_(StateLine(r));
    if (key == "deviceconfig/Content") print_(fmt::format("fetch box={}", r.box));
    if (key == "deviceconfig/SetTag") {
      auto q = r.Decode<rpc::deviceconfig::setTagReq>();
      print_(fmt::format("tag box={} {}={}", q.Name, q.Key, Quote(q.Value)));
    }
  };
  server_.On("serverlist", "List", ListSelf);
}

DevServer::~DevServer() {
  // The watcher goes first because its thread calls OnFolder, which uses server_.
  watcher_.reset();
  // Ending the sessions first lets operator conversations that wait on an agent return.
  server_.Close();
  control_.reset();
}

Result<> DevServer::Start() {
  // Both addresses and the folder are checked before anything is bound, so a mistake in them opens
  // no port.
  auto agents = SplitHostPort(opts_.listen);
  ZTRY(agents);
  auto web = SplitHostPort(opts_.http);
  ZTRY(web);
  // The signature first: a change while loading shows at the watcher's first look.
  std::string sig = FolderSignature(opts_.folder);
  auto first = LoadFolder(opts_.folder);
  ZTRY(first);
  ZTRY(server_.Listen(agents->first, agents->second));
  ZTRY(http_.Listen(web->first, web->second));
  if (default_control_) ZTRY(MakeOwnerOnlyDir(DirName(opts_.control)));
  control_.emplace(server_, print_);
  if (auto r = control_->Listen(opts_.control); !r) {
    control_.reset();
    return r;
  }
  // The ports come from the servers and not from the options: with port 0 the line shows the one
  // really bound.
  print_(fmt::format("listening agents={}:{} http={}:{} control={} folder={}", agents->first,
                     server_.Port(), web->first, http_.Port(), opts_.control, opts_.folder));
  // The first configuration is applied before the watcher's thread exists, so two OnFolder calls
  // never overlap. Passing sig keeps that thread from loading the same state again.
  OnFolder(first);
  watcher_ = std::make_unique<FolderWatcher>(
      opts_.folder, [this](const Result<FolderConfig>& fc) { OnFolder(fc); }, sig);
  return {};
}

void DevServer::OnFolder(const Result<FolderConfig>& fc) {
  if (!fc) {
    print_("folder error: " + fc.error().msg + " (the previous configuration stays)");
    // Returning before SetDefaultConfig is what keeps the previous configuration in use.
    return;
  }
  for (const auto& s : fc->skipped) print_("folder skipped " + s);
  std::string names;
  for (const auto& e : fc->device.ConfigBundle) names += fmt::format(" {}({})", e.Name(), e.Version());
  print_(fmt::format("folder {}: {} configuration(s):{}", opts_.folder, fc->device.ConfigBundle.size(), names));
  server_.SetDefaultConfig(fc->device);
}

}  // namespace zorvane::devserver
