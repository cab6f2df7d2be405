/*
 * Tests the seeded random source and the jittered back-off that draws from it. Fixed seeds must
 * give fixed outputs, and uniform draws must stay inside [lo, hi] without the bias a plain modulo
 * would give. Each Backoff::next call must return a wait between its floor and a bound that
 * doubles with the draw count up to the cap, and must count the draw. Several tests pass one
 * Random through many Backoff copies, so each wait depends on how many draws came before it.
 */
#include "core/net/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace vx::core::net {
namespace {

// Pins the first three outputs for seeds 0 and 42. Any change to how a seed is expanded or how the
// state steps changes these constants.
TEST(Random, SeededSequenceIsXoshiro256StarStarThroughSplitmix64) {
  Random zero = Random::from_seed(0);
  EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ULL);
  EXPECT_EQ(zero.next(), 0xbf6e1f784956452aULL);
  EXPECT_EQ(zero.next(), 0x1a5f849d4933e6e0ULL);
  Random answer = Random::from_seed(42);
  EXPECT_EQ(answer.next(), 0x15780b2e0c2ec716ULL);
  EXPECT_EQ(answer.next(), 0x6104d9866d113a7eULL);
  EXPECT_EQ(answer.next(), 0xae17533239e499a1ULL);
}

// Relies on from_system giving each generator its own seed; two equal first outputs fail the test.
TEST(Random, SystemSeedsDiffer) {
  Random a = Random::from_system();
  Random b = Random::from_system();
  EXPECT_NE(a.next(), b.next());
}

TEST(Random, UniformStaysInItsRangeAndHitsEveryValue) {
  Random random = Random::from_seed(7);
  EXPECT_EQ(random.uniform(5, 5), 5U);
  // An inverted range such as (9, 3) is neither swapped nor rejected: it returns lo.
  EXPECT_EQ(random.uniform(9, 3), 9U) << "an empty range gives lo";
  constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
  // A two-value range at the very top of uint64, where hi + 1 would wrap to 0; the draw must still
  // land in [k_max - 1, k_max].
  EXPECT_GE(random.uniform(k_max - 1, k_max), k_max - 1);
  std::array<int, 3> counts{};
  // 3000 draws over three values expect about 1000 each; the window of 850 to 1150 leaves room for
  // chance.
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t value = random.uniform(10, 12);
    ASSERT_GE(value, 10U);
    ASSERT_LE(value, 12U);
    ++counts[value - 10];
  }
  for (const int count : counts) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
  // Over two thirds of 2^64 a plain modulo would put two thirds of the draws into the lower half of the range.
  const std::uint64_t two_thirds = k_max / 3 * 2;
  // With hi = two_thirds, values below two_thirds / 2 are half the range, so an unbiased draw puts
  // about 1000 of the 2000 draws there.
  int low = 0;
  for (int i = 0; i < 2000; ++i) {
    if (random.uniform(0, two_thirds) < two_thirds / 2) ++low;
  }
  EXPECT_GT(low, 850);
  EXPECT_LT(low, 1150);
}

TEST(Backoff, BoundsForEveryDrawCount) {
  Random random = Random::from_seed(2024);
  for (std::uint32_t n = 0; n <= 70; ++n) {
    // The expected bound is base 1000 doubled n times, capped at 30000: n = 4 gives 16000, n = 5
    // would give 32000 and is capped. For n >= 5 the cap is used directly, so the shift never runs
    // past 4.
    const std::int64_t upper = n < 5 ? std::min<std::int64_t>(30000, std::int64_t{1000} << n) : 30000;
    std::int64_t lowest = upper;
    std::int64_t highest = 0;
    for (int i = 0; i < 400; ++i) {
      // Base 1000, cap 30000, floor 100 and n earlier draws. A fresh copy each time means all 400
      // draws see the same n.
      Backoff backoff{1000, 30000, 100, n};
      const std::int64_t wait = backoff.next(random);
      EXPECT_EQ(backoff.drawn, n + 1);
      ASSERT_GE(wait, 100) << "n " << n;
      ASSERT_LE(wait, upper) << "n " << n;
      lowest = std::min(lowest, wait);
      highest = std::max(highest, wait);
    }
    // Landing within 5 % of both ends over 400 draws shows the wait spreads over the whole [floor,
    // upper] range, not a narrow band.
    EXPECT_LT(lowest, 100 + upper / 20) << "n " << n << ": the wait reaches down to the floor";
    EXPECT_GT(highest, upper - upper / 20) << "n " << n << ": the wait reaches up to the bound";
  }
}

TEST(Backoff, SettingsAtTheirEdges) {
  constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    Backoff backoff;
    std::int64_t lowest, highest;
    const char* why;
  };
  // Each case reads {base, cap, floor, draws so far}. With base 1 and 62 draws the bound is 2^62;
  // with 63 draws it would be 2^63, beyond int64, so the cap k_i64_max must come back instead.
  const Case cases[] = {
      {{1000, 50, 100, 0}, 50, 50, "cap below the floor: the cap alone"},
      {{30, 30000, 100, 0}, 30, 30, "base below the floor: lower = upper"},
      {{50, 30000, 50, 0}, 50, 50, "the reconnect floor"},
      {{0, 30000, 100, k_u32_max}, 0, 0, "base 0 stays 0 (and does not loop)"},
      {{-5, -1, -3, 3}, 0, 0, "negative settings count as 0"},
      {{1, k_i64_max, 0, 62}, 0, std::int64_t{1} << 62, "2^62 below the largest cap"},
      {{1, k_i64_max, 0, 63}, 0, k_i64_max, "the doubling stops at the cap instead of overflowing"},
      {{1000, 30000, 100, k_u32_max}, 100, 30000, "the largest draw count"},
  };
  Random random = Random::from_seed(5);
  // Only the range is checked; 50 draws per case share one generator.
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      Backoff backoff = c.backoff;
      const std::int64_t wait = backoff.next(random);
      EXPECT_GE(wait, c.lowest) << c.why;
      EXPECT_LE(wait, c.highest) << c.why;
    }
  }
  // Already at the largest draw count; after next the count stays there instead of wrapping to 0.
  Backoff saturated{1000, 30000, 100, k_u32_max};
  (void)saturated.next(random);
  EXPECT_EQ(saturated.drawn, k_u32_max) << "the draw count saturates";
}

TEST(Backoff, SameSeedSameWaits) {
  Random a = Random::from_seed(99);
  Random b = Random::from_seed(99);
  // Default-constructed back-offs on generators with equal seeds must give equal waits, and drawn
  // counts each of the 20 calls.
  Backoff first;
  Backoff second;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.next(a), second.next(b));
  EXPECT_EQ(first.drawn, 20U);
}

}  // namespace
}  // namespace vx::core::net
