#include "serverpool/serverpool.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace zorvane::serverpool {

std::string Server::String() const { return fmt::format("{}:{}", Address, Port); }

std::string FormatServers(const std::vector<Server>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += list[i].String();
  }
  return out + "]";
}

std::string rankOfServer(const Server& s, const std::string& cid) {
  const std::string text = s.Address + std::to_string(s.Port) + cid;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

void ServerPool::AddServerList(const std::vector<Server>& list) {
  std::lock_guard<std::mutex> l(mu_);
  rankedServers_.insert(rankedServers_.end(), list.begin(), list.end());
  RankLocked();
}

std::vector<Server> ServerPool::GetRankedServers() const {
  std::lock_guard<std::mutex> l(mu_);
  return rankedServers_;
}

void ServerPool::RankServer() {
  std::lock_guard<std::mutex> l(mu_);
  RankLocked();
}

void ServerPool::RankLocked() {
  std::vector<serverRank> ranks;
  ranks.reserve(rankedServers_.size());
  for (auto& s : rankedServers_) {
    std::string rank = rankOfServer(s, Cid);
    ranks.push_back({std::move(s), std::move(rank)});
  }
  std::stable_sort(ranks.begin(), ranks.end(),
                   [](const serverRank& a, const serverRank& b) { return a.rank > b.rank; });
  rankedServers_.clear();
  for (auto& r : ranks) rankedServers_.push_back(std::move(r.server));
}

}  // namespace zorvane::serverpool
