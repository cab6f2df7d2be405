// The clock seam: monotonic ticks, wall time and timed waits, so that tests can let an hour pass at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vx::core::store {

class IClock {
 public:
  virtual ~IClock() = default;

  // Monotonic milliseconds; does not advance during suspend. Only differences are meaningful.
  [[nodiscard]] virtual std::int64_t now_monotonic_ms() const = 0;

  // Wall time: milliseconds since 1970-01-01T00:00:00Z.
  [[nodiscard]] virtual std::int64_t now_wall_ms() const = 0;

  // Blocks on `cv` (with `lock` held on entry and on return) until it is notified or now_monotonic_ms() reaches
  // `deadline_ms`. May return early; callers re-check their condition.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::int64_t deadline_ms) = 0;

  // Blocks the calling thread for `duration_ms` of this clock's time. False tells a waiting caller to give up.
  virtual bool sleep_ms(std::int64_t duration_ms) = 0;
};

// The process's steady clock (std::chrono's steady and system clocks), for parts that may run without a clock
// handed in. Stateless and shared.
IClock& steady_clock();

}  // namespace vx::core::store
