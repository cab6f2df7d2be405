/*
 * Creates and reads owner-only secret files. Creation makes a new file in one exclusive open,
 * writes it and syncs it, then syncs its folder; if writing fails the file is removed. Reading
 * refuses links, non-regular files, files any other user may access, and files over the limit, and
 * it wipes a partly read buffer on error.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/errno_codes.h"

namespace vx::platform {
namespace {

using Status = SecretFileResult::Status;

SecretFileResult failed(int error) { return SecretFileResult{Status::failed, system_error_text(error), {}}; }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

SecretFileResult create_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses any existing name, a link included, so nothing is overwritten. Mode 0600 can
  // only be narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? SecretFileResult{Status::exists, {}, {}} : failed(errno);
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return failed(error);
  }
  // The key exists for good only once its folder's entry is on disk too: its public half may be published at
  // once.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return failed(errno);
  // EINVAL means the file system cannot sync a folder, which counts as done.
  const bool synced = ::fsync(folder_fd) == 0 || errno == EINVAL;
  const int sync_error = errno;
  ::close(folder_fd);
  if (!synced) return failed(sync_error);
  return {};
}

SecretFileResult read_secret_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW turns a link into ELOOP, reported as not a file. O_NONBLOCK keeps a FIFO from
  // blocking the open.
  if (fd < 0) return errno == ELOOP ? SecretFileResult{Status::not_a_file, {}, {}} : failed(errno);
  SecretFileResult result;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.status = Status::not_a_file;
  } else if ((st.st_mode & 077) != 0) {
    result.status = Status::open_to_others;
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    result.status = Status::too_large;
  } else {
    result.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < result.bytes.size()) {
      const ssize_t n = ::read(fd, result.bytes.data() + got, result.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::explicit_bzero(result.bytes.data(), result.bytes.size());  // no part of a secret is left behind
        result = failed(error);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (result.status == Status::ok) result.bytes.resize(got);
  }
  ::close(fd);
  return result;
}

}  // namespace vx::platform
