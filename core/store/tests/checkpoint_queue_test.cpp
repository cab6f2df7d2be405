/*
 * Tests CheckpointQueue, which takes items from the caller and writes them to each item's
 * ICheckpointTarget on a writer thread. Each item holds a target, a shared stop flag, a reset bit,
 * an offset and bytes. RecordingTarget stands in for a part file: it appends at an offset, can be
 * made to fail, and can park the writer inside a call so a test can observe the queue mid-write.
 * The tests cover in-order mirroring with reset, failure isolation per target through the stop
 * flag, the byte budget, and shutdown.
 */
#include "core/store/checkpoint_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::core::store {
namespace {

// A part file in memory that keeps its bytes in order, can be told to fail, and can hold the writer thread at
// its next call until the test lets it go.
class RecordingTarget final : public ICheckpointTarget {
 public:
  // Truncates to `offset` and then appends, so a write starting before the end replaces the tail;
  // an offset past the end would leave a gap and is refused.
  format::Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    // Parks before the call is counted, so a held target stops the writer thread before anything
    // is recorded.
    wait_if_held();
    std::lock_guard lock(mutex_);
    ++calls_;
    if (fail_) return format::make_failure("VX-DISK-006", "write failed");
    if (offset > bytes_.size()) return format::make_failure("VX-APP-099", "A checkpoint write is out of order.");
    // Example: with "abcdef" stored, "XY" at offset 2 leaves "abXY", as the first test expects.
    bytes_.resize(offset);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  format::Result<void> reset() override {
    wait_if_held();
    std::lock_guard lock(mutex_);
    ++calls_;
    bytes_.clear();
    return {};
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until the writer thread is parked inside a held call.
  void wait_until_parked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return parked_; });
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return {bytes_.begin(), bytes_.end()};
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void wait_if_held() {
    std::unique_lock lock(mutex_);
    // parked_ becomes true only while a hold is on, so wait_until_parked wakes only for a call
    // that is really blocked; the notify wakes that waiter.
    parked_ = held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    // Cleared on the way out, so a later wait_until_parked needs a new held call.
    parked_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> bytes_;
  bool held_ = false;
  bool parked_ = false;
  bool fail_ = false;
  int calls_ = 0;
};

// A plain data item: the reset bit is false and the text's characters become the bytes.
CheckpointQueue::Item data(const std::shared_ptr<RecordingTarget>& target,
                           const std::shared_ptr<std::atomic<bool>>& stop, std::uint64_t offset, std::string text) {
  return {target, stop, false, offset, std::vector<std::uint8_t>(text.begin(), text.end())};
}

TEST(CheckpointQueue, MirrorsABodyInOrderAndResets) {
  CheckpointQueue queue;
  auto target = std::make_shared<RecordingTarget>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(queue.enqueue(data(target, stop, 0, "abc")));
  ASSERT_TRUE(queue.enqueue(data(target, stop, 3, "def")));
  ASSERT_TRUE(queue.enqueue(data(target, stop, 2, "XY")));  // a transfer that resumed a little earlier
  EXPECT_TRUE(queue.wait_idle(*target, 0));
  EXPECT_EQ(target->text(), "abXY");
  ASSERT_TRUE(queue.enqueue({target, stop, true, 0, {}}));  // a restart from offset 0
  ASSERT_TRUE(queue.enqueue(data(target, stop, 0, "new")));
  EXPECT_TRUE(queue.wait_idle(*target, 0));
  EXPECT_EQ(target->text(), "new");
  EXPECT_FALSE(stop->load());
}

TEST(CheckpointQueue, AFailedWriteStopsMirroringThatPartFileOnly) {
  CheckpointQueue queue;
  auto failing = std::make_shared<RecordingTarget>();
  auto healthy = std::make_shared<RecordingTarget>();
  auto failing_stop = std::make_shared<std::atomic<bool>>(false);
  auto healthy_stop = std::make_shared<std::atomic<bool>>(false);
  failing->fail_writes();
  ASSERT_TRUE(queue.enqueue(data(failing, failing_stop, 0, "a")));
  ASSERT_TRUE(queue.enqueue(data(healthy, healthy_stop, 0, "b")));
  ASSERT_TRUE(queue.enqueue(data(failing, failing_stop, 1, "c")));
  // The results are not checked; only the final state of both targets matters here.
  queue.wait_idle(*failing, 0);
  queue.wait_idle(*healthy, 0);
  EXPECT_TRUE(failing_stop->load());
  EXPECT_EQ(failing->calls(), 1) << "items behind a failed write are skipped, not written";
  EXPECT_FALSE(healthy_stop->load());
  EXPECT_EQ(healthy->text(), "b");
}

TEST(CheckpointQueue, RefusesItemsBeyondItsBudgetAndWaitsWhileAnItemIsBeingWritten) {
  // A 10-byte budget. Once "0123" is taken by the writer it stops counting, so "456789" and "ab"
  // make 8 bytes queued, and a 3-byte item would make 11.
  CheckpointQueue queue(10);
  auto target = std::make_shared<RecordingTarget>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  target->hold();
  ASSERT_TRUE(queue.enqueue(data(target, stop, 0, "0123")));
  target->wait_until_parked();  // the first item is being written: it no longer counts against the budget
  EXPECT_EQ(queue.queued_bytes(), 0U);
  EXPECT_TRUE(queue.enqueue(data(target, stop, 4, "456789")));
  EXPECT_TRUE(queue.enqueue(data(target, stop, 10, "ab")));
  EXPECT_FALSE(queue.enqueue(data(target, stop, 12, "cde"))) << "8 queued + 3 would pass 10";
  EXPECT_TRUE(queue.enqueue(data(target, stop, 12, "cd")));
  EXPECT_FALSE(queue.wait_idle(*target, 1)) << "an item is still being written";
  target->release();
  EXPECT_TRUE(queue.wait_idle(*target, 0));
  EXPECT_EQ(target->text(), "0123456789abcd");
}

TEST(CheckpointQueue, ShutdownDropsQueuedItemsWakesWaitersAndRefusesMore) {
  auto queue = std::make_unique<CheckpointQueue>();
  auto target = std::make_shared<RecordingTarget>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  target->hold();
  ASSERT_TRUE(queue->enqueue(data(target, stop, 0, "a")));
  target->wait_until_parked();
  ASSERT_TRUE(queue->enqueue(data(target, stop, 1, "b")));
  // shutdown is called from another thread, so the main thread can wait on the queue and later
  // release the parked write; the join comes after that release.
  std::thread stopper([&] { queue->shutdown(); });
  // The waiter can only return once the queue stopped, since the first item is still being written.
  EXPECT_TRUE(queue->wait_idle(*target, 0));
  target->release();
  stopper.join();
  // After shutdown, enqueue refuses. The parked "a" was still written, while the queued "b" was
  // not.
  EXPECT_FALSE(queue->enqueue(data(target, stop, 1, "b")));
  EXPECT_EQ(target->text(), "a") << "the queued item was dropped";
}

}  // namespace
}  // namespace vx::core::store
