// The device information document: identity, time, load, disks, network cards and routes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mntent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/device.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/strutil.h"
#include "common/timeutil.h"
#include "localapi/internal.h"

namespace zorvane::localapi::detail {

namespace {

const logging::Module kLog{"localapi"};

using OrderedJson = nlohmann::ordered_json;

// The presence of "boxids" decides the source. When it exists, only the ReadIdentity callback is
// asked, and a failure there gives an empty identity without falling back to "id". The plain "id"
// file supplies just the first member.
Identity ReadIdentity(const LocalHttpServer& s) {
  if (s.Workspace.empty()) return {};
  const std::string boxids = JoinPath(s.Workspace, "boxids");
  if (!FileExists(boxids)) {
    auto id = ReadFile(JoinPath(s.Workspace, "id"));
    return Identity{id ? std::string(TrimSpace(*id)) : "", "", ""};
  }
  if (!s.ReadIdentity) return {};
  auto ids = s.ReadIdentity(boxids);
  return ids ? *ids : Identity{};
}

// The boot time in whole seconds at the local offset; the zero time when unknown.
Time BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (stat) {
    for (auto line : SplitView(*stat, "\n")) {
      if (!HasPrefix(line, "btime ")) continue;
      long long sec = 0;
      // sscanf needs a terminated string, which a view into the file's text is not, hence the
      // copy.
      if (std::sscanf(std::string(line).c_str(), "btime %lld", &sec) == 1) {
        return Time::FromUnix(sec, 0, LocalOffset(sec));
      }
    }
  }
  return Time{};
}

void Loads(OrderedJson& j) {
  double l[3] = {0, 0, 0};
  if (auto text = ReadFile("/proc/loadavg")) {
    // All three values or none: a partly parsed line is reset to zeros, so the document never
    // mixes real and default loads.
    if (std::sscanf(text->c_str(), "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = 0;
  }
  j["load1"] = l[0];
  j["load5"] = l[1];
  j["load15"] = l[2];
}

// ---- network cards ----

std::string FlagNames(unsigned flags) {
  // The order of this table is the order in the output: a card with IFF_RUNNING, IFF_UP and
  // IFF_LOOPBACK set gives "up|loopback|running". Bits not listed are dropped, and "0" stands for
  // none of these.
  static const std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "up"},         {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::vector<std::string> set;
  for (auto [bit, name] : names) {
    if (flags & bit) set.emplace_back(name);
  }
  return set.empty() ? "0" : Join(set, "|");
}

std::string MacText(const unsigned char* addr, size_t len) {
  // An address of zeros, as the loopback card has, becomes an empty text; so does one of length 0,
  // since all_of holds for an empty range.
  if (std::all_of(addr, addr + len, [](unsigned char b) { return b == 0; })) return "";
  std::string out;
  for (size_t i = 0; i < len; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", addr[i]);
  return out;
}

int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* b;
  size_t n;
  if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, n = 16;
  } else {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), n = 4;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// What getifaddrs reports about one interface, collected from its several list entries.
struct Card {
  unsigned flags = 0;
  std::string mac;
  std::vector<std::string> ip4, ip6;
};

// getifaddrs yields an entry per address, so entries are first merged by interface name, then
// numbered, given their MTU and sorted by index. If the list cannot be read, the result is JSON
// null, not an empty array.
OrderedJson NetCards() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nullptr;
  std::map<std::string, Card> cards;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    Card& c = cards[a->ifa_name];
    c.flags = a->ifa_flags;
    // An interface may come without an address; its card and flags are recorded by then, so it is
    // still listed.
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The reported hardware address length can exceed the array, as with the 20 bytes of
      // InfiniBand, so it is limited to what sll_addr holds.
      c.mac = MacText(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (family == AF_INET || family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      ::inet_ntop(family, src, buf, sizeof buf);
      (family == AF_INET ? c.ip4 : c.ip6).push_back(fmt::format("{}/{}", buf, PrefixLen(a->ifa_netmask)));
    }
  }
  ::freeifaddrs(list);

  // Serves only as a handle for the MTU query; without it the cards are still listed, with an MTU
  // of 0.
  auto sock = SocketFd(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  std::vector<std::pair<unsigned, OrderedJson>> rows;
  for (auto& [name, c] : cards) {
    const unsigned index = ::if_nametoindex(name.c_str());
    int mtu = 0;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    if (sock && ::ioctl(sock->get(), SIOCGIFMTU, &req) == 0) mtu = req.ifr_mtu;
    OrderedJson r;
    r["Index"] = index;
    r["MTU"] = mtu;
    r["Name"] = name;
    r["MAC"] = c.mac;
    r["Flags"] = FlagNames(c.flags);
    r["Ip4"] = Join(c.ip4, ",");
    r["Ip6"] = Join(c.ip6, ",");
    rows.emplace_back(index, std::move(r));
  }
  // The map delivers the cards by name. A stable sort keeps that order among equal indexes, such
  // as the 0 returned for an interface that has vanished since the listing.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson out = OrderedJson::array();
  for (auto& [index, r] : rows) out.push_back(std::move(r));
  return out;
}

// ---- routes ----

struct RouteAttrs {
  // An empty text means that the route message did not carry the attribute.
  std::string dst, gw, src;
  int dst_len = 0;
  int oif = 0;
  uint32_t table = 0;
};

std::string Ip4Text(const void* data) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, data, buf, sizeof buf);
  return buf;
}

std::string RouteLine(const rtmsg& rt, const RouteAttrs& a) {
  std::vector<std::string> f;
  // A route without a destination but with a gateway is the default route; with neither, the text
  // after "dst: " stays empty.
  std::string dst = !a.dst.empty() ? fmt::format("{}/{}", a.dst, a.dst_len) : !a.gw.empty() ? "default" : "";
  f.push_back("dst: " + dst);
  if (!a.gw.empty()) f.push_back("gw: " + a.gw);
  char name[IF_NAMESIZE] = {0};
  // Device and scope are printed together or not at all: an interface that is gone by now loses
  // both.
  if (a.oif > 0 && ::if_indextoname(static_cast<unsigned>(a.oif), name)) {
    f.push_back(std::string("dev: ") + name);
    f.push_back(fmt::format("scope: {}", rt.rtm_scope));
  }
  if (!a.src.empty()) f.push_back("src: " + a.src);
  return Join(f, " ");
}

// The kernel's IPv4 routes of the main table, one line each; empty when they cannot be listed.
std::string KernelRoutes() {
  auto fd = SocketFd(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (!fd) return "";
  // Limits each wait to 5 seconds. A timeout makes recv fail, which ends the listing with an empty
  // text instead of blocking the request.
  timeval tv{5, 0};
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETROUTE;
  // A dump is answered by a series of messages that may span several datagrams, so the loop below
  // receives until NLMSG_DONE. An error before that discards the lines gathered, so a partial
  // table is never returned.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  if (::send(fd->get(), &req, sizeof req, 0) < 0) return "";
  std::vector<std::string> lines;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_DONE) return Join(lines, "\n");
      if (nh->nlmsg_type == NLMSG_ERROR) return "";
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      RouteAttrs a;
      // The header field has only 8 bits; a table number above 255 arrives in RTA_TABLE, which
      // overrides this value in the loop below.
      a.table = rt->rtm_table;
      a.dst_len = rt->rtm_dst_len;
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* at = RTM_RTA(rt); RTA_OK(at, alen); at = RTA_NEXT(at, alen)) {
        const void* d = RTA_DATA(at);
        switch (at->rta_type) {
          case RTA_DST: a.dst = Ip4Text(d); break;
          case RTA_GATEWAY: a.gw = Ip4Text(d); break;
          case RTA_PREFSRC: a.src = Ip4Text(d); break;
          case RTA_OIF: a.oif = *static_cast<const int*>(d); break;
          case RTA_TABLE: a.table = *static_cast<const uint32_t*>(d); break;
          default: break;
        }
      }
      // Tested after the attributes have been read, because RTA_TABLE may have replaced the number
      // from the header.
      if (a.table == RT_TABLE_MAIN) lines.push_back(RouteLine(*rt, a));
    }
  }
}

// ---- disks ----

std::set<std::string> PhysicalFsTypes() {
  std::set<std::string> out;
  if (auto text = ReadFile("/proc/filesystems")) {
    for (auto line : SplitView(*text, "\n")) {
      // Lines starting with "nodev" name types without a block device, such as proc and tmpfs. The
      // others hold a tab and the type name, hence the trim.
      if (line.empty() || HasPrefix(line, "nodev")) continue;
      out.emplace(TrimSpace(line));
    }
  }
  return out;
}

std::string PartitionTable() {
  std::vector<std::string> lines{"device    total   used    free    use    mountpoint    fstype    opts"};
  FILE* f = ::setmntent("/proc/self/mounts", "re");
  // Without a mount table the result is the heading alone.
  if (!f) return lines[0];
  const std::set<std::string> physical = PhysicalFsTypes();
  mntent ent{};
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    const std::string dev = ent.mnt_fsname, dir = ent.mnt_dir, type = ent.mnt_type, opts = ent.mnt_opts;
    if (dev == "none" || !physical.count(type)) continue;
    uint64_t total = 0, used = 0, free = 0;
    struct statvfs st{};
    if (::statvfs(dir.c_str(), &st) == 0) {
      // Widened before multiplying, so that large disks do not overflow where the block counts are
      // 32 bits wide.
      total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
      // Free is what unprivileged users may still take, while used is based on all free blocks, so
      // the two need not add up to the total. With 100 blocks of 4096 bytes, 10 free and 5 of them
      // available, total is 409600, used 368640, free 20480 and the share 90.0%.
      free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    } else {
      // The row is still written, with zeros; the test of total below avoids dividing by zero.
      ZLOG_WARN(kLog, "get usage of {} failed, {}", dir, SysError("statfs", dir, errno).msg);
    }
    const double share = total ? static_cast<double>(used) / static_cast<double>(total) * 100 : 0;
    lines.push_back(fmt::format("{}    {}    {}    {}    {:.1f}%    {}    {}    {}", dev, total, used, free, share, dir,
                                type, opts));
  }
  ::endmntent(f);
  return Join(lines, "\n");
}

}  // namespace

// Members appear in the order they are assigned, since the JSON type keeps insertion order. Most
// sources fall back to an empty or zero value instead of failing, so a document is produced even
// on a limited system. The stop token reaches only the two external commands.
std::string DeviceInfoJson(const LocalHttpServer& s, std::stop_token stop) {
  const Identity id = ReadIdentity(s);
  OrderedJson j;
  j["sn"] = GetBoxSN(s.Workspace);
  j["workspace"] = s.Workspace;
  j["box_id"] = id.box_id;
  j["supplier_id"] = id.supplier_id;
  j["supplier_device_id"] = id.supplier_device_id;
  j["SystemTime"] = FormatRFC3339Nano(Now());
  j["system_uptime"] = FormatRFC3339Nano(BootTime());
  Loads(j);
  CommandResult df = RunCommand(s, {"df"}, stop);
  if (!df.failure.empty()) ZLOG_WARN(kLog, "df failed, {}", df.failure);
  // Any unsuccessful exit of df discards its output, even if it printed some rows, and the table
  // is built from the mount list instead. The two forms have different columns.
  j["disks"] = df.failure.empty() ? df.out : PartitionTable();
  j["netcards"] = NetCards();
  j["default_route"] = "";
  CommandResult ip = RunCommand(s, {"ip", "route"}, stop);
  j["routes"] = ip.failure.empty() ? ip.out : KernelRoutes();
  // Command output and file contents may hold bytes that are not valid UTF-8; the replace handler
  // substitutes them, where the default handler would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace zorvane::localapi::detail
