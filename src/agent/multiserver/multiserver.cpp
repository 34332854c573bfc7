/*
 * Picks a management server and connects to it. Dial copies the server list under mu_, has the
 * pool rank it for boxid_ and works down the ranks until a TCP connection succeeds, then records
 * server and connection. IsBestConnection repeats the ranking to compare the recorded server with
 * the first rank, and ForceClose clears the record.
 */
#include "agent/multiserver/multiserver.h"

#include <any>

#include "serverpool/serverpool.h"
#include "tavlo/rw/stream.h"

namespace zorvane::agent::multiserver {

namespace {

constexpr int kAttempts = 3;
constexpr const char* kServerObj = "serverObj";

std::vector<serverpool::Server> Rank(const std::string& boxid,
                                     const std::vector<config::Server>& list) {
  serverpool::ServerPool pool(boxid);
  std::vector<serverpool::Server> servers;
  servers.reserve(list.size());
  for (const auto& s : list) {
    // The whole config::Server travels through the pool as an extra so that Dial can get it back;
    // the any_cast there must name exactly this type or it throws.
    servers.push_back(serverpool::Server{s.IP, static_cast<uint64_t>(s.Port), {{kServerObj, s}}});
  }
  pool.AddServerList(servers);
  return pool.GetRankedServers();
}

}  // namespace

MultiServerDialer::MultiServerDialer(std::string boxid, std::vector<config::Server> servers)
    : serverList_(std::move(servers)), boxid_(std::move(boxid)) {}

void MultiServerDialer::SetServerList(std::vector<config::Server> list) {
  std::lock_guard<std::mutex> l(mu_);
  serverList_ = std::move(list);
}

Result<tavlo::mux::Conn> MultiServerDialer::Dial() {
  std::vector<config::Server> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (serverList_.empty()) return Err("server list is empty");
    // The previous connection belongs to the session that used it; it is not closed here.
    current_ = config::Server{};
    curConn_.reset();
    list = serverList_;
  }
  // Dialing works on the copy without mu_ because it can take long: two unreachable servers need
  // up to 2 x 3 x 10 = 60 seconds at the default time-out. A list set meanwhile counts from the
  // next Dial.
  auto ranked = Rank(boxid_, list);
  ZLOG_INFO(log_, "start dial to ranked servers: {}", serverpool::FormatServers(ranked));
  for (size_t idx = 0; idx < ranked.size(); ++idx) {
    const auto& s = ranked[idx];
    const std::string addr = s.String();
    ZLOG_INFO(log_, "try dial to rank {} server: {}", idx, addr);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      auto c = tavlo::rw::DialTCP(s.Address, static_cast<int>(s.Port), attempt_timeout);
      if (c) {
        tavlo::mux::Conn conn(std::move(*c));
        std::lock_guard<std::mutex> l(mu_);
        current_ = std::any_cast<config::Server>(s.Extras.at(kServerObj));
        curConn_ = conn;
        return conn;
      }
      ZLOG_ERROR(log_, "attempt {}: dial to rank {} server {} failed: {}", attempt, idx, s.Address,
                 c.error().msg);
    }
  }
  return Err("try all but no server available");
}

bool MultiServerDialer::IsBestConnection() const {
  std::lock_guard<std::mutex> l(mu_);
  if (serverList_.empty()) return false;
  // Ranks the present list, so the answer can change after SetServerList without a new connection.
  auto ranked = Rank(boxid_, serverList_);
  return ranked.front().Address == current_.IP &&
         ranked.front().Port == static_cast<uint64_t>(current_.Port);
}

config::Server MultiServerDialer::GetCurrentServer() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_;
}

Result<> MultiServerDialer::ForceClose() {
  tavlo::mux::Conn c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = std::move(curConn_);
    curConn_.reset();
    // The agent's reconnect asks which server it is on right after this.
    current_ = config::Server{};
  }
  // Closed outside mu_, so a slow Close holds up no other caller; an empty c means no connection
  // was recorded.
  if (c) (void)c->Close();
  return {};
}

}  // namespace zorvane::agent::multiserver
