#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vx::platform {
namespace {

constexpr const char* k_lock_name = "Vexaworks.Launcher.SingleInstance.lock";
constexpr std::int64_t k_poll_ms = 100;

// A private folder of this user: created 0700, and refused when it is a link or belongs to someone else.
bool private_folder_ok(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

}  // namespace

std::filesystem::path SingleInstanceLock::lock_file_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / k_lock_name;
  return std::filesystem::path("/tmp/vexaworks-" + std::to_string(::getuid())) / k_lock_name;
}

SingleInstanceLock::SingleInstanceLock(std::int64_t wait_ms, core::store::IClock& clock) {
  const std::filesystem::path path = lock_file_path();
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr || std::getenv("XDG_RUNTIME_DIR")[0] != '/') {
    if (!private_folder_ok(path.parent_path().string())) return;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    result_ = errno == EACCES ? InstanceLockResult::denied : InstanceLockResult::unavailable;
    return;
  }
  const std::int64_t deadline = clock.now_monotonic_ms() + wait_ms;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      result_ = InstanceLockResult::owner;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    const std::int64_t left = deadline - clock.now_monotonic_ms();
    if (left <= 0) {
      result_ = InstanceLockResult::busy;
      break;
    }
    if (!clock.sleep_ms(std::min(left, k_poll_ms))) {
      result_ = InstanceLockResult::busy;
      break;
    }
  }
  ::close(fd_);
  fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace vx::platform
