/*
 * Implements the `fetch` and `verifyhash` commands. RunFetch parses the arguments, turns them into
 * downloader options and gives the remaining words, as URIs, to Fetch. Fetch settles the expected
 * checksum once, then tries the URIs in order until one succeeds. An attempt goes from the
 * cheapest source to the dearest: the output already in place, the cached copy, then a download
 * into the cache followed by a copy to the output. Without an expected checksum neither existing
 * file can be accepted, so the download is always made.
 */
#include "psh/funcs/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/digest.h"
#include "common/dns.h"
#include "common/fileutil.h"
#include "common/goargs.h"
#include "common/number.h"
#include "psh/funcs/fetch_download.h"
#include "psh/funcs/fetch_files.h"

namespace zorvane::psh::funcs {

namespace {

// 50 MiB (50 * 1024 * 1024), used for the disk space checks when the server does not tell the
// size.
constexpr uint64_t kAssumedSize = 52428800;

bool IsHttpUrl(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// Every line end and blank taken out of a checksum file's text.
std::string SquashChecksum(const std::string& body) {
  // "ab c\r\n" becomes "abc"; a body of nothing but blanks becomes empty, which ExpectedHash
  // treats as a failed request.
  std::string out;
  for (char c : body) {
    if (c != '\r' && c != '\n' && c != ' ') out += c;
  }
  return out;
}

class Fetch {
 public:
  explicit Fetch(Downloader& dl) : dl_(dl) {}
  Result<> Run(const std::vector<std::string>& uris, const std::string& hash, const std::string& output);

 private:
  // One URI's attempt: done when the output is in place, else the attempt's error.
  Result<> TryUri(const std::string& uri);
  std::string ExpectedHash(const std::string& hash);
  bool HasHash(const std::string& path) const;

  // Held by reference: the downloader must outlive this object.
  Downloader& dl_;
  std::string expect_;
  std::string output_;
};

bool Fetch::HasHash(const std::string& path) const {
  // With no expected checksum nothing matches, so an existing file is never taken as good just
  // because it is there.
  if (expect_.empty() || !FileExists(path)) return false;
  auto sum = Md5OfFile(path);
  return sum && *sum == expect_;
}

// A hash that is not an http(s) URL is used as it stands. A URL is requested plainly first, then
// with the IP version and DNS options. If both give nothing, the URL itself is returned: it equals
// no MD5, so the later check fails instead of being skipped as it would be for an empty string.
std::string Fetch::ExpectedHash(const std::string& hash) {
  if (!IsHttpUrl(hash)) return hash;
  std::string sum = SquashChecksum(dl_.GetMd5sum(hash, false));
  if (sum.empty()) sum = SquashChecksum(dl_.GetMd5sum(hash, true));
  return sum.empty() ? hash : sum;
}

Result<> Fetch::TryUri(const std::string& uri) {
  // An attempt that ends at a check fails with the size probe's error, or with "download
  // failed" when the probe worked or was not reached.
  Error failed{"download failed"};
  if (!IsHttpUrl(uri)) {
    fmt::print(stderr, "unsupported uri scheme: {} \n", uri);
    return tl::unexpected(failed);
  }
  if (!output_.empty() && HasHash(output_)) return {};
  // The cache file is named by the MD5 of the URI, not of the content. The same URI with another
  // expected checksum therefore meets the same file, fails HasHash and is downloaded again over
  // it.
  const std::string cache = JoinPath(dl_.FetchDir(), Md5Hex(uri));
  if (HasHash(cache)) {
    fmt::print(stderr, "cache match, copy from cache\n");
    auto r = CopyFile(cache, output_);
    if (!r) fmt::print(stderr, "cache match, but copy failed {} \n", r.error().msg);
    return r;
  }
  uint64_t size = kAssumedSize;
  auto probed = dl_.GetFileSize(uri, false);
  // The second probe applies the IP version and DNS options, which the first one leaves out.
  if (!probed) probed = dl_.GetFileSize(uri, true);
  if (probed) {
    size = *probed;
  } else {
    fmt::print(stderr, "uri {} get size failed : {} assume as {} \n", uri, probed.error().msg, kAssumedSize);
    failed = probed.error();
  }
  if (!DiskSpaceCheck(dl_.FetchDir(), size)) {
    fmt::print(stderr, "uri {} space check failed \n", uri);
    return tl::unexpected(failed);
  }
  // The cache and the output each receive a full copy, so the output's directory is checked as
  // well.
  if (!output_.empty() && !DiskSpaceCheck(DirName(output_), size)) {
    fmt::print(stderr, "dst space check failed \n");
    return tl::unexpected(failed);
  }
  if (auto r = dl_.Download(uri, expect_, cache); !r) {
    fmt::print(stderr, "download {} failed, expectHash=({}), error: {} \n", uri, expect_, r.error().msg);
    return r;
  }
  if (auto r = CopyFile(cache, output_); !r) {
    fmt::print(stderr, "copy cache file to dst failed: {} \n", r.error().msg);
    return r;
  }
  return {};
}

Result<> Fetch::Run(const std::vector<std::string>& uris, const std::string& hash, const std::string& output) {
  output_ = output;
  if (!output_.empty()) {
    ZTRY(MkdirAll(DirName(output_), 0755));
  }
  if (auto r = MkdirAll(dl_.FetchDir(), 0755); !r) {
    fmt::print(stderr, "create cache dir failed : {}\n", r.error().msg);
    return r;
  }
  // Worked out once, before the loop, because every URI is expected to deliver the same content.
  expect_ = ExpectedHash(hash);
  // Stays the result when the list of URIs is empty; otherwise the last URI's error replaces it.
  Result<> last = Err("download failed");
  for (const auto& uri : uris) {
    if (last = TryUri(uri); last) return {};
  }
  return last;
}

struct Options {
  std::string output, hash, proto, dns, timeout = "0";
  bool ignore_token = false;
};

void AddOptions(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.output, "output path");
  app.add_option("-m,--hash", o.hash, "file checksum [optional]");
  app.add_option("--timeout", o.timeout)->type_name("INT");
  app.add_option("--proto", o.proto);
  app.add_flag("--ignore-token", o.ignore_token, "don't check the rate limit token");
  app.add_option("--dns", o.dns);
}

// Turns the raw option texts into typed settings and stops at the first bad one. The workspace and
// the cache folder are not set here; RunFetch adds them afterwards.
Result<DownloadOptions> CheckOptions(const Options& o) {
  DownloadOptions d;
  if (o.proto.empty() || o.proto == "tcp") {
    d.ip = IpVersion::Any;
  } else if (o.proto == "tcp4") {
    d.ip = IpVersion::V4;
  } else if (o.proto == "tcp6") {
    d.ip = IpVersion::V6;
  } else {
    return Errf("unsupported proto: {}", o.proto);
  }
  if (!o.dns.empty()) {
    auto server = ParseDnsServer(o.dns);
    if (!server) return Errf("{} is not dns address, example: 8.8.8.8:53", o.dns);
    d.dns = *server;
  }
  auto t = ParseGoFlagNumber<long>("timeout", o.timeout);
  ZTRY(t);
  // Zero, the default, and negative numbers set no time limit here.
  if (*t >= 1) d.timeout = std::chrono::seconds(*t);
  d.ignore_token = o.ignore_token;
  // The progress line rewrites itself with carriage returns, which would only clutter a log or a
  // pipe.
  d.progress = ::isatty(STDERR_FILENO) == 1;
  return d;
}

}  // namespace

Result<> RunFetch(const std::vector<std::string>& args, const std::string& workspace) {
  CLI::App app{"qzor fetch", "fetch"};
  Options o;
  AddOptions(app, o);
  GoArgsRules rules;
  rules.go_flag = true;
  auto norm = NormalizeGoArgs(args, app, rules);
  ZTRY(norm);
  auto parsed = ParseCanonical(app, norm->words);
  ZTRY(parsed);
  // Both cases print the help text, but only an explicit request for it counts as success; a call
  // without URIs is an error.
  if (*parsed == Parsed::Help || norm->rest.empty()) {
    std::cout << app.help() << std::flush;
    if (*parsed == Parsed::Help) return {};
    return Err("invalid args");
  }
  auto opts = CheckOptions(o);
  ZTRY(opts);
  opts->workspace = workspace;
  opts->fetch_dir = JoinPath(workspace.empty() ? "/" : workspace, ".fetch");
  Downloader dl(*opts);
  return Fetch(dl).Run(norm->rest, o.hash, o.output);
}

Result<> RunVerifyhash(const std::vector<std::string>& args) {
  // Arguments after the second are ignored. The digest is compared as exact text, without
  // trimming.
  if (args.size() < 2) return Err("usage: verify <file> <md5>");
  auto sum = Md5OfFile(args[0]);
  ZTRY(sum);
  if (*sum != args[1]) return Errf("file {} wrong md5", args[0]);
  return {};
}

}  // namespace zorvane::psh::funcs
