#pragma once
// The download token state (".fetch_config.yaml" under "fetch.lock") and the white list of
// URI endings that downloads need no token for.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/lockfile.h"
#include "common/timeutil.h"
#include "common/fields.h"

namespace zorvane::psh::funcs {

inline constexpr int64_t kTokensPerWindow = 10;
inline constexpr int64_t kTokenWindowNs = 24LL * 3600 * 1000000000;

struct UriConfig {
  std::string Uri;
  int64_t Tokens = 0;
  Time TokenTime;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Uri", "Uri", &UriConfig::Uri), Field("Tokens", "Tokens", &UriConfig::Tokens),
                           Field("TokenTime", "TokenTime", &UriConfig::TokenTime));
  }
};

struct FetchConfig {
  std::string ConfigPath;
  std::vector<UriConfig> Configs;
  static constexpr auto Fields() {
    return std::make_tuple(Field("ConfigPath", "ConfigPath", &FetchConfig::ConfigPath),
                           Field("Configs", "Configs", &FetchConfig::Configs));
  }
};

// The token state of one download: loaded with "fetch.lock" held, saved and unlocked by Close.
class TokenState {
 public:
  // loadFetchConfig: waits up to `wait` for the lock.
  static Result<TokenState> Load(const std::string& fetch_dir, LockFile::Wait wait);
  // checkDownloadToken: allows or refuses ("no token") a download of uri at `now`.
  Result<> Check(const std::string& uri, const Time& now);
  // putDownloadToken: the first entry of uri loses a token.
  void Put(const std::string& uri);
  // closeFetchConfig: saves the state and releases the lock.
  Result<> Close();

  const FetchConfig& Record() const { return rec_; }

 private:
  std::string fetch_dir_;
  FetchConfig rec_;
  LockFile lock_;
};

// The white list (".fetch_white.yaml"), written with the default list when unreadable.
std::vector<std::string> LoadWhiteList(const std::string& fetch_dir);

}  // namespace zorvane::psh::funcs
