// The operating-system layer for file-system, time and random services.
//
// Each platform... function wraps one system call (or one well-known
// composition such as mkdir with parents) and turns errno into an Error whose
// text names the operation and path ("lstat /p: No such file or directory")
// and whose errnum is the errno itself, so callers test causes with is().
// Every descriptor is opened close-on-exec: nothing the launcher opens may
// leak into the native tool it hands over to.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

/// A file's status. A default-constructed status carries no platform record
/// (it did not come from stat, lstat or fstat); identity and link-count tests
/// never accept such a status.
class FileStatus {
 public:
  FileStatus() = default;
  explicit FileStatus(const struct stat& record) : record_(record) {}

  bool hasRecord() const { return record_.has_value(); }
  /// Only valid when hasRecord().
  const struct stat& record() const { return *record_; }

  mode_t typeBits() const { return record_ ? (record_->st_mode & S_IFMT) : 0; }
  mode_t permissionBits() const { return record_ ? (record_->st_mode & 07777) : 0; }
  bool isRegular() const { return record_ && S_ISREG(record_->st_mode); }
  bool isDirectory() const { return record_ && S_ISDIR(record_->st_mode); }
  bool isSymlink() const { return record_ && S_ISLNK(record_->st_mode); }
  int64_t size() const { return record_ ? static_cast<int64_t>(record_->st_size) : 0; }
  /// Same device and inode: the same file, whatever names led to it. Never
  /// true when either status carries no record.
  bool sameInode(const FileStatus& other) const {
    return record_ && other.record_ && record_->st_dev == other.record_->st_dev &&
           record_->st_ino == other.record_->st_ino;
  }
  /// Modification time in milliseconds since the Unix epoch, truncated; a
  /// time beyond what 64 bits of milliseconds hold reads as the largest
  /// value, so that an age computed from it is never positive by overflow.
  int64_t modifiedMs() const {
    if (!record_) return 0;
    constexpr int64_t limitS = INT64_MAX / 1000 - 1;
    const int64_t seconds = static_cast<int64_t>(record_->st_mtim.tv_sec);
    if (seconds > limitS) return INT64_MAX;
    if (seconds < -limitS) return -INT64_MAX;
    return seconds * 1000 + record_->st_mtim.tv_nsec / 1000000;
  }
  /// Modification time in nanoseconds since the Unix epoch.
  int64_t modifiedNs() const {
    return record_ ? static_cast<int64_t>(record_->st_mtim.tv_sec) * 1000000000 + record_->st_mtim.tv_nsec : 0;
  }

 private:
  std::optional<struct stat> record_;
};

/// An open descriptor that closes itself (ignoring errors) unless close() was
/// called. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  /// Reads up to `size` bytes; 0 means end of file. Retries on EINTR.
  Result<size_t> read(void* buffer, size_t size);
  /// Reads until end of file or `limit` bytes, whichever comes first.
  Result<std::string> readAll(size_t limit = SIZE_MAX);
  /// One write call (retried on EINTR); returns the bytes written.
  Result<size_t> write(const void* data, size_t size);
  /// One positioned write at `offset` (retried on EINTR), leaving the file
  /// offset alone; returns the bytes written.
  Result<size_t> writeAt(const void* data, size_t size, off_t offset);
  /// Writes every byte, repeating the call for whatever remains.
  Status writeAll(const void* data, size_t size);
  /// One copy_file_range(2) call (retried on EINTR) of up to `size` bytes
  /// from `source`'s offset to this file's, both moving on; returns the
  /// bytes copied, 0 at the source's end or where the kernel copies nothing
  /// for this pair (a file of /proc, say), which only a read can tell apart.
  Result<size_t> copyFrom(File& source, size_t size);
  /// Asks the kernel to start writing the given range to the device now
  /// (sync_file_range(2) with SYNC_FILE_RANGE_WRITE), so that a later sync
  /// finds less to wait for. Only a hint: nothing is reported, and sync()
  /// still reports whatever failed.
  void startWriteback(off_t offset, off_t length);
  Status truncate(off_t length);
  Result<off_t> seek(off_t offset, int whence);
  Status sync();
  Status chmod(mode_t mode);
  Result<FileStatus> stat() const;
  /// Closes the descriptor and reports the close error; afterwards !isOpen().
  Status close();

 private:
  int fd_ = -1;
  std::string name_;
};

/// Writes all of `text` to `fd` in one write call, repeated only for what an
/// interrupted or short write left; any other failure ends it silently. For
/// the launcher's own lines on standard error, which never fail a run.
void platformWriteText(int fd, std::string_view text);

Result<FileStatus> platformLstat(const std::string& path);
Result<FileStatus> platformStat(const std::string& path);

/// open(2) with O_CLOEXEC always added.
Result<File> platformOpen(const std::string& path, int flags, mode_t mode = 0);

/// Opens a file that someone else chose (a certificate bundle, a file of a
/// mirror directory, a credentials file) for reading, so that it cannot hang
/// the launcher: the open does not wait for a FIFO's writer or a device,
/// and anything but a regular file fails with "<path> is not a regular
/// file". The descriptor reads in blocking mode; open errors come back
/// unchanged ("open <path>: ...").
Result<File> platformOpenRegularFile(const std::string& path);

Status platformRename(const std::string& from, const std::string& to);
/// Hard link; repeated while interrupted by a signal.
Status platformLink(const std::string& from, const std::string& to);
/// Removes a file or an empty directory (unlink, then rmdir for EISDIR).
Status platformRemove(const std::string& path);
Status platformUnlink(const std::string& path);
Status platformRmdir(const std::string& path);
/// Removes `path` and everything below it without following symbolic links;
/// a missing path is success.
Status platformRemoveAll(const std::string& path);
Status platformMkdir(const std::string& path, mode_t mode);
/// mkdir -p: every missing element is created with `mode`; an existing
/// directory (also through a symbolic link) is accepted.
Status platformMkdirAll(const std::string& path, mode_t mode);
Status platformChmod(const std::string& path, mode_t mode);
/// Entry names of a directory without "." and "..", in directory order.
Result<std::vector<std::string>> platformReadDirNames(const std::string& path);
// Calls relative to an open directory: the entry `name` is looked up in that
// very directory, whatever happens meanwhile to the path that led to it, and
// a symbolic link in its place is never followed. Messages name the entry as
// the directory's name joined with `name`.

/// Opens the directory `name` in `directory` for reading; a symbolic link or
/// anything but a directory under that name fails (ELOOP, ENOTDIR).
Result<File> platformOpenDirectoryAt(const File& directory, const std::string& name);
/// The status of `name` in `directory`, a final symbolic link not followed.
Result<FileStatus> platformLstatAt(const File& directory, const std::string& name);
/// The ID of the mount that `name` in `directory` (with an empty name, the
/// open directory itself) is on, a final symbolic link not followed; nullopt
/// where none can be had. statx's mount ID comes first; where it gives none
/// or 0 (qemu-user reports STATX_MNT_ID with 0 for every path), the file
/// handle call's mount ID, which qemu-user passes through. A file system
/// without file handles on such a system leaves no way to tell a mount.
std::optional<uint64_t> platformMountIdAt(const File& directory, const std::string& name = "");
/// Removes the file `name` from `directory`, or with AT_REMOVEDIR in `flags`
/// the empty directory `name`.
Status platformUnlinkAt(const File& directory, const std::string& name, int flags = 0);
/// Renames `from` to `to` within `directory`, never replacing an existing
/// `to` (EEXIST) where the file system can tell; one that cannot gets a
/// plain rename.
Status platformRenameNoReplaceAt(const File& directory, const std::string& from, const std::string& to);
/// Entry names of the open directory without "." and "..", in directory
/// order; the listing starts from the beginning at every call.
Result<std::vector<std::string>> platformReadDirNamesAt(const File& directory);

/// Creates a new directory in `parent` named from `pattern`, whose last "*"
/// is replaced by a random string (appended when there is none); retries
/// while the name exists.
Result<std::string> platformMkdirTemp(const std::string& parent, const std::string& pattern, mode_t mode);

/// No error when `needed` more descriptors can be opened under the process's
/// RLIMIT_NOFILE; otherwise "too few file descriptors for <purpose>:
/// RLIMIT_NOFILE is <limit> and <open> are open, <needed> more are needed",
/// carrying EMFILE. For a step that cannot be left cleanly halfway (a lock
/// taken, a scratch directory filled), asked before it begins.
[[nodiscard]] Status platformRequireFreeDescriptors(int needed, const std::string& purpose);

/// The `count` lowest descriptor numbers that are free, ascending: the
/// numbers that the next descriptors opened in this process take, in this
/// order. Probed one by one, so /proc need not be mounted.
std::vector<int> platformLowestFreeDescriptors(int count);

/// The descriptors open in this process, ascending.
std::vector<int> platformOpenDescriptors();
/// Marks `fd` close-on-exec.
void platformSetCloseOnExec(int fd);
/// Fills each of the descriptors 0, 1 and 2 that is closed with /dev/null,
/// opened close-on-exec: nothing the launcher opens later can take its number
/// (a lock file, an archive, a socket), and whatever the launcher starts or
/// becomes still finds it closed. Call before anything else is opened.
void platformFillClosedStandardDescriptors();

/// True when `path` lies on a file system mounted noexec, where no program
/// can be started. False when that cannot be told.
bool platformOnNoexecFileSystem(const std::string& path);
/// The value of the environment variable `name`; null when it is unset or
/// empty, since an empty variable counts as unset everywhere.
const char* platformSetting(const char* name);

/// Exclusive creation under a random name: `create()` draws a fresh name and
/// creates the object under it exclusively; it is called again, up to
/// `attempts` times in all, while it fails with EEXIST. Returns its first
/// other outcome, or its last EEXIST error.
template <class T, class Create>
Result<T> platformCreateUnderFreshName(int attempts, const Create& create) {
  Result<T> created = create();
  for (int attempt = 1; attempt < attempts && !created && created.error().is(EEXIST); ++attempt) created = create();
  return created;
}

/// The temporary directory: TMPDIR when set and not empty, else "/tmp".
std::string platformTemporaryDirectory();

/// Fills `buffer` from the kernel's cryptographically secure random source:
/// getrandom, or /dev/urandom where getrandom fails (a seccomp profile that
/// denies it). Fails only when neither can be read, with
/// "getrandom: <cause>; <the device's error>".
Status platformRandomBytes(void* buffer, size_t size);

/// Wall-clock time in milliseconds since the Unix epoch.
int64_t platformWallClockMs();
/// Wall-clock time in nanoseconds since the Unix epoch.
int64_t platformWallClockNs();
/// A monotonic clock in nanoseconds, for deadlines and elapsed time.
int64_t platformMonotonicNs();
/// Sleeps for `ns` nanoseconds (resuming after signals).
void platformSleepNs(int64_t ns);

/// Opens a shared library on its first use rather than at process start, so
/// that a run that never needs it maps nothing: the first of `names` the
/// dynamic loader can open (RTLD_NOW | RTLD_LOCAL). Otherwise fails with the
/// loader's text for the last name tried.
Result<void*> platformOpenLibrary(std::initializer_list<const char*> names);
void platformCloseLibrary(void* library);
void* platformLibrarySymbol(void* library, const char* symbol);

/// Sets `target` to the function `symbol` of an opened library; false
/// (and a null target) when the library lacks it.
template <class Function>
bool platformResolveFunction(void* library, const char* symbol, Function*& target) {
  target = reinterpret_cast<Function*>(platformLibrarySymbol(library, symbol));
  return target != nullptr;
}

}  // namespace vantrel
