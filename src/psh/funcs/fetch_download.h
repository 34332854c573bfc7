#pragma once
// The network steps of the downloader: size probe, checksum URL and the download itself.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/http.h"

namespace zorvane::psh::funcs {

class TokenState;

struct DownloadOptions {
  std::string workspace;  // may be empty
  std::string fetch_dir;
  IpVersion ip = IpVersion::Any;
  std::string dns;                     // "ip:port" of the DNS server to ask, or empty
  std::chrono::seconds timeout{0};     // one download, body included; 0: none
  bool ignore_token = false;
  bool progress = false;               // a progress line on standard error
};

class Downloader {
 public:
  explicit Downloader(DownloadOptions o) : o_(std::move(o)) {}
  const std::string& FetchDir() const { return o_.fetch_dir; }
  // getFileSize: the size a HEAD request declares; via_dns asks the given DNS server (the
  // default client again when none was given).
  Result<uint64_t> GetFileSize(const std::string& url, bool via_dns) const;
  // getMd5sum: the body of url, or empty (the reason printed).
  std::string GetMd5sum(const std::string& url, bool via_dns) const;
  // httpDownload: uri into `dst` (the cache file), checked against `expect` when given.
  Result<> Download(const std::string& uri, const std::string& expect, const std::string& dst) const;

 private:
  // A request with the download client's settings; via_dns pins the addresses that the
  // given DNS server answers for the URL's host.
  Result<HttpRequest> Request(const std::string& method, const std::string& url, bool via_dns) const;
  // The GET itself, with the token state held.
  Result<> Transfer(const std::string& uri, const std::string& expect, const std::string& dst,
                    TokenState& state) const;
  DownloadOptions o_;
};

}  // namespace zorvane::psh::funcs
