#include "psh/funcs/fetch_state.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/fileutil.h"
#include "common/codec.h"

namespace zorvane::psh::funcs {

namespace {

// The token state and the white list: 0777 less the umask, and never writable by group or
// others, so that no local user can rewrite them (the state's URIs may carry signed queries).
constexpr mode_t kStateMode = 0777;
constexpr mode_t kLockMode = 0644;
constexpr mode_t kDirMode = 0755;

const std::vector<std::string>& DefaultWhiteList() {
  static const std::vector<std::string> list = {"md5", "MD5", "json", "yaml", "toml", "sh"};
  return list;
}

void SaveWhiteList(const std::string& path, const std::vector<std::string>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  if (auto r = WriteFileAtomicUmask(path, JsonToYaml(j), kStateMode); !r) {
    fmt::print(stderr, "save white list failed : {}\n", r.error().msg);
  }
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Decodes the token state entry by entry: an entry that does not decode is left out and the
// others are kept, so that one mistyped value does not reset every URI's tokens. The error
// is the first one met.
Result<> DecodeState(const Json& doc, FetchConfig& rec) {
  if (!doc.is_object()) return detail::TypeError(doc, "(document)", "object");
  const Json* entries = detail::FindKey(doc, "Configs");
  Json head = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (&*it != entries) head[it.key()] = *it;
  }
  Result<> first;
  auto note = [&](Result<> r) {
    if (!r && first) first = r;
  };
  // A file without the key keeps the path it was read from.
  if (auto top = FromJson<FetchConfig>(head); !top) {
    note(tl::unexpected(top.error()));
  } else if (!top->ConfigPath.empty()) {
    rec.ConfigPath = top->ConfigPath;
  }
  if (entries == nullptr || entries->is_null()) return first;
  if (!entries->is_array()) {
    note(detail::TypeError(*entries, "Configs", "array"));
    return first;
  }
  for (size_t i = 0; i < entries->size(); i++) {
    UriConfig c;
    auto r = detail::FromJsonValue((*entries)[i], c, fmt::format("Configs[{}]", i));
    if (r) rec.Configs.push_back(std::move(c));
    note(r);
  }
  return first;
}

}  // namespace

std::vector<std::string> LoadWhiteList(const std::string& fetch_dir) {
  const std::string path = JoinPath(fetch_dir, ".fetch_white.yaml");
  auto text = ReadFile(path);
  if (!text) {
    fmt::print(stderr, "Unmarshal white list failed : {}\n", text.error().msg);
    SaveWhiteList(path, DefaultWhiteList());
    return DefaultWhiteList();
  }
  auto j = YamlToJson(*text);
  if (!j || !j->is_array()) {
    fmt::print(stderr, "Unmarshal white list failed : {}\n", j ? "not a list of strings" : j.error().msg);
    return DefaultWhiteList();
  }
  std::vector<std::string> list;
  for (const auto& e : *j) {
    if (!e.is_string()) {
      fmt::print(stderr, "Unmarshal white list failed : {}\n", "not a list of strings");
      return DefaultWhiteList();
    }
    list.push_back(e.get<std::string>());
  }
  return list;
}

Result<TokenState> TokenState::Load(const std::string& fetch_dir, LockFile::Wait wait) {
  TokenState st;
  st.fetch_dir_ = fetch_dir;
  st.rec_.ConfigPath = JoinPath(fetch_dir, ".fetch_config.yaml");
  if (auto r = MkdirAll(DirName(st.rec_.ConfigPath), kDirMode); !r) {
    fmt::print(stderr, "create config path failed : {}\n", r.error().msg);
    return tl::unexpected(r.error());
  }
  auto lock = LockFile::Lock(JoinPath(fetch_dir, "fetch.lock"), LockFile::Mode::Exclusive, wait, kLockMode);
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK) {
      fmt::print(stderr, "get Flock timeout\n");
      return Err("get Flock timeout", ETIMEDOUT);
    }
    return tl::unexpected(lock.error());
  }
  st.lock_ = std::move(*lock);
  auto text = ReadFile(st.rec_.ConfigPath);
  if (!text) {
    fmt::print(stderr, "load config file {} failed : {}\n", st.rec_.ConfigPath, text.error().msg);
    return st;
  }
  auto doc = YamlToJson(*text);
  Result<> decoded = doc ? DecodeState(*doc, st.rec_) : Result<>(tl::unexpected(doc.error()));
  if (!decoded) fmt::print(stderr, "Unmarshal config file failed : {}\n", decoded.error().msg);
  return st;
}

Result<> TokenState::Check(const std::string& uri, const Time& now) {
  const auto white = LoadWhiteList(fetch_dir_);
  for (auto& c : rec_.Configs) {
    if (c.Uri != uri) continue;
    for (const auto& w : white) {
      if (EndsWith(uri, w)) return {};
    }
    if (now.UnixNano() - c.TokenTime.UnixNano() > kTokenWindowNs) {
      c.Tokens = kTokensPerWindow;
      c.TokenTime = now;
      return {};
    }
    if (c.Tokens <= 0) return Err("no token");
    return {};
  }
  rec_.Configs.push_back(UriConfig{uri, kTokensPerWindow, now});
  return {};
}

void TokenState::Put(const std::string& uri) {
  for (auto& c : rec_.Configs) {
    if (c.Uri == uri) {
      c.Tokens--;
      return;
    }
  }
}

Result<> TokenState::Close() {
  Result<> saved = WriteFileAtomicUmask(rec_.ConfigPath, EncodeYAML(rec_), kStateMode);
  if (!saved) fmt::print(stderr, "save config failed : {}\n", saved.error().msg);
  lock_.Unlock();
  return saved;
}

}  // namespace zorvane::psh::funcs
