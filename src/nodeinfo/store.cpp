#include "nodeinfo/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/atomicfile.h"
#include "common/codec.h"
#include "common/fd.h"
#include "common/fileutil.h"

namespace zorvane::nodeinfo {

std::string DataDir;

namespace {

using Clock = std::chrono::steady_clock;

// The document's bytes. A large document goes into a mapping whose pages the kernel provides
// in one go: faulting in some forty fresh pages one by one cost about as much as decoding
// them. The size from fstat is only a hint; the end of the file ends the read.
class DocBytes {
 public:
  DocBytes() = default;
  DocBytes(const DocBytes&) = delete;
  DocBytes& operator=(const DocBytes&) = delete;
  ~DocBytes() { Unmap(); }

  Result<std::string_view> Read(int fd, const std::string& path) {
    struct stat st{};
    const size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (hint >= kMapMin) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const size_t cap = (hint + 1 + page - 1) / page * page;  // one byte more tells a grown file
      void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (m != MAP_FAILED) {
        map_ = static_cast<char*>(m);
        map_cap_ = cap;
      }
    }
    if (map_ == nullptr) heap_.resize(std::max<size_t>(hint + 1, 4096));
    size_t off = 0;
    for (;;) {
      char* buf = map_ ? map_ : heap_.data();
      size_t cap = map_ ? map_cap_ : heap_.size();
      if (off == cap) {
        if (map_) {
          heap_.assign(map_, off);
          Unmap();
        }
        heap_.resize(off * 2);
        continue;
      }
      ssize_t n = ::pread(fd, buf + off, cap - off, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysErr("read", path, errno);
      }
      if (n == 0) break;
      off += static_cast<size_t>(n);
    }
    return std::string_view(map_ ? map_ : heap_.data(), off);
  }

 private:
  static constexpr size_t kMapMin = 64 * 1024;

  void Unmap() {
    if (map_) ::munmap(map_, map_cap_);
    map_ = nullptr;
  }

  char* map_ = nullptr;
  size_t map_cap_ = 0;
  std::string heap_;
};

}  // namespace

Result<std::unique_ptr<runCtx>> Begin(const std::string& ws, bool readonly, bool jq, Keep keep) {
  if (ws.empty()) return Err("workspace not found");
  std::string dir = ws + "/nodeinfo";
  ZTRY(MkdirAll(dir, 0755));
  DataDir = dir;
  const std::string path = dir + "/" + kDbFile;

  auto ctx = std::make_unique<runCtx>();
  ctx->dbDir = dir;
  ctx->readonly = readonly;

  // A writer replaces the document by renaming a new file over it, so a lock taken on a file
  // that the path no longer names guards nothing: take it again on the current file. One
  // deadline covers all tries.
  const auto mode = readonly ? LockFile::Mode::Shared : LockFile::Mode::Exclusive;
  const auto start = Clock::now();
  for (;;) {
    // Never group- or world-writable: the document is state that scripts trust.
    auto lock = LockFile::Open(path, mode, 0644);
    ZTRY(lock);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kLockTimeout - (Clock::now() - start));
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    if (auto r = lock->Lock(mode, LockFile::Wait(left, kLockPoll)); !r) {
      if (r.error().code == EWOULDBLOCK) return Err("timeout");
      return tl::unexpected(r.error());
    }
    struct stat held{}, named{};
    if (::fstat(lock->fd(), &held) != 0) return SysErr("stat", path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ctx->lock = std::move(*lock);
      break;
    }
  }

  DocBytes bytes;
  auto data = bytes.Read(ctx->lock.fd(), path);
  if (!data) return WrapErr(data.error(), "read error, {}");
  auto doc = DecodeNodeInfo(*data, readonly && !jq ? keep : Keep::All);
  if (!doc) return WrapErr(doc.error(), "bad db, {}");
  if (jq) {
    // The generic object is made straight from the encoder's tree: writing it out as text
    // and parsing that again gave the same object at a third of a query's cost. Decoded
    // strings are valid UTF-8, so the text form had nothing to replace.
    try {
      ctx->queryMap = nlohmann::json(ToJson(*doc));
    } catch (const std::exception& e) {
      return Errf("marshal failed, {}", e.what());
    }
  } else {
    ctx->Nodeinfo = std::move(*doc);
  }
  return ctx;
}

std::string EncodeVarint(uint64_t n) {
  std::string out;
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n != 0);
  return out;
}

void SetOplog(runCtx& ctx, std::string action, std::optional<std::string> table,
              nlohmann::ordered_json content) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  ctx.Oplog = OplogRecord{std::move(action), std::move(table),
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                          std::move(content)};
}

namespace {

// Writes the new document beside the old one and renames it into place, so that a crash or
// a full disk leaves the old or the new document, never a cut one. The new file is locked
// before it becomes visible, so whoever opens it waits for this transaction to end.
Result<> WriteDocument(runCtx& ctx, AtomicFile& doc) {
  std::string body;
  try {
    body = EncodeNodeInfo(ctx.Nodeinfo);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  const std::string path = ctx.dbDir + "/" + kDbFile;
  AtomicFile::Options opts;
  // Only the holder of the exclusive lock on the current document writes this name.
  opts.temp = path + ".tmp";
  opts.lock = true;
  struct stat st{};
  const bool known = ::fstat(ctx.lock.fd(), &st) == 0;
  opts.umask = !known;
  auto f = AtomicFile::Create(path, known ? st.st_mode & 0755 : mode_t{0644}, opts);
  if (!f) return WrapErr(f.error(), "write error, {}");
  if (known && ::geteuid() == 0) (void)!::fchown(f->fd(), st.st_uid, st.st_gid);
  if (auto r = f->Write(body).and_then([&]() -> tl::expected<void, Error> { return f->Commit(); }); !r) return WrapErr(r.error(), "write error, {}");
  doc = std::move(*f);
  return {};
}

void AppendOplog(runCtx& ctx) {
  const std::string path = ctx.dbDir + "/" + kOplogFile;
  auto fd = OpenFd(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!fd) {
    std::fputs(fd.error().msg.c_str(), stderr);
    return;
  }
  std::string rec;
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["a"] = ctx.Oplog->action;
    if (ctx.Oplog->table) j["table"] = *ctx.Oplog->table;
    j["t"] = ctx.Oplog->t;
    j["c"] = ctx.Oplog->content;
    std::string body = DumpJsonUnescaped(j);
    rec = EncodeVarint(body.size()) + body;
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    return;
  }
  // One write call: appends of concurrent processes never interleave within a record.
  if (auto r = WriteAll(fd->get(), rec, path); !r) std::fputs(r.error().msg.c_str(), stderr);
}

}  // namespace

Result<> Commit(runCtx& ctx) {
  Result<> result;
  AtomicFile doc;  // holds the new document's lock to the end
  if (!ctx.readonly) result = WriteDocument(ctx, doc);
  if (result && ctx.Oplog) AppendOplog(ctx);
  ctx.lock.Unlock();
  return result;
}

}  // namespace zorvane::nodeinfo
