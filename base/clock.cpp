/*
 * Supplies the process's real IClock, with std::chrono's steady clock for ticks and timed waits
 * and its system clock for wall time; steady_clock() hands every caller the same stateless
 * instance.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

namespace vx::core::store {

namespace {

class SteadyClock final : public IClock {
 public:
  [[nodiscard]] std::int64_t now_monotonic_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  [[nodiscard]] std::int64_t now_wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) override {
    // The deadline counts milliseconds from the steady clock's epoch, as now_monotonic_ms() does,
    // so a deadline built from that value lands on the same timeline.
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms)));
  }
  bool sleep_ms(std::int64_t duration_ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    // A real sleep is never cut short, so it always reports true.
    return true;
  }
};

}  // namespace

IClock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace vx::core::store
