/*
 * Reads a folder into the configuration that the server hands to agents, and watches it for
 * changes. LoadFolder collects the scripts at the top level, applies device.yaml and adds each
 * script as one configuration. FolderWatcher compares FolderSignature from one look to the next on
 * its own thread and loads the folder only when the signature differs. The callback runs on that
 * thread and gets the failed loads as well as the good ones.
 */
#include "devserver/folder.h"

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/fileutil.h"
#include "common/strutil.h"
#include "common/codec.h"

namespace zorvane::devserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeviceFile = "device.yaml";

// One executable extension of device.yaml: its content inline or from a file of the folder.
struct executableEntry {
  std::string Name;
  std::string File;
  std::string Content;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &executableEntry::Name),
                           Field("File", "file", &executableEntry::File),
                           Field("Content", "content", &executableEntry::Content));
  }
};

struct deviceFile {
  StringMap Extras;
  config::DeviceVersion DesiredVersion;
  std::vector<executableEntry> Executables;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Extras", "extras", &deviceFile::Extras),
                           Field("DesiredVersion", "desiredVersion", &deviceFile::DesiredVersion),
                           Field("Executables", "executables", &deviceFile::Executables));
  }
};

// The first four bytes of the SHA-256 as eight hex digits: enough to tell edits apart, and short
// enough to read in a printed line.
std::string ShortDigest(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (int i = 0; i < 4; i++) out += fmt::format("{:02x}", d[i]);
  return out;
}

Result<> ApplyDeviceFile(const std::string& dir, config::DeviceConfig& dev) {
  const std::string path = JoinPath(dir, kDeviceFile);
  // The file is optional; without it dev keeps its defaults.
  if (!FileExists(path)) return {};
  auto text = ReadFile(path);
  ZTRY(text);
  auto j = YamlToJson(*text);
  if (!j) return WrapErr(j.error(), "{}: {}", kDeviceFile);
  // A file of comments only is an empty document.
  auto df = j->is_null() ? Result<deviceFile>() : FromJson<deviceFile>(*j);
  if (!df) return WrapErr(df.error(), "{}: {}", kDeviceFile);
  // dev is filled step by step, so an error further down leaves it half done. LoadFolder then
  // returns the error and drops it.
  dev.Extras = df->Extras;
  dev.DesiredVersion = df->DesiredVersion;
  for (const auto& e : df->Executables) {
    if (!ValidPathComponent(e.Name)) return Errf("{}: invalid executable name {}", kDeviceFile, Quote(e.Name));
    std::string content = e.Content;
    // A file wins over inline content when both are given. A path starting with "/" is taken as it
    // is, any other is relative to the folder.
    if (!e.File.empty()) {
      auto c = ReadFile(e.File[0] == '/' ? e.File : JoinPath(dir, e.File));
      if (!c) return WrapErr(c.error(), "{}: executable {}: {}", kDeviceFile, e.Name);
      content = *c;
    }
    dev.Extensions.ExecutableExtensions.push_back({e.Name, Bytes(content.begin(), content.end())});
  }
  return {};
}

// The configuration of one script; its version is the header's "version" when given, else
// a digest of the text, so that every edit shows as a new version.
Result<config::Config> LoadScript(const fs::path& file) {
  config::Config c;
  std::string name = file.filename().string();
  // Cuts the three characters of ".sh", so "web.sh" becomes "web". LoadFolder passes only names
  // that are longer than the suffix.
  c.Name = name.substr(0, name.size() - 3);
  ZTRY(c.FromScriptFile(file.string()));
  auto headers = config::kvFromHeaders(c.Scripts);
  auto v = headers.find("version");
  c.Version = v != headers.end() ? v->second : ShortDigest(c.Scripts);
  return c;
}

}  // namespace

Result<FolderConfig> LoadFolder(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> scripts;
  // The error_code forms do not throw: a failing step ends the loop and is reported after it,
  // while an entry whose type cannot be read is just left out.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fe;
    if (name.size() > 3 && HasSuffix(name, ".sh") && it->is_regular_file(fe)) scripts.push_back(it->path());
  }
  if (ec) return Errf("read folder {}: {}", dir, ec.message());
  // Directory order is unspecified; sorting gives the bundle the same order at every load.
  std::sort(scripts.begin(), scripts.end());

  FolderConfig out;
  // An error in device.yaml fails the whole load, whereas a script that cannot be loaded is listed
  // in skipped and the others go on.
  ZTRY(ApplyDeviceFile(dir, out.device));
  for (const auto& file : scripts) {
    auto c = LoadScript(file);
    if (!c) {
      out.skipped.push_back(file.filename().string() + ": " + c.error().msg);
      continue;
    }
    config::NodeLevelConfig entry;
    entry.InlineConfig = std::move(*c);
    out.device.ConfigBundle.push_back(std::move(entry));
  }
  return out;
}

std::string FolderSignature(const std::string& dir) {
  std::vector<std::string> items;
  std::error_code ec;
  // Unlike LoadFolder this descends into subfolders, so an edit to an executable kept there counts
  // as a change too.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto size = it->file_size(e2);
    auto mtime = it->last_write_time(e2).time_since_epoch().count();
    // The time catches edits that keep the size, and the path catches renames.
    items.push_back(fmt::format("{}\t{}\t{}", it->path().string(), size, mtime));
  }
  // The error becomes part of the signature, so a folder that disappears counts as a change and
  // its load error reaches the callback once.
  if (ec) items.push_back("error: " + ec.message());
  std::sort(items.begin(), items.end());
  return Join(items, "\n");
}

// Without a known signature the first look always calls on_change; with one, only if the folder
// differs from it.
FolderWatcher::FolderWatcher(std::string dir,
                             std::function<void(const Result<FolderConfig>&)> on_change,
                             std::optional<std::string> known, std::chrono::milliseconds period)
    : dir_(std::move(dir)), on_change_(std::move(on_change)), known_(std::move(known)), period_(period) {
  thread_ = std::thread([this] { Run(); });
}

FolderWatcher::~FolderWatcher() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the lock, so the change cannot fall between the waiter's check and its sleep and
    // be missed. The join waits for a running callback, so the watcher must not be destroyed from
    // inside on_change.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FolderWatcher::Run() {
  std::optional<std::string> last = known_;
  for (;;) {
    std::string sig = FolderSignature(dir_);
    if (sig != last) {
      // The signature was taken before the load, so an edit made during the load shows at the next
      // look. A load that fails is not repeated until the folder changes again.
      last = sig;
      on_change_(LoadFolder(dir_));
    }
    std::unique_lock<std::mutex> lk(mu_);
    // Sleeps for one period, or returns at once when the destructor sets stop_. The callback above
    // runs without the lock.
    if (cv_.wait_for(lk, period_, [&] { return stop_; })) return;
  }
}

}  // namespace zorvane::devserver
