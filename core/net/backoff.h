// Random waits for retries: a small seeded generator and the capped exponential backoff drawn from it.
//
// A Random and a Backoff are plain values used by one thread at a time (the fetcher keeps one generator on its
// network thread). Nothing here reads a clock except Random::from_system's fallback seed.
#pragma once

#include <cstdint>

namespace vx::core::net {

// xoshiro256** with its state seeded through splitmix64. Not for secrets: it spreads retries apart.
class Random {
 public:
  // The same seed gives the same sequence on every machine.
  [[nodiscard]] static Random from_seed(std::uint64_t seed);
  // Seeded from 8 bytes of std::random_device; when that throws, from the steady clock's count XOR an address.
  [[nodiscard]] static Random from_system();

  // The next 64 random bits.
  std::uint64_t next();
  // A number in [lo, hi], both inclusive, every value equally likely; lo when hi < lo.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi);

 private:
  Random() = default;
  std::uint64_t state_[4] = {};
};

// One request's (or the fetcher's reconnect) backoff. Each next() draws the wait after the `drawn`-th failure:
// upper = min(cap_ms, base_ms doubled `drawn` times, the doubling stopping once it reaches cap_ms), lower =
// min(floor_ms, upper), the wait uniform in [lower, upper]; then `drawn` grows by one (saturating). Negative
// settings count as 0, so the wait is never negative and never above max(cap_ms, 0).
struct Backoff {
  std::int64_t base_ms = 1000;
  std::int64_t cap_ms = 30000;
  std::int64_t floor_ms = 100;
  std::uint32_t drawn = 0;

  std::int64_t next(Random& random);
};

}  // namespace vx::core::net
