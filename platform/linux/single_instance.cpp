#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace vx::platform {
namespace {

constexpr const char* k_lock_name = "Vexaworks.Launcher.SingleInstance.lock";
constexpr std::int64_t k_poll_ms = 100;

// A folder of this user's alone: a real folder (not a link) that this user owns and nobody else may enter.
bool is_private_folder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

// The user's runtime folder, when the variable names one that really is this user's: after `su` it still names
// the first user's folder, where this user can neither look for a holder nor make a lock.
std::optional<std::string> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !is_private_folder(runtime)) return std::nullopt;
  return std::string(runtime);
}

std::string fallback_folder() { return "/tmp/vexaworks-" + std::to_string(::getuid()); }

}  // namespace

std::filesystem::path SingleInstanceLock::lock_file_path() {
  return std::filesystem::path(runtime_folder().value_or(fallback_folder())) / k_lock_name;
}

SingleInstanceLock::SingleInstanceLock(std::int64_t wait_ms, core::store::IClock& clock) {
  const std::filesystem::path path = lock_file_path();
  if (!runtime_folder()) {
    const std::string folder = fallback_folder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (!is_private_folder(folder)) return;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Only a lock file that exists and may not be opened can belong to another instance; a lock that cannot be
    // made at all means running without one.
    struct stat st {};
    result_ = errno == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                  ? InstanceLockResult::denied
                  : InstanceLockResult::unavailable;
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
