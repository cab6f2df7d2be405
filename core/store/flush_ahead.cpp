/*
 * A thread started in the constructor waits until enough bytes are pending and no hold is set,
 * then syncs the whole volume with the mutex released. Writers add to the pending count, and the
 * destructor sets stop and joins.
 */
#include "core/store/flush_ahead.h"

#include <utility>

namespace vx::core::store {

FlushAhead::FlushAhead(IFileSystem& fs, std::filesystem::path volume_path, std::uint64_t every_bytes)
    : fs_(fs), volume_path_(std::move(volume_path)), every_bytes_(every_bytes), thread_([this] { run(); }) {}

FlushAhead::~FlushAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FlushAhead::written(std::uint64_t bytes) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
    due = pending_ >= every_bytes_;
  }
  if (due) wake_.notify_one();
}

void FlushAhead::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  wake_.notify_one();
}

std::optional<IoError> FlushAhead::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void FlushAhead::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || (!held_ && pending_ >= every_bytes_); });
    if (stop_) return;
    // Reset before the sync, so bytes written while it runs count toward the next flush.
    pending_ = 0;
    lock.unlock();
    IoResult<void> flushed = fs_.sync_volume(volume_path_);
    lock.lock();
    // Only the first failure is kept, until take_failure clears it.
    if (!flushed.ok() && !failure_) failure_ = flushed.failure();
  }
}

}  // namespace vx::core::store
