// IFileSystem and IFile on POSIX: positional reads and writes, fsync for durability, flock for exclusive opens.
//
// Nothing here follows a symbolic link: every open uses O_NOFOLLOW, stat and list use lstat/fstatat without
// following, so a link is reported (is_reparse_point) but never read or written through.
//
// The read-only retries of the Windows seam: Linux decides whether a rename or a delete may happen by the
// folder's permissions, never by the target file's mode, so only the create-always open has a read-only case:
// a file without owner write permission that its owner opens for writing. That open clears nothing but the
// write-protection (adds owner write) and tries once more. Root is never refused by file modes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/error_codes.h"
#include "platform/linux/errno_codes.h"
#include "platform/linux/io_priority.h"
#include "platform/system.h"

namespace vx::platform {

namespace {

using namespace core::store;

constexpr std::uint32_t k_min_alignment = 4096;
// Seconds from 1601-01-01 (the Windows file-time epoch) to 1970-01-01.
constexpr std::int64_t k_file_time_epoch_offset_s = 11'644'473'600;

IoError errno_error(int error, IoOperation operation, const std::filesystem::path& path) {
  IoError io = io_error(windows_code_from_errno(error), operation, path);
  io.system_text = system_error_text(error);
  return io;
}

// A path with a NUL byte cannot be handed to the kernel: it would name a shorter path.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

FileTime file_time(const struct timespec& t) {
  const std::int64_t seconds = static_cast<std::int64_t>(t.tv_sec) + k_file_time_epoch_offset_s;
  if (seconds < 0) return 0;
  return static_cast<FileTime>(seconds) * 10'000'000U + static_cast<FileTime>(t.tv_nsec / 100);
}

FileId file_id_of(const struct stat& st) {
  FileId id;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  for (std::size_t i = 0; i < 8; ++i) id.id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return id;
}

// Whole-file size for regular files; folders and links report 0, as Windows does.
std::uint64_t entry_size(const struct stat& st) {
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::filesystem::path parent_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes the entries of `folder` durable. File systems that cannot sync a folder (EINVAL) have nothing to do.
int sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

std::uint32_t direct_io_alignment(int fd) {
  std::uint32_t alignment = k_min_alignment;
#ifdef STATX_DIOALIGN
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN) != 0) {
    alignment = std::max(alignment, stx.stx_dio_offset_align);
  }
#else
  (void)fd;
#endif
  return alignment;
}

class LocalFile final : public IFile {
 public:
  LocalFile(Fd fd, std::filesystem::path path, bool created, std::uint32_t alignment, bool direct)
      : fd_(std::move(fd)), path_(std::move(path)), created_(created), alignment_(alignment), direct_(direct) {}

  IoResult<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno_error(errno, IoOperation::size, path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const CacheDetour detour(*this, offset, bytes.data(), bytes.size());
    while (!bytes.empty()) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), k_max_io_piece_bytes));
      const ssize_t written = ::pwrite(fd_.get(), bytes.data(), piece, static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && leave_direct_io()) continue;
        return errno_error(errno, IoOperation::write, path_);
      }
      // A short write is not an error by itself: the next call either continues or says why it cannot.
      // Only a call that writes nothing at all and gives no reason is one.
      if (written == 0) return io_error(k_error_io_device, IoOperation::short_write, path_);
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      offset += static_cast<std::uint64_t>(written);
    }
    return {};
  }

  IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    const CacheDetour detour(*this, offset, buffer.data(), buffer.size());
    std::uint64_t total = 0;
    while (total < buffer.size()) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - total, k_max_io_piece_bytes));
      const ssize_t got = ::pread(fd_.get(), buffer.data() + total, piece, static_cast<off_t>(offset + total));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && leave_direct_io()) continue;
        return errno_error(errno, IoOperation::read, path_);
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
    }
    return total;
  }

  IoResult<void> set_size(std::uint64_t size) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errno_error(errno, IoOperation::set_size, path_);
    }
    return {};
  }

  IoResult<void> reserve(std::uint64_t size) override {
    if (size == 0) return {};
    while (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
      if (errno == EINTR) continue;
      // EOPNOTSUPP (a file system without allocation) arrives as k_error_not_supported, which callers let pass.
      return errno_error(errno, IoOperation::reserve, path_);
    }
    return {};
  }

  IoResult<void> flush() override {
    if (::fsync(fd_.get()) != 0) return errno_error(errno, IoOperation::flush, path_);
    // A file this open created exists durably only once its folder's entry is on disk too.
    if (created_) {
      if (const int error = sync_folder(parent_of(path_)); error != 0) {
        return errno_error(error, IoOperation::flush, path_);
      }
      created_ = false;
    }
    return {};
  }

  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept override {
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  IoResult<FileId> file_id() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno_error(errno, IoOperation::file_id, path_);
    return file_id_of(st);
  }

  IoResult<FileTime> last_write() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno_error(errno, IoOperation::stat, path_);
    return file_time(st.st_mtim);
  }

  [[nodiscard]] std::uint32_t alignment() const override { return alignment_; }

 private:
  // An unbuffered file serves aligned requests past the page cache; a request whose offset, length or memory is
  // not aligned goes through the cache instead, for that call only (the kernel keeps both views of the file
  // coherent). Callers that stage aligned blocks still write a file's unaligned end this way.
  class CacheDetour {
   public:
    CacheDetour(LocalFile& file, std::uint64_t offset, const void* memory, std::size_t length) : file_(file) {
      if (!file_.direct_ || length == 0) return;
      const std::uint64_t alignment = file_.alignment_;
      const bool aligned = offset % alignment == 0 && length % alignment == 0 &&
                           reinterpret_cast<std::uintptr_t>(memory) % alignment == 0;
      flags_ = aligned ? -1 : ::fcntl(file_.fd_.get(), F_GETFL);
      if (flags_ >= 0 && ::fcntl(file_.fd_.get(), F_SETFL, flags_ & ~O_DIRECT) != 0) flags_ = -1;
    }
    ~CacheDetour() {
      if (flags_ >= 0 && file_.direct_) (void)::fcntl(file_.fd_.get(), F_SETFL, flags_);
    }
    CacheDetour(const CacheDetour&) = delete;
    CacheDetour& operator=(const CacheDetour&) = delete;

   private:
    LocalFile& file_;
    int flags_ = -1;  // the flags to restore; -1: nothing was changed
  };

  // O_DIRECT refused this request (a file system or buffer it cannot serve directly): go on through the page
  // cache for good. True when there was O_DIRECT to leave.
  bool leave_direct_io() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) == 0) return false;
    if (::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT) != 0) return false;
    direct_ = false;
    return true;
  }

  Fd fd_;
  std::filesystem::path path_;
  bool created_;  // serialised with writes by the caller, like flush itself
  std::uint32_t alignment_;
  bool direct_;  // O_DIRECT is set on the descriptor
};

class LocalAppendFile final : public IAppendFile {
 public:
  LocalAppendFile(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno, IoOperation::write, path_);
      }
      if (written == 0) return io_error(k_error_io_device, IoOperation::short_write, path_);
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
  }

 private:
  Fd fd_;
  std::filesystem::path path_;
};

// One open(2) of the path with the flags of `options` and `creation`; returns the descriptor or -errno.
int open_once(const std::filesystem::path& path, const OpenOptions& options, int creation, bool direct) {
  int flags = (options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | creation;
  if (direct) flags |= O_DIRECT;
  for (;;) {
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EINVAL && (flags & O_DIRECT) != 0) {
      flags &= ~O_DIRECT;
      continue;
    }
    return -errno;
  }
}

// Opens with the disposition's semantics and tells whether this call created the file. Create-always and
// open-always first try to create exclusively, so that the creation (which needs a folder sync to be durable)
// is known for certain. A write open of create-always does not truncate here: the caller truncates once it
// holds the file, so that an opener refused by the share mode leaves the holder's bytes alone.
int open_with_disposition(const std::filesystem::path& path, const OpenOptions& options, bool& created) {
  const bool direct = options.unbuffered;
  created = false;
  switch (options.disposition) {
    case Disposition::create_new: {
      const int fd = open_once(path, options, O_CREAT | O_EXCL, direct);
      created = fd >= 0;
      return fd;
    }
    case Disposition::open_existing:
      return open_once(path, options, 0, direct);
    case Disposition::create_always:
    case Disposition::open_always: {
      const int truncate = options.disposition == Disposition::create_always && !options.write ? O_TRUNC : 0;
      // Bounded: each round loses a race against another process that creates or deletes the same name.
      for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open_once(path, options, O_CREAT | O_EXCL, direct);
        if (fd >= 0) {
          created = true;
          return fd;
        }
        if (fd != -EEXIST) return fd;
        const int existing = open_once(path, options, truncate, direct);
        if (existing != -ENOENT) return existing;
      }
      return -EEXIST;
    }
  }
  return -EINVAL;
}

// A write open of create-always refused because the file's owner write permission is off (the Linux form of the
// read-only attribute): adds that permission when the entry is a regular file. True when the retry may follow.
bool clear_write_protection(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return false;
  const mode_t mode = (st.st_mode & 07777U) | S_IWUSR;
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

void set_idle_io_priority() {
  // The idle class for the calling thread: the kernel serves its requests when the disk has nothing else to do.
  // A kernel or scheduler without I/O classes simply keeps the normal priority.
  (void)::syscall(SYS_ioprio_set, platform::k_ioprio_who_process, 0,
                  platform::ioprio_value(platform::k_ioprio_class_idle, 0));
}

class LocalFileSystem final : public IFileSystem {
 public:
  IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& path, const OpenOptions& options) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::open, path);
    bool created = false;
    int fd = open_with_disposition(path, options, created);
    if (fd == -EACCES && options.write && options.disposition == Disposition::create_always &&
        clear_write_protection(path)) {
      fd = open_with_disposition(path, options, created);
    }
    if (fd < 0) return errno_error(-fd, IoOperation::open, path);
    Fd file(fd);

    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno_error(errno, IoOperation::open, path);
    // Folders, devices and pipes are not files: Windows refuses to open a folder as a file with access denied.
    if (!S_ISREG(st.st_mode)) return io_error(k_error_access_denied, IoOperation::open, path);
    // O_NONBLOCK only kept a planted FIFO from blocking the open; regular files ignore it, but clear it anyway.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    const bool direct = flags >= 0 && (flags & O_DIRECT) != 0;

    // Share modes: an exclusive opener holds the file alone, every other opener shares it. flock is advisory,
    // so this excludes the launcher's own openers and any other program that locks the same way.
    const int lock = options.exclusive ? LOCK_EX : LOCK_SH;
    while (::flock(file.get(), lock | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return io_error(k_error_sharing_violation, IoOperation::open, path);
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) break;  // no locks on this file system
      return errno_error(errno, IoOperation::open, path);
    }

    if (options.disposition == Disposition::create_always && options.write && !created) {
      while (::ftruncate(file.get(), 0) != 0) {
        if (errno != EINTR) return errno_error(errno, IoOperation::open, path);
      }
    }
    if (options.sequential) (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (options.low_priority) set_idle_io_priority();
    const std::uint32_t alignment = direct_io_alignment(file.get());
    return std::unique_ptr<IFile>(std::make_unique<LocalFile>(std::move(file), path, created, alignment, direct));
  }

  IoResult<FileInfo> stat(const std::filesystem::path& path) override {
    if (has_nul(path)) return FileInfo{};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return errno_error(errno, IoOperation::stat, path);
    }
    FileInfo info;
    info.exists = true;
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_reparse_point = S_ISLNK(st.st_mode);
    info.size = entry_size(st);
    info.last_write = file_time(st.st_mtim);
    return info;
  }

  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace,
                        WriteThrough write_through) override {
    if (has_nul(from) || has_nul(to)) return io_error(k_error_invalid_name, IoOperation::rename, from);
    if (write_through == WriteThrough::yes) {
      // The moved entry's own data first; a link or an unreadable entry has nothing of ours to sync.
      Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (source.valid() && ::fsync(source.get()) != 0 && errno != EINVAL) {
        return errno_error(errno, IoOperation::rename, from);
      }
    }
    if (const int error = rename_entry(from, to, replace == Replace::yes); error != 0) {
      return errno_error(error, IoOperation::rename, from);
    }
    if (write_through == WriteThrough::yes) {
      const std::filesystem::path to_folder = parent_of(to);
      const std::filesystem::path from_folder = parent_of(from);
      int error = sync_folder(to_folder);
      if (error == 0 && from_folder != to_folder) error = sync_folder(from_folder);
      if (error != 0) return errno_error(error, IoOperation::rename, from);
    }
    return {};
  }

  IoResult<void> remove_file(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::remove_file, path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return errno_error(errno, IoOperation::remove_file, path);
    }
    return {};
  }

  IoResult<void> create_folder(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::create_folder, path);
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int error = errno;
    if (error == EEXIST) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return errno_error(error, IoOperation::create_folder, path);
  }

  IoResult<void> remove_folder(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::remove_folder, path);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    const int error = errno;
    if (error == ENOTDIR) {
      // Either a folder on the way is missing (nothing to remove), or the entry itself is a file or a link,
      // which a folder removal must not report as gone.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return {};
      return io_error(k_error_directory, IoOperation::remove_folder, path);
    }
    return errno_error(error, IoOperation::remove_folder, path);
  }

  IoResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override {
    if (has_nul(folder)) return std::vector<DirEntry>{};
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
      const int error = errno;
      if (error == ENOENT) return std::vector<DirEntry>{};
      if (error == ENOTDIR || error == ELOOP) {
        // A missing folder on the way lists as empty; a file or a link in the folder's place is refused.
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return std::vector<DirEntry>{};
        return io_error(k_error_directory, IoOperation::list, folder);
      }
      return errno_error(error, IoOperation::list, folder);
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return errno_error(errno, IoOperation::list, folder);
    fd.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      const struct dirent* item = ::readdir(dir);
      if (item == nullptr) {
        if (errno != 0) return errno_error(errno, IoOperation::list, folder);
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        return errno_error(errno, IoOperation::list, folder);
      }
      entries.push_back(
          DirEntry{std::string(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), entry_size(st), file_time(st.st_mtim)});
    }
    return entries;
  }

  IoResult<std::unique_ptr<IAppendFile>> open_append(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::open, path);
    // O_NONBLOCK: a pipe planted in the file's place must not hang the caller in open or in write.
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
    if (!file.valid()) return errno_error(errno, IoOperation::open, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno_error(errno, IoOperation::open, path);
    if (!S_ISREG(st.st_mode)) return io_error(k_error_access_denied, IoOperation::open, path);
    return std::unique_ptr<IAppendFile>(std::make_unique<LocalAppendFile>(std::move(file), path));
  }

  IoResult<FileId> file_id(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::open, path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_error(errno, IoOperation::open, path);
    return file_id_of(st);
  }

  IoResult<void> sync_volume(const std::filesystem::path& path) override {
    if (has_nul(path)) return io_error(k_error_invalid_name, IoOperation::flush, path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return errno_error(errno, IoOperation::flush, path);
    if (::syncfs(fd.get()) != 0) return errno_error(errno, IoOperation::flush, path);
    return {};
  }

 private:
  // 0 or the errno of the rename. Without `replace` an existing target is refused atomically where the file
  // system can (RENAME_NOREPLACE), else by a check just before the rename.
  static int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
};

}  // namespace

core::store::IFileSystem& local_file_system() {
  static LocalFileSystem fs;
  return fs;
}

}  // namespace vx::platform
