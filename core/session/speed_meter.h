#pragma once
#include <cstdint>
namespace vx::core::session {
class SpeedMeter {
 public:
  void reset() {}
  void sample(std::int64_t, std::uint64_t, bool) {}
  [[nodiscard]] double rate(std::int64_t) const { return 0; }
  std::int64_t eta(std::int64_t, std::uint64_t, bool) { return -1; }
  [[nodiscard]] double reported() const { return 0; }
};
}  // namespace vx::core::session
