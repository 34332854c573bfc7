#pragma once
// Name lookups through one given DNS server (c-ares, queries over UDP), for downloads that
// must not depend on the box's own resolver. c-ares is loaded on the first lookup.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http.h"

namespace zorvane {

// The server as "ip:port" or "[ip6]:port", checked the way a UDP address is read: a host name
// is looked up with the system resolver, the port must be a number. Fails with the reason.
Result<std::string> ParseDnsServer(const std::string& hostport);

// Addresses of host (a name, or an address returned as it is) that the server answers with,
// each try waiting at most `timeout`. /etc/hosts is read first, as Go's resolver does.
Result<std::vector<std::string>> ResolveVia(const std::string& server, const std::string& host,
                                            IpVersion ip, std::chrono::milliseconds timeout);

}  // namespace zorvane
