/*
 * Picks a download's resource tier, fetch window and decode worker count from memory, processors
 * and whether the volume is a rotating disk.
 */
#include "core/plan/resource_profile.h"

#include <algorithm>

namespace vx::core::plan {

ResourceProfile resource_profile(const MachineFacts& machine, bool hdd) {
  ResourceProfile profile;
  if (machine.total_memory <= 4500000000ULL || machine.processors <= 2) {
    profile.tier = 0;
  } else if (machine.total_memory >= 12000000000ULL && machine.processors >= 6 && !hdd) {
    profile.tier = 2;
  } else {
    profile.tier = 1;
  }
  const std::uint64_t most = profile.tier == 0 ? 8 : profile.tier == 1 ? 16 : 32;
  profile.window =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(machine.available_memory / 89128960ULL, 6, most));
  // The max with 1 keeps processors - 1 from wrapping when processors is 0; 8 processors give 4
  // after the clamp.
  profile.decode_workers = std::clamp<std::uint32_t>(std::max<std::uint32_t>(machine.processors, 1) - 1, 1, 4);
  return profile;
}

}  // namespace vx::core::plan
