#include <time.h>

#include <chrono>

#include "platform/system.h"

namespace vx::platform {
namespace {

using core::store::IClock;

std::int64_t read_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class SystemClock final : public IClock {
 public:
  std::int64_t now_monotonic_ms() const override { return read_ms(CLOCK_MONOTONIC); }
  std::int64_t now_wall_ms() const override { return read_ms(CLOCK_REALTIME); }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) override {
    const std::int64_t left = deadline_ms - now_monotonic_ms();
    if (left <= 0) return;
    // std::condition_variable waits on the steady clock, which is CLOCK_MONOTONIC on Linux.
    cv.wait_for(lock, std::chrono::milliseconds(left));
  }

  bool sleep_ms(std::int64_t duration_ms) override {
    if (duration_ms <= 0) return true;
    timespec ts{static_cast<time_t>(duration_ms / 1000), static_cast<long>((duration_ms % 1000) * 1'000'000)};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return true;
  }
};

}  // namespace

core::store::IClock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vx::platform
