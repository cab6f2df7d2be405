/*
 * Implements the stepping clock and the recording observer for engine tests. StepClock wraps a
 * FakeClock and, under its own mutex, counts every wait the engine thread enters (entries_) and
 * how many are open (inside_). step() and advance() take a snapshot of that count, act, and then
 * block until a newer wait has begun. RecordingObserver stamps each callback with the clock time
 * and the calling thread, appends it under a mutex and flags callbacks that overlap.
 */
#include "testing/engine_harness.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vx::testing {

StepClock::StepClock(std::int64_t start_ms, std::int64_t utc_start_ms) : fake_(start_ms, utc_start_ms) {}

// Notifies changed_ so a test blocked in await_wait_after checks again; leave() does not notify,
// because a wait that ends can never satisfy that check.
void StepClock::enter(std::int64_t deadline_ms) {
  std::lock_guard guard(mutex_);
  ++entries_;
  ++inside_;
  deadline_ms_ = deadline_ms;
  changed_.notify_all();
}

void StepClock::leave() {
  std::lock_guard guard(mutex_);
  --inside_;
}

void StepClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) {
  enter(deadline_ms);
  fake_.wait_until(cv, lock, deadline_ms);
  leave();
}

bool StepClock::sleep_ms(std::int64_t duration_ms) {
  // One absolute deadline, fixed on entry: advance() decides from it whether this sleep ends.
  const std::int64_t deadline = fake_.now_monotonic_ms() + duration_ms;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  enter(deadline);
  while (fake_.now_monotonic_ms() < deadline) fake_.wait_until(cv, lock, deadline);
  leave();
  return true;
}

void StepClock::await_wait_after(std::uint64_t entries) {
  std::unique_lock lock(mutex_);
  // True only for a wait that began after the snapshot and is still open, so a wait already in
  // progress before the action does not count.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entries_ > entries && inside_ > 0; })) {
    throw std::runtime_error("the engine thread did not come back to wait in the clock");
  }
}

void StepClock::step(const std::function<void()>& action) {
  std::uint64_t entries = 0;
  {
    std::lock_guard guard(mutex_);
    entries = entries_;
  }
  // The snapshot is taken before the action, so a wait the engine enters very soon after action()
  // still counts as newer.
  action();
  await_wait_after(entries);
}

void StepClock::advance(std::int64_t delta_ms) {
  std::uint64_t entries = 0;
  bool wakes = false;
  {
    std::lock_guard guard(mutex_);
    entries = entries_;
    // Decided before time moves, against the most recent deadline entered: at 1'000'000 with a
    // deadline of 1'000'500, advance(500) waits for the next wait, while advance(499) returns at
    // once.
    wakes = inside_ > 0 && deadline_ms_ <= fake_.now_monotonic_ms() + delta_ms;
  }
  fake_.advance_ms(delta_ms);
  if (wakes) await_wait_after(entries);
}

void RecordingObserver::record(Call call) {
  {
    std::lock_guard guard(mutex_);
    if (inside_) overlapped_ = true;
    inside_ = true;
  }
  // Time and thread are read outside the mutex, so a second callback that arrives meanwhile finds
  // inside_ still set and marks the overlap.
  call.at_ms = clock_.now_monotonic_ms();
  call.thread = std::this_thread::get_id();
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
  inside_ = false;
}

void RecordingObserver::on_state(core::EngineState state) {
  Call call;
  call.kind = Kind::state;
  call.state = state;
  record(std::move(call));
}

void RecordingObserver::on_status(const core::EngineStatus& status) {
  Call call;
  call.kind = Kind::status;
  call.status = status;
  record(std::move(call));
}

void RecordingObserver::on_error(const core::EngineError& error) {
  Call call;
  call.kind = Kind::error;
  call.error = error;
  record(std::move(call));
}

std::vector<RecordingObserver::Call> RecordingObserver::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<core::EngineStatus> RecordingObserver::statuses() const {
  std::vector<core::EngineStatus> out;
  for (const Call& call : calls()) {
    if (call.kind == Kind::status) out.push_back(call.status);
  }
  return out;
}

std::string RecordingObserver::trace() const {
  std::string out;
  for (const Call& call : calls()) {
    if (!out.empty()) out += ' ';
    switch (call.kind) {
      case Kind::state:
        // States are written as their underlying number.
        out += "state:" + std::to_string(static_cast<std::uint32_t>(call.state));
        break;
      case Kind::status:
        out += "status:" + call.status.phase;
        break;
      case Kind::error:
        out += "error:" + call.error.code;
        break;
    }
  }
  return out;
}

bool RecordingObserver::overlapped() const {
  std::lock_guard guard(mutex_);
  return overlapped_;
}

// Only the calls are dropped; overlapped_ keeps its value.
void RecordingObserver::clear() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

}  // namespace vx::testing
