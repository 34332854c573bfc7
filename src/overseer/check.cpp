// The master's check for a new program file: the cached download, the fetcher, the
// download itself, the checks of the new file and the swap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "common/device.h"
#include "common/digest.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/strutil.h"
#include "overseer/master.h"

namespace zorvane::overseer {

namespace {

// Finds, vets and installs a new program file, one check at a time under checkMu_. CheckLocked
// asks the fetcher for an update, takes the file from the cache or downloads it to the same
// temporary path, and compares its MD5 with the running program's and with a refused one. Prepare
// then closes the write handle, Verify applies the signature and the caller's hook, and a trial
// run with --version must succeed before Install swaps the file in. A step that fails ends the
// check with a log line; only a cached file that cannot be used falls back to a download.
const logging::Module kLog{"overseer"};

constexpr auto kVersionRunLimit = std::chrono::seconds(5);
// Downloads 1 to 20 pass silently; the 21st raises the counter to 21, which logs the warning and
// sets it back to 0.
constexpr int kDownloadWarnCount = 20;
constexpr size_t kCopyBuffer = 256 * 1024;

// What the master runs as root comes from here: nobody else may be able to put a file there.
Result<> CheckTmpDir(const std::string& tmp) { return CheckPrivateDir(DirName(tmp)); }

// The new file, created for the master alone; a link planted at the name is not followed.
Result<UniqueFd> CreateTmp(const std::string& path) {
  // The name is reused by each download, so O_TRUNC drops what an earlier one left there.
  auto fd = OpenFd(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  ZTRY(fd);
  // The mode given to open counts only when the file is created; one that already existed would
  // keep its old, perhaps wider, mode.
  if (::fchmod(fd->get(), 0700) != 0) return SysErr("chmod", path, errno);
  return fd;
}

}  // namespace

// A candidate on its way from TakeCache or Download to Install. The hash is taken before Prepare,
// which also resets fd, so later steps work by path.
struct Master::NewFile {
  std::string path;
  UniqueFd fd;  // open until the checks by handle are done
  std::string hash;
};

// Picks the version out of --version output: "demo version 1.4.2" has its last space at index 12,
// so the result starts at 13, "1.4.2". A single word is returned whole and empty text stays empty.
// Only a space separates words, not a tab or an inner newline.
std::string LastWord(const std::string& text) {
  std::string_view t = TrimSpace(text);
  const auto sp = t.find_last_of(' ');
  return std::string(sp == std::string_view::npos ? t : t.substr(sp + 1));
}

// The status is an error both when the program could not be run and when it ended without success;
// in the second case out and timed_out are filled as well, so callers can log the output.
VersionRun RunVersion(const std::string& path, std::chrono::milliseconds limit, bool combined) {
  VersionRun v;
  CaptureOptions o;
  o.timeout = limit;
  o.combined = combined;
  auto r = RunCapture({path, "--version"}, o);
  if (!r) {
    v.status = tl::unexpected(r.error());
    return v;
  }
  v.out = r->out;
  v.timed_out = r->timed_out;
  if (!r->status.Success()) v.status = tl::unexpected(r->status.AsError());
  return v;
}

void Master::Check(bool by_signal) {
  if (restarting_) return;
  if (!fetcher_) {
    ZLOG_WARN(kLog, "no fetcher");
    return;
  }
  // Copies of a stop_source share one stop state, so a stop requested through periodic_ reaches
  // the token this check passes on.
  std::stop_source mine;
  {
    // Released before checkMu_ is taken: a periodic check may hold checkMu_ through its whole
    // wait, and a signalled one must still get at periodic_ to stop it.
    std::lock_guard<std::mutex> lk(mu_);
    // A check asked for now does not wait behind a periodic one that is only waiting.
    if (by_signal) {
      periodic_.request_stop();
    } else {
      periodic_ = mine;
    }
  }
  std::lock_guard<std::mutex> lk(checkMu_);
  try {
    // A signalled check gets an empty token, which can never be stopped, so a later signal does
    // not cancel it but queues behind it.
    CheckLocked(by_signal, by_signal ? std::stop_token() : mine.get_token());
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLog, "panic: {}\n{}", e.what(), "");
  }
}

void Master::CheckLocked(bool by_signal, const std::stop_token& cancel) {
  const std::string tmp = TmpBinPath();
  if (auto r = CheckTmpDir(tmp); !r) {
    ZLOG_ERROR(kLog, "refusing the temporary folder of new program files: {}", r.error().msg);
    return;
  }
  CheckFetchReq req;
  // The HTTP fetcher sets UseCache when this equals the desired version. An empty string means
  // there is no usable cached file and cannot match, as that fetcher offers no update for an empty
  // version.
  req.CacheVersion = CachedVersion(tmp);
  req.NoDelay = by_signal;
  req.cancel = cancel;
  auto resp = fetcher_->CheckFetch(req);
  if (!resp) {
    ZLOG_ERROR(kLog, "fetcher failed, {}", resp.error().msg);
    return;
  }
  if (!resp->NeedUpdate) {
    ZLOG_INFO(kLog, "no updates ...");
    return;
  }
  // TakeCache may still fail after UseCache was set. The reader is therefore kept until the cached
  // file is in hand, and Download can use it otherwise.
  std::optional<NewFile> f;
  if (resp->UseCache) f = TakeCache(tmp);
  if (f) {
    resp->reader.reset();  // the cached file is the one: close the stream unread
  } else if (f = Download(*resp, tmp); !f) {
    return;
  }
  // Compares content, not versions: a file identical to the installed one is not installed again,
  // even when offered under another version.
  if (f->hash == binHash_) {
    ZLOG_INFO(kLog, "hash match - skip");
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!refused_.empty() && f->hash == refused_) {
      ZLOG_WARN(kLog, "upgrade refused: {} was rolled back before", f->hash);
      return;
    }
    refused_.clear();  // a different file is offered
  }
  ZLOG_INFO(kLog, "new binhash is {}", f->hash);
  // The order matters: Prepare closes the write handle, without which the run below would fail as
  // "text file busy", and Verify comes before that run, so a file that fails its signature is not
  // started here.
  if (!Prepare(*f) || !Verify(*f, *resp)) return;
  ZLOG_INFO(kLog, "check binary is working...");
  auto run = RunVersion(f->path, kVersionRunLimit, false);
  if (run.timed_out) ZLOG_INFO(kLog, "sanity check against fetched executable timed-out, check overseer is running");
  if (!run.status) {
    ZLOG_ERROR(kLog, "failed to run temp binary {}: {} , output: \"{}\"", f->path, run.status.error().msg, run.out);
    return;
  }
  ZLOG_INFO(kLog, "new version: {}", run.out);
  (void)Install(*f, LastWord(run.out));
}

std::string Master::CachedVersion(const std::string& tmp) {
  if (!FileExists(tmp)) return "";
  auto fd = OpenFd(tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a file of ours is run, and only a regular one.
  struct stat st {};
  // Type and owner are read from the opened handle, and O_NOFOLLOW makes a symbolic link at the
  // name fail the open.
  const bool ours = fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  fd = UniqueFd();
  VersionRun run = ours ? RunVersion(tmp, kVersionRunLimit, true)
                        : VersionRun{"", Errf("{} is not a regular file of this user", tmp), false};
  const std::string version = run.status ? LastWord(run.out) : "";
  // A failed run and a run that printed no version end alike: the file is removed and the caller
  // sees an empty cache.
  if (version.empty()) {
    if (!run.status) {
      ZLOG_ERROR(kLog, "get bin version failed\n{}", run.status.error().msg);
    } else {
      ZLOG_ERROR(kLog, "get bin version failed");
    }
    (void)RemoveFile(tmp);  // downloaded again by the next check
    return "";
  }
  ZLOG_INFO(kLog, "cacheBinVersion={}", version);
  return version;
}

// An empty result is not the end of the check: CheckLocked goes on to Download, which creates the
// file anew at the same path.
std::optional<Master::NewFile> Master::TakeCache(const std::string& tmp) {
  auto hash = FileMD5(tmp);
  if (!hash) {
    ZLOG_ERROR(kLog, "fail to calc cache bin hash {}, {}", tmp, hash.error().msg);
    (void)RemoveFile(tmp);
    return std::nullopt;
  }
  auto fd = OpenFd(tmp, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    ZLOG_ERROR(kLog, "fail to open cache bin {}, {}", tmp, fd.error().msg);
    (void)RemoveFile(tmp);
    return std::nullopt;
  }
  ZLOG_INFO(kLog, "cachebin match, no need download");
  return NewFile{tmp, std::move(*fd), *hash};
}

std::optional<Master::NewFile> Master::Download(CheckFetchResp& resp, const std::string& tmp) {
  if (!resp.reader) {
    ZLOG_ERROR(kLog, "no reader");
    return std::nullopt;
  }
  ZLOG_INFO(kLog, "start download to {}", tmp);
  auto fd = CreateTmp(tmp);
  if (!fd) {
    ZLOG_ERROR(kLog, "failed to open temp binary: {}", fd.error().msg);
    return std::nullopt;
  }
  Md5 md5;
  std::string buf(kCopyBuffer, '\0');
  Result<> copied;
  for (;;) {
    // With the HTTP reader, 0 comes only after the whole transfer ended well, and a broken
    // transfer gives an error, so a cut file is not taken for a complete one.
    auto n = resp.reader->Read(buf.data(), buf.size());
    if (!n) {
      copied = tl::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    // Hashing the pieces as they are written saves reading the file a second time.
    md5.Update(piece);
    if (copied = WriteAll(fd->get(), piece, tmp); !copied) break;
  }
  // Dropping the HTTP reader stops its worker and waits for it, on success and failure alike.
  resp.reader.reset();
  if (!copied) {
    ZLOG_ERROR(kLog, "io copy failed {}", copied.error().msg);
    return std::nullopt;
  }
  if (++downloadCount_ > kDownloadWarnCount) {
    ZLOG_WARN(kLog, "download too many times {}", downloadCount_);
    downloadCount_ = 0;
  }
  return NewFile{tmp, std::move(*fd), md5.Hex()};
}

bool Master::Prepare(NewFile& f) {
  // Mode and owner are set through the handle that wrote or opened the file, so both must come
  // before the reset below.
  if (::fchmod(f.fd.get(), binPerms_) != 0) {
    ZLOG_ERROR(kLog, "failed to make temp binary executable: {}", ErrnoText(errno));
    return false;
  }
  if (::fchown(f.fd.get(), ::getuid(), ::getgid()) != 0) {
    ZLOG_ERROR(kLog, "failed to change owner of binary: {}", ErrnoText(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    ZLOG_ERROR(kLog, "failed to stat temp binary: {}", ErrnoText(errno));
    return false;
  }
  f.fd.reset();  // a file open for writing cannot be run
  if (::stat(f.path.c_str(), &st) != 0) {
    ZLOG_ERROR(kLog, "failed to stat temp binary by path: {}", ErrnoText(errno));
    return false;
  }
  return true;
}

bool Master::Verify(const NewFile& f, CheckFetchResp& resp) {
  const std::string& key = GetSettings().upgrade_public_key;
  // A key in the master's own configuration wins over the one in the settings. With both empty the
  // signature step is skipped; with either set, a missing signature counts as a failure.
  const std::string& pem = c_.UpgradePublicKey.empty() ? key : c_.UpgradePublicKey;
  if (!pem.empty()) {
    Result<std::string> sig = resp.signature ? resp.signature() : Err("no signature address");
    Result<> ok = sig ? VerifySignature(f.path, *sig, pem) : Result<>(tl::unexpected(sig.error()));
    if (!ok) {
      ZLOG_ERROR(kLog, "signature check failed: {}", ok.error().msg);
      (void)RemoveFile(f.path);  // never installed, never taken from the cache
      return false;
    }
  }
  // The hook sees only files that passed the signature step. Its refusal leaves the file in place,
  // unlike a bad signature, so a later check may find it in the cache.
  if (c_.PreUpgrade) {
    if (auto r = c_.PreUpgrade(f.path); !r) {
      ZLOG_WARN(kLog, "user cancelled upgrade: {}", r.error().msg);
      return false;
    }
  }
  return true;
}

bool Master::Install(const NewFile& f, const std::string& version) {
  ZLOG_INFO(kLog, "replace {} with {}", binPath_, f.path);
  // Must precede the move, which takes the old file's name away. A failure here does not stop the
  // upgrade; it only means that no trial is recorded.
  const bool kept = KeepPrevious();
  if (auto r = Move2(binPath_, f.path); !r) {
    ZLOG_ERROR(kLog, "failed to overwrite binary {} => {}: {}", f.path, binPath_, r.error().msg);
    return false;
  }
  ZLOG_INFO(kLog, "upgraded binary ({} -> {})", binHash_, f.hash);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Clears a trial left by an earlier install, so that it cannot be applied to this file when
    // the previous one was not kept.
    nextTrial_.reset();
    if (kept) nextTrial_ = Trial{WallMillis(), sessionUp_.load(), c_.Version, version, f.hash};
  }
  // Set only after the swap succeeded: the same file offered again is then skipped, while a failed
  // swap leaves the old hash and the next check tries again.
  binHash_ = f.hash;
  needUpdate_ = true;
  ZLOG_INFO(kLog, "ok, triggerRestart");
  // Handed to tasks_ instead of called directly, because the check that led here still holds
  // checkMu_.
  tasks_.Go([this] { TriggerRestart(); });
  return true;
}

// The file being replaced stays as "<program>.previous" (a second name of the same file, so
// the same mode), put in place by a rename like every swap.
bool Master::KeepPrevious() {
  const std::string prev = binPath_ + ".previous";
  const std::string stage = prev + ".tmp";
  (void)RemoveFile(stage);
  // link never replaces an existing name, hence the removal of a leftover above and the separate
  // rename onto the final name.
  if (::link(binPath_.c_str(), stage.c_str()) != 0) {
    ZLOG_WARN(kLog, "cannot keep the previous program file: link {}: {}", stage, ErrnoText(errno));
    return false;
  }
  if (::rename(stage.c_str(), prev.c_str()) != 0) {
    ZLOG_WARN(kLog, "cannot keep the previous program file: rename {}: {}", prev, ErrnoText(errno));
    (void)RemoveFile(stage);
    return false;
  }
  return true;
}

namespace {

// Flushes the content before the rename, so that a crash cannot leave the program's name on a file
// whose data never reached the disk.
Result<> SyncFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ZTRY(fd);
  if (::fsync(fd->get()) != 0) return SysErr("sync", path, errno);
  return {};
}

Result<> SyncDir(const std::string& dir) {
  auto fd = OpenFd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ZTRY(fd);
  (void)::fsync(fd->get());  // some file systems refuse it on a directory
  return {};
}

// Across file systems: a copy next to the program file, renamed over it.
Result<> CopyIntoPlace(const std::string& dst, const std::string& src, mode_t mode) {
  ZTRY(CheckPrivateDir(DirName(dst)));
  const std::string progressing = dst + ".progressing";
  (void)RemoveFile(progressing);
  // O_EXCL refuses a name that reappeared after the removal above.
  auto out = OpenFd(progressing, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  ZTRY(out);
  // Declared after the open succeeded, so it removes only a file created here. After the rename
  // the name is gone and nothing is left to remove.
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { (void)RemoveFile(p); }
  } cleanup{progressing};
  auto in = OpenFd(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ZTRY(in);
  ZTRY(CopyFd(in->get(), out->get(), src, progressing));
  // Closed explicitly because a late write error may show only here, and it must stop the rename.
  if (out->close() != 0) return SysErr("close", progressing, errno);
  if (::rename(progressing.c_str(), dst.c_str()) != 0) return SysErr("rename", progressing, errno);
  if (::chmod(dst.c_str(), mode) != 0) return SysErr("chmod", dst, errno);
  if (::chown(dst.c_str(), ::getuid(), ::getgid()) != 0) return SysErr("chown", dst, errno);
  ::sync();
  return {};
}

}  // namespace

// Any failed rename leads to the copy, not just one across file systems. The copy leaves src in
// place, whereas the rename uses it up.
Result<> Move2(const std::string& dst, const std::string& src) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return SysErr("stat", src, errno);
  ZTRY(SyncFile(src));
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    (void)SyncDir(DirName(dst));  // the rename is done; a lost flush only delays it
    return {};
  }
  ZLOG_WARN(kLog, "rename {} to {} failed ({}), copying instead", src, dst, ErrnoText(errno));
  // The mask keeps the permission bits and drops the file type: 0100755 becomes 0755.
  return CopyIntoPlace(dst, src, st.st_mode & 07777);
}

}  // namespace zorvane::overseer
