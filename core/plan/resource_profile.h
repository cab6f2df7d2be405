// How much of the machine a download may use: the resource tier, the fetch window K (how many blob fetches may
// be in flight) and the number of decode workers, from the machine's memory and processors and whether the install
// volume is a rotating disk. Computed when the session opens the store. A pure function; any thread.
#pragma once

#include <cstdint>

#include "base/environment.h"

namespace vx::core::plan {

struct ResourceProfile {
  std::uint32_t tier = 0;            // 0 small, 1 medium, 2 large
  std::uint32_t window = 6;          // K
  std::uint32_t decode_workers = 1;  // processors - 1, within [1, 4]
  friend bool operator==(const ResourceProfile&, const ResourceProfile&) = default;
};

// Tier 0 with at most 4,500,000,000 bytes of memory or at most 2 processors; tier 2 with at least
// 12,000,000,000 bytes, at least 6 processors and a volume that is not a rotating disk; tier 1 otherwise.
// K = available memory / 89,128,960, within [6, 8], [6, 16] or [6, 32] by tier.
[[nodiscard]] ResourceProfile resource_profile(const MachineFacts& machine, bool hdd);

}  // namespace vx::core::plan
