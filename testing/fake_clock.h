// A clock that moves only when a test says so. Threads waiting on it wake when advance_ms() passes their
// deadline; a test can wait until a given number of threads are blocked in the clock before advancing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace vx::testing {

class FakeClock final : public core::store::IClock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'000'000, std::int64_t utc_start_ms = 1'765'000'000'000);

  std::int64_t now_monotonic_ms() const override;
  std::int64_t now_wall_ms() const override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) override;
  bool sleep_ms(std::int64_t duration_ms) override;

  // Moves time forward and wakes every waiter whose deadline has come.
  void advance_ms(std::int64_t delta_ms);

  // Blocks until at least `count` threads wait in this clock (wait_until or sleep_ms).
  void await_waiters(int count) const;
  int waiters() const;

  // For code that only sleeps on one thread: from now on each sleep_ms returns at once, moves time on by its
  // length and is recorded; the `give_up_after`-th such sleep returns false (the caller is told to give up).
  void pass_sleeps_at_once(std::size_t give_up_after = std::numeric_limits<std::size_t>::max());
  [[nodiscard]] std::vector<std::int64_t> sleeps() const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
    std::int64_t deadline_ms;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::int64_t now_ms_;
  std::int64_t utc_offset_ms_;
  std::vector<Waiter*> waiters_;
  int notifying_ = 0;
  bool sleeps_pass_ = false;
  std::size_t give_up_after_ = 0;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace vx::testing
