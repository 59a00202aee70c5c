#include "core/platform_unix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/path.h"
#include "core/text.h"
#include "core/trace.h"

namespace vantrel {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failErrno("read " + name_, errno);
  }
}

Result<std::string> File::readAll(size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - out.size());
    auto n = read(buffer, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

Result<size_t> File::write(const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failErrno("write " + name_, errno);
  }
}

Result<size_t> File::writeAt(const void* data, size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failErrno("write " + name_, errno);
  }
}

Status File::writeAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    auto n = write(bytes, size);
    if (!n) return fail(n.error());
    if (*n == 0) return failErrno("write " + name_, EIO);
    bytes += *n;
    size -= *n;
  }
  return {};
}

void platformWriteText(int fd, std::string_view text) {
  // Lines of concurrent launchers share one terminal or log: the whole text
  // goes in one call, and only what a signal or a short write left behind
  // is written again.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Status File::truncate(off_t length) {
  if (::ftruncate(fd_, length) != 0) return failErrno("truncate " + name_, errno);
  return {};
}

Result<off_t> File::seek(off_t offset, int whence) {
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return failErrno("seek " + name_, errno);
  return at;
}

Result<size_t> File::copyFrom(File& source, size_t size) {
  for (;;) {
    const ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failErrno("copy_file_range " + source.name_ + " " + name_, errno);
  }
}

void File::startWriteback(off_t offset, off_t length) {
  // A refusal (a file system without it, say) leaves the writing to the
  // final sync, as it would be without the hint.
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

Status File::sync() {
  if (::fsync(fd_) != 0) return failErrno("sync " + name_, errno);
  return {};
}

Status File::chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return failErrno("chmod " + name_, errno);
  return {};
}

Result<FileStatus> File::stat() const {
  struct stat record;
  if (::fstat(fd_, &record) != 0) return failErrno("stat " + name_, errno);
  return FileStatus(record);
}

Status File::close() {
  if (fd_ < 0) return failErrno("close " + name_, EBADF);
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (::close(fd) != 0) return failErrno("close " + name_, errno);
  return {};
}

Result<FileStatus> platformLstat(const std::string& path) {
  struct stat record;
  if (::lstat(path.c_str(), &record) != 0) return failErrno("lstat " + path, errno);
  return FileStatus(record);
}

Result<FileStatus> platformStat(const std::string& path) {
  struct stat record;
  if (::stat(path.c_str(), &record) != 0) return failErrno("stat " + path, errno);
  return FileStatus(record);
}

Result<File> platformOpen(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return failErrno("open " + path, errno);
  }
}

Result<File> platformOpenRegularFile(const std::string& path) {
  // Without O_NONBLOCK the open itself blocks on a FIFO without a writer,
  // where no check of the type can come first.
  auto file = platformOpen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  auto status = file->stat();
  if (!status) return fail(status.error());
  if (!status->isRegular()) return fail(escapeNonPrintable(path) + " is not a regular file");
  const int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failErrno("fcntl " + path, errno);
  return file;
}

Status platformRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failErrno("rename " + from + " " + to, errno);
  return {};
}

Status platformLink(const std::string& from, const std::string& to) {
  for (;;) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EINTR) return failErrno("link " + from + " " + to, errno);
  }
}

Status platformUnlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno("unlink " + path, errno);
  return {};
}

Status platformRmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return failErrno("rmdir " + path, errno);
  return {};
}

Status platformRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (unlinkErr == EISDIR || unlinkErr == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // ENOTDIR from rmdir means the unlink error was the real one.
    if (errno != ENOTDIR) return failErrno("remove " + path, errno);
  }
  return failErrno("remove " + path, unlinkErr);
}

namespace {

// Appends the entry names of an open directory stream, "." and ".." left
// out, to `names` in directory order. A read error ends the listing with
// the names read so far kept, and is returned naming `path`.
Status readEntryNames(DIR* dir, const std::string& path, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0) return failErrno("readdir " + path, err);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Status removeTree(int parentFd, const std::string& name, const std::string& path) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return failErrno("unlink " + path, unlinkErr);
  // A directory: open it without following a symbolic link that may have
  // replaced it, empty it, then remove it.
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink's own error (EPERM) is the real one.
    if (errno == ENOTDIR) return failErrno("unlink " + path, unlinkErr);
    return failErrno("open " + path, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return failErrno("opendir " + path, err);
  }
  // Whatever could be listed is removed even after a read error, which is
  // then the one reported.
  std::vector<std::string> names;
  Status result = readEntryNames(dir, path, names);
  for (const std::string& child : names) {
    auto removed = removeTree(::dirfd(dir), child, path + "/" + child);
    if (!removed && result) result = removed;
  }
  ::closedir(dir);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
    result = failErrno("rmdir " + path, errno);
  }
  return result;
}

}  // namespace

Status platformRemoveAll(const std::string& path) {
  if (path.empty()) return {};
  return removeTree(AT_FDCWD, path, path);
}

Status platformMkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return failErrno("mkdir " + path, errno);
  return {};
}

Status platformMkdirAll(const std::string& path, mode_t mode) {
  struct stat record;
  if (::stat(path.c_str(), &record) == 0) {
    if (S_ISDIR(record.st_mode)) return {};
    return failErrno("mkdir " + path, ENOTDIR);
  }
  // Create the parent first, then this element; a concurrent creator of the
  // same element is not an error.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = platformMkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    if (::lstat(trimmed.c_str(), &record) == 0 && S_ISDIR(record.st_mode)) return {};
    return failErrno("mkdir " + path, err);
  }
  return {};
}

Status platformChmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return failErrno("chmod " + path, errno);
  return {};
}

Result<std::vector<std::string>> platformReadDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return failErrno("open " + path, errno);
  std::vector<std::string> names;
  Status read = readEntryNames(dir, path, names);
  ::closedir(dir);
  if (!read) return fail(read.error());
  return names;
}

Result<File> platformOpenDirectoryAt(const File& directory, const std::string& name) {
  for (;;) {
    const int fd = ::openat(directory.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string path = joinPath({directory.name(), name});
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return failErrno("open " + path, errno);
  }
}

Result<FileStatus> platformLstatAt(const File& directory, const std::string& name) {
  struct stat record;
  if (::fstatat(directory.fd(), name.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0) {
    return failErrno("lstat " + joinPath({directory.name(), name}), errno);
  }
  return FileStatus(record);
}

std::optional<uint64_t> platformMountIdAt(const File& directory, const std::string& name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(directory.fd(), name.c_str(), flags, STATX_MNT_ID, &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) != 0 && status.stx_mnt_id != 0) {
    return status.stx_mnt_id;
  }
  // The handle itself is not needed, but the call must succeed for the
  // mount ID to be filled in everywhere, so it gets room for the largest.
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(directory.fd(), name.c_str(), handle, &mount, name.empty() ? AT_EMPTY_PATH : 0) != 0 ||
      mount <= 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(mount);
}

Status platformUnlinkAt(const File& directory, const std::string& name, int flags) {
  if (::unlinkat(directory.fd(), name.c_str(), flags) != 0) {
    return failErrno(((flags & AT_REMOVEDIR) != 0 ? "rmdir " : "unlink ") + joinPath({directory.name(), name}), errno);
  }
  return {};
}

Status platformRenameNoReplaceAt(const File& directory, const std::string& from, const std::string& to) {
  int renamed = ::renameat2(directory.fd(), from.c_str(), directory.fd(), to.c_str(), RENAME_NOREPLACE);
  // Some file systems (and older kernels) cannot promise the refusal.
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    renamed = ::renameat(directory.fd(), from.c_str(), directory.fd(), to.c_str());
  }
  if (renamed != 0) {
    return failErrno("rename " + joinPath({directory.name(), from}) + " " + joinPath({directory.name(), to}), errno);
  }
  return {};
}

Result<std::vector<std::string>> platformReadDirNamesAt(const File& directory) {
  // A descriptor of its own, so that the listing starts at the beginning
  // and closing the stream leaves `directory` open.
  const int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + directory.name(), errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return failErrno("opendir " + directory.name(), err);
  }
  std::vector<std::string> names;
  Status read = readEntryNames(dir, directory.name(), names);
  ::closedir(dir);
  if (!read) return fail(read.error());
  return names;
}

Result<std::string> platformMkdirTemp(const std::string& parent, const std::string& pattern, mode_t mode) {
  std::string prefix = pattern;
  std::string suffix;
  if (const size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto made = platformCreateUnderFreshName<std::string>(10000, [&]() -> Result<std::string> {
    uint8_t random[10];
    if (auto status = platformRandomBytes(random, sizeof random); !status) return fail(status.error());
    std::string middle;
    for (uint8_t byte : random) middle += kAlphabet[byte % (sizeof kAlphabet - 1)];
    const std::string path =
        joinPath({parent.empty() ? std::string_view(".") : std::string_view(parent), prefix + middle + suffix});
    if (::mkdir(path.c_str(), mode) != 0) return failErrno("mkdir " + path, errno);
    return path;
  });
  if (!made && made.error().is(EEXIST)) return failErrno("mkdir " + parent + "/" + pattern, EEXIST);
  return made;
}

Status platformRequireFreeDescriptors(int needed, const std::string& purpose) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const int below = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  // New descriptors take the lowest free numbers below the limit; the probe
  // stops as soon as enough of them are free, which is at once unless the
  // limit is tight.
  int free = 0;
  int open = 0;
  for (int fd = 0; fd < below && free < needed; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      ++open;
    } else {
      ++free;
    }
  }
  if (free >= needed) return {};
  VANTREL_TRACE("RLIMIT_NOFILE " + std::to_string(below) + " leaves " + std::to_string(free) + " descriptors for " +
                purpose + ", " + std::to_string(needed) + " needed");
  return fail(Error("too few file descriptors for " + purpose + ": RLIMIT_NOFILE is " + std::to_string(below) +
                        " and " + std::to_string(open) + " are open, " + std::to_string(needed) + " more are needed",
                    EMFILE));
}

std::vector<int> platformLowestFreeDescriptors(int count) {
  std::vector<int> free;
  for (int fd = 0; static_cast<int>(free.size()) < count && fd < INT32_MAX; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) free.push_back(fd);
  }
  return free;
}

std::vector<int> platformOpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  std::vector<std::string> names;
  // The list is a best effort, as far as it could be read: callers use it to
  // mark what a library opened close-on-exec.
  ignoreError(readEntryNames(dir, "/proc/self/fd", names));
  ::closedir(dir);
  for (const std::string& name : names) {
    if (name[0] < '0' || name[0] > '9') continue;
    const int fd = std::atoi(name.c_str());
    if (fd != own) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

void platformSetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void platformFillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the ones below
    // are open by now. Close-on-exec keeps it from every program started.
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool platformOnNoexecFileSystem(const std::string& path) {
  struct statvfs fileSystem;
  return ::statvfs(path.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOEXEC) != 0;
}

const char* platformSetting(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string platformTemporaryDirectory() {
  const char* value = platformSetting("TMPDIR");
  const std::string directory = value != nullptr ? value : "/tmp";
  // Asked for more than once a run; told once per answer.
  if (traceEnabled()) {
    static std::string told;
    if (directory != told) {
      VANTREL_TRACE("temporary directory " + directory + (value != nullptr ? " (TMPDIR)" : " (TMPDIR unset or empty)"));
      told = directory;
    }
  }
  return directory;
}

namespace {

// The kernel's random device, for a process that may not call getrandom
// (a seccomp profile older than the call, an old kernel). It is the same
// source; only the way to it differs.
Status readDevUrandom(uint8_t* bytes, size_t size) {
  auto device = platformOpen("/dev/urandom", O_RDONLY | O_NOCTTY);
  if (!device) return fail(device.error());
  while (size > 0) {
    auto got = device->read(bytes, size);
    if (!got) return fail(got.error());
    if (*got == 0) return failErrno("read /dev/urandom", EIO);
    bytes += *got;
    size -= *got;
  }
  return {};
}

}  // namespace

Status platformRandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error denied = Error::fromErrno("getrandom", errno);
      VANTREL_TRACE(denied.message() + ": reading /dev/urandom instead");
      auto read = readDevUrandom(bytes, size);
      if (!read) return fail(Error::withCause(denied.message() + "; " + read.error().message(), read.error()));
      return {};
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

int64_t platformWallClockNs() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t platformWallClockMs() { return platformWallClockNs() / 1000000; }

int64_t platformMonotonicNs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void platformSleepNs(int64_t ns) {
  if (ns <= 0) return;
  timespec want{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::nanosleep(&want, &want) != 0 && errno == EINTR) {
  }
}

Result<void*> platformOpenLibrary(std::initializer_list<const char*> names) {
  std::string lastError = "no library named";
  for (const char* name : names) {
    if (void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return library;
    const char* text = ::dlerror();
    lastError = text != nullptr ? text : std::string(name) + ": not found";
  }
  return fail(lastError);
}

void platformCloseLibrary(void* library) { ::dlclose(library); }

void* platformLibrarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

}  // namespace vantrel
