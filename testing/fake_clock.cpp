#include "testing/fake_clock.h"

#include <algorithm>

namespace vx::testing {

FakeClock::FakeClock(std::int64_t start_ms, std::int64_t utc_start_ms)
    : now_ms_(start_ms), utc_offset_ms_(utc_start_ms - start_ms) {}

std::int64_t FakeClock::now_monotonic_ms() const {
  std::lock_guard guard(mutex_);
  return now_ms_;
}

std::int64_t FakeClock::now_wall_ms() const {
  std::lock_guard guard(mutex_);
  return now_ms_ + utc_offset_ms_;
}

void FakeClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) {
  Waiter waiter{&cv, lock.mutex(), deadline_ms};
  {
    std::lock_guard guard(mutex_);
    if (now_ms_ >= deadline_ms) return;
    waiters_.push_back(&waiter);
    changed_.notify_all();
  }
  // advance_ms() takes the caller's mutex before notifying, so a wake-up between the registration above and
  // this wait cannot be lost: the caller holds that mutex until cv.wait releases it.
  cv.wait(lock);
  // Unregister without holding the caller's mutex, and only once no advance_ms() is notifying: it may still
  // hold pointers to this waiter's mutex and condition variable.
  lock.unlock();
  {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return notifying_ == 0; });
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &waiter), waiters_.end());
    changed_.notify_all();
  }
  lock.lock();
}

bool FakeClock::sleep_ms(std::int64_t duration_ms) {
  {
    std::lock_guard guard(mutex_);
    if (sleeps_pass_) {
      sleeps_.push_back(duration_ms);
      now_ms_ += std::max<std::int64_t>(duration_ms, 0);
      return sleeps_.size() < give_up_after_;
    }
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  const std::int64_t deadline = now_monotonic_ms() + duration_ms;
  while (now_monotonic_ms() < deadline) wait_until(cv, lock, deadline);
  return true;
}

void FakeClock::advance_ms(std::int64_t delta_ms) {
  std::vector<Waiter> due;
  {
    std::lock_guard guard(mutex_);
    now_ms_ += delta_ms;
    for (Waiter* w : waiters_) {
      if (w->deadline_ms <= now_ms_) due.push_back(*w);
    }
    ++notifying_;
  }
  for (const Waiter& w : due) {
    std::lock_guard guard(*w.mutex);
    w.cv->notify_all();
  }
  std::lock_guard guard(mutex_);
  --notifying_;
  changed_.notify_all();
}

void FakeClock::await_waiters(int count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return static_cast<int>(waiters_.size()) >= count; });
}

void FakeClock::pass_sleeps_at_once(std::size_t give_up_after) {
  std::lock_guard guard(mutex_);
  sleeps_pass_ = true;
  give_up_after_ = give_up_after;
}

std::vector<std::int64_t> FakeClock::sleeps() const {
  std::lock_guard guard(mutex_);
  return sleeps_;
}

int FakeClock::waiters() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(waiters_.size());
}

}  // namespace vx::testing
