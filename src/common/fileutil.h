#pragma once
// File helpers: whole-file reads, atomic replacement, directories. Locks: common/lockfile.h.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvane {

// Whole content of a file. Errors in the Go form ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);
// Replaces path's content with data through an AtomicFile (common/atomicfile.h); the file
// gets exactly `mode` (whatever the umask). Readers see the old or the new content.
Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same, but the file gets `mode` less the umask, as a plain create gives, and never a
// write bit for group or others (files that hold state or secrets).
Result<> WriteFileAtomicUmask(const std::string& path, std::string_view data, mode_t mode);
// Writes all of data to fd, retrying short writes; errors name path ("write <path>: ...").
Result<> WriteAll(int fd, std::string_view data, const std::string& path);
// Copies what is left to read from in to out, in the kernel where it can (errors name src
// or dst).
Result<> CopyFd(int in, int out, const std::string& src, const std::string& dst);
// Creates or truncates path and writes data (mode applies only when the file is created,
// subject to the umask), like Go's os.WriteFile.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
// Creates path and every missing parent with mode (subject to the umask); an existing
// directory is no error, an existing non-directory is ("mkdir <p>: not a directory").
Result<> MkdirAll(const std::string& path, mode_t mode);
// An absolute, lexically clean form of path (a relative one from the working directory), so
// that walking up by DirName ends at "/".
std::string AbsCleanPath(const std::string& path);
// Refuses a folder whose contents another user could change or swap (tools run from it, a
// command socket in it): it and every parent up to the first one owned by root must be real
// directories (no symbolic links) owned by root or this process's user and writable by
// neither group nor others; that root-owned parent may be writable by others when it is
// sticky (like /tmp), which keeps them from renaming what is ours. "insecure directory %s"
// names the first that fails (or the lstat error).
Result<> CheckPrivateDir(const std::string& dir);
// A private folder that only this process's user may enter, for what others must not even
// read (a command socket): CheckPrivateDir, and the folder itself owned by the effective
// user without any group or other permission. MakeOwnerOnlyDir first creates it with mode
// 0700 when it is missing.
Result<> CheckOwnerOnlyDir(const std::string& dir);
Result<> MakeOwnerOnlyDir(const std::string& dir);
// Removes a file; a missing file is no error.
Result<> RemoveFile(const std::string& path);
// Parent directory ("." when there is none) and base name of a path.
std::string DirName(const std::string& path);
std::string BaseName(std::string_view path);
std::string JoinPath(const std::string& a, const std::string& b);

// A name from outside that becomes one path component: refused when empty, ".", "..",
// or containing "/" or a NUL byte.
bool ValidPathComponent(std::string_view name);

}  // namespace zorvane
