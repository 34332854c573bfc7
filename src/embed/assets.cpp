/*
 * Looks up gzip-compressed programs linked into the executable, inflates them in memory and writes
 * them into a directory. Asset and AssetInfo share Find, so both accept a name with either kind of
 * slash. RestoreAsset takes the mode from the entry and passes on to RestoreAssetMode, which has
 * the whole content in hand before it makes a directory or replaces a file. The two stores are
 * built on first use and only view the linked bytes; the utility script needs no store because it
 * is not compressed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "embed/embed.h"
#include "embed/fsutil.h"

extern "C" {
// Each pair marks the first byte and the byte after the last, so a length is end minus begin and
// no terminating zero is relied on.
extern const char zv_bash_gz_begin[], zv_bash_gz_end[];
extern const char zv_busybox_gz_begin[], zv_busybox_gz_end[];
extern const char zv_qzutils_sh_begin[], zv_qzutils_sh_end[];
// {uncompressed size, modification time}
extern const int64_t zv_bash_meta[2];
extern const int64_t zv_busybox_meta[2];
}

namespace zorvane::embed {

namespace {

std::string Normalize(std::string_view name) {
  std::string n(name);
  for (auto& c : n)
    if (c == '\\') c = '/';
  return n;
}

// Go's %q for the plain names used here.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

Result<std::string> Gunzip(std::string_view gz, size_t size_hint) {
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer, so Z_STREAM_END is reached only after
  // the checksum and length have matched.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err("gzip: cannot initialise inflate");
  std::string out;
  out.resize(size_hint > 0 ? size_hint : gz.size() * 3);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (true) {
    // A wrong hint costs only a resize. The extra 4096 lets even a zero-sized buffer grow: empty
    // input without a hint goes from 0 to 4096 bytes and then ends as "unexpected EOF".
    if (zs.total_out == out.size()) out.resize(out.size() * 2 + 4096);
    // Worked out anew in each round, because a resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // No progress and no input left means the stream was cut short; with input left, the next
    // round offers more room.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Err("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Err("gzip: " + msg);
    }
  }
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace

AssetStore::AssetStore(std::string read_prefix, std::map<std::string, Entry> entries)
    : read_prefix_(std::move(read_prefix)), entries_(std::move(entries)) {}

const AssetStore::Entry* AssetStore::Find(std::string_view name) const {
  auto it = entries_.find(Normalize(name));
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::string> AssetStore::Asset(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return Errf("Asset {} not found", name);
  auto data = Gunzip(e->gz, static_cast<size_t>(e->info.size));
  if (!data) {
    return WrapErr(data.error(), "Asset {} can't read by error: {} {}: {}", name, read_prefix_, Quote(name));
  }
  return data;
}

Result<AssetFileInfo> AssetStore::AssetInfo(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return Errf("AssetInfo {} not found", name);
  return e->info;
}

Result<> AssetStore::RestoreAsset(const std::string& dir, std::string_view name) const {
  auto info = AssetInfo(name);
  ZTRY(info);
  return RestoreAssetMode(dir, name, info->mode);
}

Result<> AssetStore::RestoreAssetMode(const std::string& dir, std::string_view name,
                                      mode_t mode) const {
  auto data = Asset(name);
  ZTRY(data);
  auto info = AssetInfo(name);
  ZTRY(info);
  // The name "x\y" becomes "x/y", so the directory x is created below dir first.
  std::string rel = Normalize(name);
  std::string path = JoinPath(dir, rel);
  ZTRY(MkdirAll(DirName(path), 0755));
  return WriteReplace(path, *data, mode, info->mod_time);
}

const AssetStore& ShellAssets() {
  static const AssetStore store(
      "Read",
      {{kBashName,
        {std::string_view(zv_bash_gz_begin, zv_bash_gz_end - zv_bash_gz_begin),
         AssetFileInfo{kBashName, zv_bash_meta[0], 0755, zv_bash_meta[1]}}}});
  return store;
}

// The recorded mode is 0644, so RestoreAsset would write a file that cannot be executed; a caller
// that wants to run it passes 0755 to RestoreAssetMode.
const AssetStore& ToolAssets() {
  static const AssetStore store(
      "read",
      {{kBusyboxName,
        {std::string_view(zv_busybox_gz_begin, zv_busybox_gz_end - zv_busybox_gz_begin),
         AssetFileInfo{kBusyboxName, zv_busybox_meta[0], 0644, zv_busybox_meta[1]}}}});
  return store;
}

std::string_view QZUtilsScript() {
  return std::string_view(zv_qzutils_sh_begin, zv_qzutils_sh_end - zv_qzutils_sh_begin);
}

}  // namespace zorvane::embed
