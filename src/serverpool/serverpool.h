#pragma once
// Per-client ranking of servers: every client prefers the server whose hash of address,
// port and client id is highest, so clients spread over the servers and a changed list
// moves only the clients whose preferred server went away.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvane::serverpool {

struct Server {
  std::string Address;
  uint64_t Port = 0;
  std::map<std::string, std::any> Extras;

  std::string String() const;  // "address:port"
};

// "[a:p b:p ...]"
std::string FormatServers(const std::vector<Server>& list);

struct serverRank {
  Server server;
  std::string rank;
};

// Lowercase hex MD5 of address, decimal port and client id, concatenated.
std::string rankOfServer(const Server& s, const std::string& cid);

// Reaches a server; part of the pool's interface for other clients, unused by the agent.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<> Connect(const std::string& address, uint64_t port,
                           const std::map<std::string, std::any>& extras) = 0;
};

class ServerPool {
 public:
  explicit ServerPool(std::string cid) : Cid(std::move(cid)) {}

  // Appends list and ranks everything again.
  void AddServerList(const std::vector<Server>& list);
  std::vector<Server> GetRankedServers() const;
  // Recomputes every rank; highest first, equal ranks keep their order.
  void RankServer();

  std::string Cid;
  std::shared_ptr<Connection> connector;

 private:
  void RankLocked();
  mutable std::mutex mu_;
  std::vector<Server> rankedServers_;
};

}  // namespace zorvane::serverpool
