/*
 * Resolves names with c-ares, which is loaded as a shared library on the first lookup. ResolveHost
 * chooses the servers and ResolveVia is given one; both end in Lookup, which opens a channel for
 * the one query and drives it on the calling thread until OnAnswer has filled the Answer. Calls
 * share only the loaded function table and the fallback, which must be set before lookups start.
 */
#include "common/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>

#include <fstream>
#include <memory>

#include <ares.h>
#include <fmt/format.h>

#include "common/dynlib.h"
#include "common/number.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

// The types come from the declarations in ares.h through decltype, which evaluates nothing and so
// creates no link-time need for the library.
struct AresLib {
  decltype(&::ares_library_init) library_init;
  decltype(&::ares_init_options) init_options;
  decltype(&::ares_destroy) destroy;
  decltype(&::ares_set_servers_ports_csv) set_servers_ports_csv;
  decltype(&::ares_getaddrinfo) getaddrinfo;
  decltype(&::ares_freeaddrinfo) freeaddrinfo;
  decltype(&::ares_fds) fds;
  decltype(&::ares_timeout) timeout;
  decltype(&::ares_process) process;
  decltype(&::ares_strerror) strerror;
};

Result<const AresLib*> LoadAres() {
  // Initialised once, even with several threads arriving together. A failure is kept as well:
  // later calls return the same error without another attempt.
  static Result<const AresLib*> loaded = []() -> Result<const AresLib*> {
    auto dl = DynLib::Open("libcares.so.2", "c-ares");
    ZTRY(dl);
    static AresLib lib;
    ZV_BIND(*dl, lib.library_init, ares_library_init);
    ZV_BIND(*dl, lib.init_options, ares_init_options);
    ZV_BIND(*dl, lib.destroy, ares_destroy);
    ZV_BIND(*dl, lib.set_servers_ports_csv, ares_set_servers_ports_csv);
    ZV_BIND(*dl, lib.getaddrinfo, ares_getaddrinfo);
    ZV_BIND(*dl, lib.freeaddrinfo, ares_freeaddrinfo);
    ZV_BIND(*dl, lib.fds, ares_fds);
    ZV_BIND(*dl, lib.timeout, ares_timeout);
    ZV_BIND(*dl, lib.process, ares_process);
    ZV_BIND(*dl, lib.strerror, ares_strerror);
    // Must pass before the first call through the table, which comes right below.
    ZTRY(dl->Check());
    if (int rc = lib.library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS) {
      return Err(std::string("c-ares: ") + lib.strerror(rc));
    }
    return &lib;
  }();
  return loaded;
}

// Another address family gives an empty string, which OnAnswer drops.
std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
  // The callback receives only a void pointer, so the table it needs for freeaddrinfo travels with
  // the answer.
  const AresLib* lib = nullptr;
};

void OnAnswer(void* arg, int status, int, ares_addrinfo* ai) {
  auto* a = static_cast<Answer*>(arg);
  // Set on failure too, since it ends the loop in RunChannel. The callback may run inside
  // getaddrinfo itself, for instance for a name found in the hosts file; the loop then never
  // starts.
  a->done = true;
  a->status = status;
  if (ai == nullptr) return;
  for (auto* n = ai->nodes; n != nullptr; n = n->ai_next) {
    auto text = AddrText(n->ai_addr);
    if (!text.empty()) a->addrs.push_back(std::move(text));
  }
  a->lib->freeaddrinfo(ai);
}

// Drives the channel until the answer is in (c-ares keeps its own deadlines).
void RunChannel(const AresLib& L, ares_channel ch, const Answer& a) {
  while (!a.done) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int nfds = L.fds(ch, &r, &w);
    // No sockets means no query is under way, so waiting would not bring an answer; done stays
    // false and Lookup reports a timeout.
    if (nfds == 0) break;
    timeval tv{}, *tvp = L.timeout(ch, nullptr, &tv);
    ::select(nfds, &r, &w, nullptr, tvp);
    // Called after a select that timed out as well: this is where c-ares notices an expired try
    // and sends again or gives up.
    L.process(ch, &r, &w);
  }
}

}  // namespace

Result<std::string> ParseDnsServer(const std::string& hostport) {
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    // "[::1]:53" has its bracket at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    auto close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return Err("missing port in address");
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return Err("missing port in address");
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    // The split is at the last colon, so one left in the host means an IPv6 address without
    // brackets: "::1:53" is refused here.
    if (host.find(':') != std::string::npos) return Err("too many colons in address");
  }
  if (auto n = ParseInt<unsigned>(port); !n || *n > 65535) return Err("invalid port");
  if (host.empty()) host = "127.0.0.1";  // ":53": this box, as the UDP address reads
  auto addrs = ResolveHost(host, IpVersion::Any, std::chrono::seconds(5));
  ZTRY(addrs);
  // A successful lookup holds at least one address, so front() is valid.
  const std::string ip = addrs->front();
  const bool v6 = ip.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

namespace {

// Holds an empty function until SetDnsFallback is called, so users test it before calling it.
DnsFallback& Fallback() {
  static DnsFallback f;
  return f;
}

// Whether /etc/resolv.conf names a server; c-ares then reads it, search domains and all.
bool ResolvConfHasServers() {
  // Read again on every call, so a changed file takes effect at once; a missing one has no lines
  // and gives false.
  std::ifstream in("/etc/resolv.conf");
  for (std::string line; std::getline(in, line);) {
    // The keyword has 10 characters and a blank must follow it, so "nameservers x" and a bare
    // "nameserver" do not count.
    std::string_view l = TrimSpace(line);
    if (HasPrefix(l, "nameserver") && l.size() > 10 && (l[10] == ' ' || l[10] == '\t')) return true;
  }
  return false;
}

// One lookup: through `servers` (a c-ares server list) when given, else the channel's own
// (from /etc/resolv.conf). `where` names the servers in errors (" on <server>").
Result<std::vector<std::string>> Lookup(const std::string& host, IpVersion ip, std::chrono::milliseconds timeout,
                                        const std::string& servers, const std::string& where) {
  auto lib = LoadAres();
  ZTRY(lib);
  const AresLib& L = **lib;
  ares_options opts{};
  // This is the limit of one try. With two tries, a whole lookup can take longer than timeout.
  opts.timeout = static_cast<int>(timeout.count());
  opts.tries = 2;
  // An array because the option is a non-const char pointer. "f" is the hosts file and "b" is DNS,
  // tried in that order.
  char lookups[] = "fb";
  opts.lookups = lookups;
  // Declared before the channel: destroying the channel answers a query still pending
  // (ARES_EDESTRUCTION) into it.
  Answer a;
  a.lib = &L;
  ares_channel ch = nullptr;
  // c-ares reads only the fields named in the mask, so a new option needs its flag here as well.
  if (int rc = L.init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
    return Err(std::string("c-ares: ") + L.strerror(rc));
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(L.destroy)> guard(ch, L.destroy);
  if (!servers.empty()) {
    if (int rc = L.set_servers_ports_csv(ch, servers.c_str()); rc != ARES_SUCCESS) {
      return Errf("dns server {}: {}", servers, L.strerror(rc));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = ip == IpVersion::V4 ? AF_INET : ip == IpVersion::V6 ? AF_INET6 : AF_UNSPEC;
  L.getaddrinfo(ch, host.c_str(), nullptr, &hints, OnAnswer, &a);
  RunChannel(L, ch, a);
  if (!a.done || a.status != ARES_SUCCESS) {
    return Errf("lookup {}{}: {}", host, where, L.strerror(a.done ? a.status : ARES_ETIMEOUT));
  }
  // Reached when the query succeeded but left no usable address; callers may thus rely on a
  // non-empty list.
  if (a.addrs.empty()) return Errf("lookup {}{}: no such host", host, where);
  return a.addrs;
}

}  // namespace

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // inet_pton is strict: "10.1" and a bracketed "[::1]" are not literals and would be looked up as
  // names.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void SetDnsFallback(DnsFallback servers) { Fallback() = std::move(servers); }

std::string DnsServersForClients() {
  // Empty both when resolv.conf serves the client and when no fallback is set.
  if (ResolvConfHasServers() || !Fallback()) return "";
  return Join(Fallback()(), ",");
}

Result<std::vector<std::string>> ResolveHost(const std::string& host, IpVersion ip, std::chrono::milliseconds timeout) {
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  std::string servers;
  if (!ResolvConfHasServers()) {
    std::vector<std::string> fb = Fallback() ? Fallback()() : std::vector<std::string>{};
    if (fb.empty()) {
      return Errf("lookup {}: no DNS server: /etc/resolv.conf names none, the properties net.dns1 to net.dns4 "
                  "are unset and the setting fallback_dns is empty",
                  host);
    }
    servers = Join(fb, ",");
  }
  return Lookup(host, ip, timeout, servers, "");
}

Result<std::vector<std::string>> ResolveVia(const std::string& server, const std::string& host, IpVersion ip,
                                            std::chrono::milliseconds timeout) {
  return Lookup(host, ip, timeout, server, " on " + server);
}

}  // namespace zorvane
