// The single-instance rule: one launcher per user at a time, held as an exclusive lock on a lock file in the
// user's runtime folder. A holder that dies releases the lock at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"

namespace vx::platform {

enum class InstanceLockResult {
  owner,        // this process holds the lock
  busy,         // another process held it until the deadline
  denied,       // the lock file exists but may not be opened (treated like "already running")
  unavailable,  // the lock could not be set up at all; the caller runs without it
};

class SingleInstanceLock {
 public:
  // Tries to take the lock, polling every 100 ms until `wait_ms` of `clock` time have passed.
  SingleInstanceLock(std::int64_t wait_ms, core::store::IClock& clock);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  [[nodiscard]] InstanceLockResult result() const { return result_; }

  // "$XDG_RUNTIME_DIR/Vexaworks.Launcher.SingleInstance.lock" when that folder is this user's own (a real
  // folder only this user may enter), else the same name in the private folder "/tmp/vexaworks-<uid>".
  static std::filesystem::path lock_file_path();

 private:
  int fd_ = -1;
  InstanceLockResult result_ = InstanceLockResult::unavailable;
};

}  // namespace vx::platform
