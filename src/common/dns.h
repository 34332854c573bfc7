#pragma once
// Name lookups, all through c-ares (queries over UDP, /etc/hosts first): through one given
// DNS server for downloads that must not depend on the box's own resolver, or through the
// system's servers for everything else, so that no lookup depends on the C library's name
// service modules, which a static executable does not have. c-ares is loaded on first use.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http.h"

namespace zorvane {

// Whether host is an IPv4 or IPv6 address rather than a name.
bool IsIPLiteral(const std::string& host);

// The servers to ask when /etc/resolv.conf names none (an Android box has no such file):
// set once at start-up, before lookups run; called only when needed.
using DnsFallback = std::function<std::vector<std::string>()>;
void SetDnsFallback(DnsFallback servers);

// Addresses of host (an address is returned as it is) through the system's DNS servers:
// those of /etc/resolv.conf, else the fallback's. Each try waits at most `timeout`. Errors:
// "lookup <host>: <why>".
Result<std::vector<std::string>> ResolveHost(const std::string& host, IpVersion ip, std::chrono::milliseconds timeout);

// The servers that clients with a resolver of their own (curl built with c-ares) must be
// given, "ip,ip:port": the fallback's when /etc/resolv.conf names none, else empty.
std::string DnsServersForClients();

// The server as "ip:port" or "[ip6]:port", checked the way a UDP address is read: a host name
// is looked up with the system resolver, the port must be a number. Fails with the reason.
Result<std::string> ParseDnsServer(const std::string& hostport);

// Addresses of host (a name, or an address returned as it is) that the server answers with,
// each try waiting at most `timeout`. /etc/hosts is read first, as Go's resolver does.
Result<std::vector<std::string>> ResolveVia(const std::string& server, const std::string& host,
                                            IpVersion ip, std::chrono::milliseconds timeout);

}  // namespace zorvane
