/*
 * Carries engine events from any thread to the engine thread through one mutex-guarded deque,
 * waking the waiter through a condition variable, and lets a system-event sender block on an Ack
 * until the engine marks it done. Both waits read the time from, and wait through, the injected
 * clock.
 */
#include "core/engine/event_queue.h"

#include <utility>

namespace vx::core::engine {

void Ack::set_done() {
  std::lock_guard guard(mutex_);
  done_ = true;
  cv_.notify_all();
}

bool Ack::done() const {
  std::lock_guard guard(mutex_);
  return done_;
}

// Loops because a wake can come before done_ is set; it returns false only once the clock reaches
// the deadline with done_ still unset.
bool Ack::wait_until(store::IClock& clock, std::int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  while (!done_ && clock.now_monotonic_ms() < deadline_ms) clock.wait_until(cv_, lock, deadline_ms);
  return done_;
}

void EventQueue::post(EngineEvent event) {
  std::lock_guard guard(mutex_);
  events_.push_back(std::move(event));
  // Notified under the lock: a waiter cannot miss it between checking the queue and starting to wait.
  cv_.notify_one();
}

std::optional<EngineEvent> EventQueue::wait_until(std::int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  while (events_.empty()) {
    // Checked before each wait, so a deadline already passed returns at once rather than waiting.
    if (clock_.now_monotonic_ms() >= deadline_ms) return std::nullopt;
    clock_.wait_until(cv_, lock, deadline_ms);
  }
  EngineEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<EngineEvent> EventQueue::try_pop() {
  std::lock_guard guard(mutex_);
  if (events_.empty()) return std::nullopt;
  EngineEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace vx::core::engine
