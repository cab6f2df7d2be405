/*
 * Draws pseudo-random numbers and retry waits. Random keeps four 64-bit state words: from_seed
 * fills them by running splitmix64 four times from one seed, and from_system only chooses that
 * seed. next() advances the state, uniform() maps next() onto a range without bias, and
 * Backoff::next() uses uniform() to pick a wait under a bound that doubles with each draw.
 */
#include "core/net/backoff.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>

namespace vx::core::net {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Rotates left by k bits; k must lie in 1..63, and the callers here pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random Random::from_seed(std::uint64_t seed) {
  Random random;
  // Each word takes the next splitmix64 output, with `seed` serving as its running counter.
  for (std::uint64_t& word : random.state_) word = splitmix64(seed);
  return random;
}

Random Random::from_system() {
  std::uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  } catch (...) {
    // No system source of randomness: different processes still start apart.
    const int local = 0;
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) << 32);
  }
  return from_seed(seed);
}

std::uint64_t Random::next() {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t Random::uniform(std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  // A full 64-bit range needs no reduction, and count would wrap to 0.
  if (span == std::numeric_limits<std::uint64_t>::max()) return next();
  const std::uint64_t count = span + 1;
  // Values below `threshold` would make some results more likely than others; draw again (rarely needed).
  const std::uint64_t threshold = (0 - count) % count;
  for (;;) {
    const std::uint64_t r = next();
    if (r >= threshold) return lo + r % count;
  }
}

std::int64_t Backoff::next(Random& random) {
  const std::int64_t base = std::max<std::int64_t>(base_ms, 0);
  const std::int64_t cap = std::max<std::int64_t>(cap_ms, 0);
  const std::int64_t floor = std::max<std::int64_t>(floor_ms, 0);
  std::int64_t upper = base;
  for (std::uint32_t i = 0; i < drawn && upper > 0 && upper < cap; ++i) {
    // Taking cap once past half of it keeps the doubling from overflowing. Example with base 1000
    // and cap 30000: drawn 3 gives upper 8000, and drawn 5 gives 30000 because 16000 exceeds
    // 15000.
    upper = upper > cap / 2 ? cap : upper * 2;
  }
  upper = std::min(upper, cap);
  const std::int64_t lower = std::min(floor, upper);
  const std::uint64_t offset = random.uniform(0, static_cast<std::uint64_t>(upper - lower));
  if (drawn < std::numeric_limits<std::uint32_t>::max()) ++drawn;
  return lower + static_cast<std::int64_t>(offset);
}

}  // namespace vx::core::net
