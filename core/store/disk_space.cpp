/*
 * Sums manifest file sizes, each rounded up to whole clusters, into a total for the release and
 * one for each part. A margin and a fixed reserve are then added to those totals.
 * space_requirement does this once, and space_verdict compares the result with a free-space
 * reading for one part to choose a warning level.
 */
#include "core/store/disk_space.h"

#include <algorithm>
#include <limits>

#include "core/text/messages.h"

namespace vx::core::store {
namespace {

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// Saturating add: a > max - b holds exactly when a + b would wrap; e.g. a = max - 1, b = 2 gives
// max.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > k_max - b ? k_max : a + b; }

std::uint64_t round_up(std::uint64_t size, std::uint32_t cluster_size) {
  if (cluster_size == 0) return size;
  const std::uint64_t rest = size % cluster_size;
  // Example: size 5000 with 4096-byte clusters leaves rest 904, so 3192 is added to give 8192.
  return rest == 0 ? size : add(size, cluster_size - rest);
}

}  // namespace

SpaceRequirement space_requirement(std::span<const SpaceItem> items, std::uint32_t part_count,
                                   std::uint32_t cluster_size, std::uint64_t extra) {
  SpaceRequirement requirement;
  std::vector<std::uint64_t> part_needed(part_count, 0);
  for (const SpaceItem& item : items) {
    const std::uint64_t rounded = round_up(item.size, cluster_size);
    requirement.total = add(requirement.total, rounded);
    if (!item.counted) continue;
    requirement.needed = add(requirement.needed, rounded);
    if (item.part < part_count) part_needed[item.part] = add(part_needed[item.part], rounded);
  }
  // needed / 50 is 2%, which passes 1 GiB only once more than 50 GiB is needed.
  requirement.margin = std::max(k_min_space_margin_bytes, requirement.needed / 50);
  requirement.extra = extra;
  const std::uint64_t overhead = add(add(extra, requirement.margin), k_space_reserve_bytes);
  requirement.required = add(requirement.needed, overhead);
  requirement.per_part.reserve(part_count);
  // Each part's figure carries the whole overhead, not a share of it.
  for (const std::uint64_t needed : part_needed) requirement.per_part.push_back(add(needed, overhead));
  return requirement;
}

SpaceVerdict space_verdict(const SpaceRequirement& requirement, std::uint64_t free_bytes, std::uint32_t part) {
  SpaceVerdict verdict;
  if (free_bytes < requirement.required) verdict.shortfall = requirement.required - free_bytes;
  const bool part_known = part < requirement.per_part.size();
  if (part_known && free_bytes < requirement.per_part[part]) {
    verdict.part_shortfall = requirement.per_part[part] - free_bytes;
  }
  // The level stays enough when the release fits, nothing is counted or the part index is out of
  // range, though the shortfalls are still filled in.
  if (verdict.shortfall == 0 || requirement.needed == 0 || !part_known) return verdict;
  verdict.level = verdict.part_shortfall > 0 ? SpaceLevel::part_short : SpaceLevel::release_short;
  return verdict;
}

std::string space_note(std::uint64_t shortfall) {
  return "You need " + engine_size_text(shortfall) + " more to finish. The download will pause if the disk fills up.";
}

}  // namespace vx::core::store
