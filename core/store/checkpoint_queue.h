// The checkpoint queue: a transfer's body is mirrored into its blob's part file by one writer thread, so the
// network thread only copies bytes into the queue and never waits for the disk. Mirroring is best effort: a write
// that fails stops mirroring for that part file (its transfer goes on, and a later resume of that blob starts from
// the beginning), and the queue refuses items beyond its byte budget rather than growing without bound.
//
// Threads: enqueue may be called from any thread (the network thread in practice); wait_idle from any thread
// other than the writer; the writer thread is the queue's own. shutdown (also run by the destructor) drops every
// queued item, wakes every waiter and joins the writer; enqueue refuses everything afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vx::core::store {

// What the queue writes to: a blob's part file.
class ICheckpointTarget {
 public:
  virtual ~ICheckpointTarget() = default;
  // Writes `bytes` at `offset`; a write that does not continue the file fails.
  virtual format::Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Empties the file for a transfer that starts again from offset 0.
  virtual format::Result<void> reset() = 0;
};

class CheckpointQueue {
 public:
  static constexpr std::uint64_t k_default_budget_bytes = 67108864;

  struct Item {
    std::shared_ptr<ICheckpointTarget> target;
    std::shared_ptr<std::atomic<bool>> stop_mirroring;  // set by the queue when a write to the target fails
    bool reset = false;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  explicit CheckpointQueue(std::uint64_t budget_bytes = k_default_budget_bytes);
  CheckpointQueue(const CheckpointQueue&) = delete;
  CheckpointQueue& operator=(const CheckpointQueue&) = delete;
  ~CheckpointQueue();

  // False (and the item dropped) after shutdown, or when the queued bytes plus the item's would pass the budget.
  [[nodiscard]] bool enqueue(Item item);

  // Waits until no item of `target` is queued or being written. A timeout of 0 waits without limit. False when
  // the timeout passed first; true after shutdown.
  bool wait_idle(const ICheckpointTarget& target, std::uint32_t timeout_ms);

  void shutdown();

  [[nodiscard]] std::uint64_t queued_bytes() const;

 private:
  void run();
  void finished(const ICheckpointTarget* target);

  const std::uint64_t budget_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Item> items_;
  std::unordered_map<const ICheckpointTarget*, std::size_t> pending_;  // queued or being written, per target
  std::uint64_t queued_bytes_ = 0;
  bool stopped_ = false;
  std::thread writer_;  // last: starts once everything above is ready
};

}  // namespace vx::core::store
