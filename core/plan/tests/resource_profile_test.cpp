/*
 * Checks resource_profile against a table of machine facts, with and without a rotating disk. Each
 * row expects a tier, a window count K and a decode-worker count. The rows sit on both sides of
 * the memory and processor limits and at the largest test machine.
 */
#include "core/plan/resource_profile.h"

#include <gtest/gtest.h>

namespace vx::core::plan {
namespace {

TEST(ResourceProfile, TierWindowAndDecodeWorkers) {
  constexpr std::uint64_t k_gb = 1000000000ULL;
  struct Case {
    MachineFacts machine;
    bool hdd;
    ResourceProfile expected;
    const char* comment;
  };
  // Available memory is divided into windows of 89,128,960 bytes, so 2,673,868,800 bytes is
  // exactly 30. The rows show K kept to at least 6 and to at most 8 at tier 0 and 16 at tier 1.
  const Case cases[] = {
      {{4500000000ULL, 4 * k_gb, 8}, false, {0, 8, 4}, "memory at the small limit: tier 0, K at most 8"},
      {{4500000001ULL, 4 * k_gb, 2}, false, {0, 8, 1}, "two processors: tier 0"},
      {{8 * k_gb, 4 * k_gb, 4}, false, {1, 16, 3}, "medium: K = 4 GB / 89,128,960 = 44, at most 16"},
      {{8 * k_gb, 500000000ULL, 4}, false, {1, 6, 3}, "little available memory: K at least 6"},
      {{12 * k_gb, 2673868800ULL, 6}, false, {2, 30, 4}, "large: exactly 30 windows of memory"},
      {{12 * k_gb, 8 * k_gb, 6}, true, {1, 16, 4}, "a rotating disk keeps a large machine at tier 1"},
      {{12 * k_gb - 1, 8 * k_gb, 6}, false, {1, 16, 4}, "just below the large memory limit"},
      {{12 * k_gb, 8 * k_gb, 5}, false, {1, 16, 4}, "five processors"},
      {{12 * k_gb, 0, 1}, false, {0, 6, 1}, "one processor: still one decode worker"},
      {k_largest_machine, false, {2, 32, 4}, "the largest machine of tests: every limit at its top"},
  };
  for (const Case& c : cases) EXPECT_EQ(resource_profile(c.machine, c.hdd), c.expected) << c.comment;
}

}  // namespace
}  // namespace vx::core::plan
