// Test helpers for code that runs on the engine thread: a stepping clock that knows when the engine thread is
// waiting again, and an observer that records what the engine delivered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/engine_api.h"
#include "testing/fake_clock.h"

namespace vx::testing {

// A FakeClock that also tracks the one thread that waits in it (the engine thread), so that a test can act
// and then continue once that thread has done everything the action caused and waits again. The engine
// thread must be the only thread that waits in this clock.
class StepClock final : public core::store::IClock {
 public:
  explicit StepClock(std::int64_t start_ms = 1'000'000, std::int64_t utc_start_ms = 1'765'000'000'000);

  std::int64_t now_monotonic_ms() const override { return fake_.now_monotonic_ms(); }
  std::int64_t now_wall_ms() const override { return fake_.now_wall_ms(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) override;
  bool sleep_ms(std::int64_t duration_ms) override;

  // Runs `action`, which must wake the waiting thread (a command or any queued event does), and returns once
  // that thread waits in the clock again. Throws std::runtime_error when it does not within 30 s of real time.
  void step(const std::function<void()>& action);

  // Moves time forward. When that reaches the deadline the engine thread waits for, returns once it waits
  // again; otherwise at once, as nothing wakes.
  void advance(std::int64_t delta_ms);

  // Moves time forward without waiting for anyone: for use on the engine thread itself (in a scripted
  // session).
  void advance_here(std::int64_t delta_ms) { fake_.advance_ms(delta_ms); }

 private:
  void enter(std::int64_t deadline_ms);
  void leave();
  void await_wait_after(std::uint64_t entries);

  FakeClock fake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t entries_ = 0;
  int inside_ = 0;
  std::int64_t deadline_ms_ = 0;
};

// Records every callback with the clock time and the calling thread. Safe to read from the test thread while
// the engine delivers.
class RecordingObserver final : public core::IEngineObserver {
 public:
  enum class Kind : std::uint8_t { state, status, error };
  struct Call {
    Kind kind = Kind::state;
    core::EngineState state = core::EngineState::idle;
    core::EngineStatus status;
    core::EngineError error;
    std::int64_t at_ms = 0;
    std::thread::id thread;
  };

  explicit RecordingObserver(const core::store::IClock& clock) : clock_(clock) {}

  void on_state(core::EngineState state) override;
  void on_status(const core::EngineStatus& status) override;
  void on_error(const core::EngineError& error) override;

  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<core::EngineStatus> statuses() const;
  // The calls in short form, separated by blanks: "state:1 status:checking error:VX-APP-099 state:8".
  [[nodiscard]] std::string trace() const;
  // Whether two callbacks ever overlapped.
  [[nodiscard]] bool overlapped() const;
  void clear();

 private:
  void record(Call call);

  const core::store::IClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  bool inside_ = false;
  bool overlapped_ = false;
};

}  // namespace vx::testing
