/*
 * Mirrors transfer bytes into part files on one writer thread that drains a FIFO of items. enqueue
 * charges each item's size against the budget and counts it for its target. The writer releases
 * the bytes when it takes the item but keeps the target's count until the write ends, and
 * wait_idle waits on that count.
 */
#include "core/store/checkpoint_queue.h"

#include <chrono>
#include <utility>

namespace vx::core::store {

CheckpointQueue::CheckpointQueue(std::uint64_t budget_bytes)
    : budget_bytes_(budget_bytes), writer_([this] { run(); }) {}

CheckpointQueue::~CheckpointQueue() { shutdown(); }

bool CheckpointQueue::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    const std::uint64_t size = item.bytes.size();
    // Ordered so nothing overflows: with a budget of 100, 70 queued and an item of 40, 70 > 100 -
    // 40 refuses the item. The first test keeps 100 - size from wrapping.
    if (size > budget_bytes_ || queued_bytes_ > budget_bytes_ - size) return false;
    queued_bytes_ += size;
    ++pending_[item.target.get()];
    items_.push_back(std::move(item));
  }
  work_.notify_one();
  return true;
}

bool CheckpointQueue::wait_idle(const ICheckpointTarget& target, std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto idle = [&] { return stopped_ || !pending_.contains(&target); };
  if (timeout_ms == 0) {
    idle_.wait(lock, idle);
    return true;
  }
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

void CheckpointQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    items_.clear();
    pending_.clear();
    queued_bytes_ = 0;
  }
  work_.notify_all();
  idle_.notify_all();
  // The join is skipped on the writer thread itself. joinable() also makes a second shutdown, such
  // as the destructor's, skip it.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

std::uint64_t CheckpointQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void CheckpointQueue::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopped_ || !items_.empty(); });
      if (stopped_) return;
      item = std::move(items_.front());
      items_.pop_front();
      queued_bytes_ -= item.bytes.size();
    }
    // The item stays counted for its target while it is written, so wait_idle cannot return in between.
    if (!item.stop_mirroring->load(std::memory_order_acquire)) {
      const format::Result<void> done = item.reset ? item.target->reset() : item.target->write(item.offset, item.bytes);
      // The flag is shared with the producer; later items that carry it are skipped but still
      // counted as finished.
      if (!done.ok()) item.stop_mirroring->store(true, std::memory_order_release);
    }
    finished(item.target.get());
  }
}

void CheckpointQueue::finished(const ICheckpointTarget* target) {
  {
    std::lock_guard lock(mutex_);
    // After a shutdown the counts were dropped already.
    const auto it = pending_.find(target);
    // The entry is erased at 0, so contains() in wait_idle then reports the target idle.
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
  }
  idle_.notify_all();
}

}  // namespace vx::core::store
