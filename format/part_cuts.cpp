/*
 * Divides a run of weighted items into parts of about a target weight. cut_parts builds prefix
 * sums of the weights, then calls cut_region separately on the core region and on the rest, and
 * append_parts turns each region's cut points into parts. cut_region places each cut at an ideal
 * byte mark and may move it to a nearby snap point when the part sizes stay within the band.
 */
#include "format/part_cuts.h"

#include <algorithm>

namespace vx::format {
namespace {

// Products of a byte count and a percentage or an item number exceed 64 bits at the format's limits.
__extension__ typedef unsigned __int128 Wide;

// 100 * weight lies within (100 - t)% .. (100 + t)% of `ideal`, inclusive.
bool within_band(std::uint64_t weight, std::uint64_t ideal, std::uint32_t tolerance) {
  // Example: ideal 500 and tolerance 10 accept weights 450 to 550.
  const Wide scaled = Wide{weight} * 100;
  return scaled >= Wide{ideal} * (100 - tolerance) && scaled <= Wide{ideal} * (100 + tolerance);
}

// round(total / target) without overflowing: (total + target / 2) / target.
std::uint64_t part_count(std::uint64_t total, std::uint64_t target) {
  const std::uint64_t half = target / 2;
  // Comparing the remainder with target - target / 2 rounds halves up: total 100 at target 66
  // gives 1 + (34 >= 33) = 2; at target 200, 0 + (100 >= 100) = 1; at target 201 it gives 0, which
  // cut_region treats like one part.
  return total / target + ((total % target) >= target - half ? 1 : 0);
}

void append_parts(std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& cuts,
                  std::vector<U32Range>& parts) {
  std::uint32_t first = a;
  for (const std::uint32_t cut : cuts) {
    parts.push_back(U32Range{first, cut});
    first = cut;
  }
  parts.push_back(U32Range{first, b});
}

}  // namespace

std::vector<std::uint32_t> PartCut::cuts() const {
  std::vector<std::uint32_t> result;
  if (!parts.empty()) {
    result.reserve(parts.size() - 1);
    for (std::size_t k = 1; k < parts.size(); ++k) {
      result.push_back(parts[k].first);
    }
  }
  return result;
}

std::vector<std::uint32_t> cut_region(std::span<const std::uint64_t> sums, std::uint32_t a, std::uint32_t b,
                                      std::span<const std::uint32_t> snap_points, const PlanLayout& layout) {
  std::vector<std::uint32_t> cuts;
  // A zero target, an empty region, or sums too short to hold sums[b] leave the region as one
  // part.
  if (layout.stage_target == 0 || b <= a || sums.size() <= b) {
    return cuts;
  }
  const std::uint64_t total = sums[b] - sums[a];
  const std::uint64_t count = part_count(total, layout.stage_target);
  if (count <= 1) {
    return cuts;
  }
  const std::uint64_t ideal = total / count;
  // Clamped so that 100 - tolerance cannot wrap below zero.
  const std::uint32_t tolerance = std::min<std::uint32_t>(layout.band_pct, 100);
  // Snap points past the last prefix sum name no item boundary.
  const auto usable_end = std::upper_bound(snap_points.begin(), snap_points.end(), sums.size() - 1);
  const std::span<const std::uint32_t> snaps(snap_points.begin(), usable_end);
  const auto weight_at = [&](std::uint32_t item) { return sums[item]; };

  cuts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count - 1, b - a)));
  std::uint32_t prev = a;
  for (std::uint64_t i = 1; i < count; ++i) {
    // Example: 10 items of 100 bytes at target 250 give count 4 and marks 250, 500, 750, which the
    // search below sends to items 3, 5 and 8.
    const std::uint64_t mark = sums[a] + static_cast<std::uint64_t>(Wide{i} * total / count);
    auto cut =
        static_cast<std::uint32_t>(std::lower_bound(sums.begin() + a, sums.begin() + b + 1, mark) - sums.begin());

    if (!snaps.empty()) {
      // Relies on ascending snap points and non-decreasing sums; `after` is the first snap point
      // whose weight reaches the mark.
      const auto after =
          std::partition_point(snaps.begin(), snaps.end(), [&](std::uint32_t s) { return weight_at(s) < mark; });
      bool found = false;
      std::uint32_t winner = 0;
      std::uint64_t distance = 0;
      if (after != snaps.begin()) {
        // Of several snap points at the same byte mark, the first.
        const std::uint64_t before_weight = weight_at(*(after - 1));
        winner =
            *std::partition_point(snaps.begin(), after, [&](std::uint32_t s) { return weight_at(s) < before_weight; });
        distance = mark - before_weight;
        found = true;
      }
      // A later snap point wins only when strictly closer, so equal distances keep the earlier
      // one.
      if (after != snaps.end() && (!found || weight_at(*after) - mark < distance)) {
        winner = *after;
        distance = weight_at(*after) - mark;
        found = true;
      }
      const bool last = i + 1 == count;
      // With 100 items of 10 bytes, target 500, snap 30 and band 10, a snap point at 47 lies 30
      // bytes before mark 500 and closes a part of 470 (within 450..550) leaving 530, so the cut
      // moves to 47; with band 5 the part falls below 475 and the cut stays at 50.
      if (found && distance <= layout.snap && prev < winner && winner < b &&
          within_band(weight_at(winner) - weight_at(prev), ideal, tolerance) &&
          (!last || within_band(weight_at(b) - weight_at(winner), ideal, tolerance))) {
        cut = winner;
      }
    }
    // A cut not strictly past the previous one and before b is dropped, so zero-weight runs can
    // yield fewer parts than count.
    if (prev < cut && cut < b) {
      cuts.push_back(cut);
      prev = cut;
    }
  }
  return cuts;
}

PartCut cut_parts(std::span<const std::uint32_t> weights, std::span<const std::uint32_t> snap_points,
                  std::uint32_t core_items, const PlanLayout& layout) {
  PartCut result;
  const auto n = static_cast<std::uint32_t>(weights.size());
  if (n == 0) {
    return result;
  }
  std::vector<std::uint64_t> sums(std::size_t{n} + 1, 0);
  for (std::uint32_t k = 0; k < n; ++k) {
    sums[k + 1] = sums[k] + weights[k];
  }
  const std::uint32_t m = std::min(n, core_items);
  if (m > 0) {
    append_parts(0, m, cut_region(sums, 0, m, snap_points, layout), result.parts);
    result.core_parts = static_cast<std::uint32_t>(result.parts.size());
  }
  if (m < n) {
    append_parts(m, n, cut_region(sums, m, n, snap_points, layout), result.parts);
  }
  return result;
}

}  // namespace vx::format
