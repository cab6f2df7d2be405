// The "uniform-v2" cut: how a run of weighted items (the positions of a plan, weighing their blobs' stored bytes)
// is divided into numbered parts of about `stage_target` bytes, a cut moving to a nearby file start when the part
// stays within the size band, and the core region always ending on a part boundary. The plan builder cuts its own
// parts with it; a publisher cuts a manifest's stages with it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/strict_json.h"

namespace vx::format {

// The cutting parameters, taken from a manifest's layout.
struct PlanLayout {
  std::uint64_t stage_target = 0;  // target weight of a part in bytes; 0 cuts nothing
  std::uint64_t snap = 0;          // largest distance in bytes over which a cut moves to a snap point
  std::uint32_t band_pct = 0;      // allowed deviation of a snapped part from the ideal size, in percent

  friend bool operator==(const PlanLayout&, const PlanLayout&) = default;
};

// Parts covering the items [0, n) in order, the core region's parts first.
struct PartCut {
  std::vector<U32Range> parts;
  std::uint32_t core_parts = 0;  // how many leading parts make up the core region

  // The first item of every part but the first (a plan's `cuts`).
  [[nodiscard]] std::vector<std::uint32_t> cuts() const;

  friend bool operator==(const PartCut&, const PartCut&) = default;
};

// Cuts the items [0, n) with weights `weights` (n must fit in 32 bits): the core region [0, min(n, core_items))
// and the rest are cut separately with cut_region, so a part boundary always falls at the core region's end.
// `snap_points` are item numbers in ascending order (a plan's file starts); those above n are ignored. Every
// non-empty region yields at least one part; n = 0 yields none.
//
// Cost: linear in n for the prefix sums, plus three binary searches per ideal part (about total weight divided by
// stage_target, so a tiny target over a heavy run costs accordingly).
[[nodiscard]] PartCut cut_parts(std::span<const std::uint32_t> weights, std::span<const std::uint32_t> snap_points,
                                std::uint32_t core_items, const PlanLayout& layout);

// The cut points inside [a, b) given the prefix sums (sums[k] = weight of items [0, k), non-decreasing, at least
// b + 1 entries): count = round(weight / target) parts of ideal size B = weight / count; the i-th cut goes to the
// first item at or past the ideal byte mark, or to the nearest snap point (the earlier one on a tie, the first of
// several at one byte mark) when it lies within `snap` bytes and the part it closes weighs within band_pct
// (at most 100) percent of B — and, for the last cut, the remainder too. Returns strictly increasing cut points
// inside (a, b); the parts are [a, c1), [c1, c2), ..., [ck, b).
[[nodiscard]] std::vector<std::uint32_t> cut_region(std::span<const std::uint64_t> sums, std::uint32_t a,
                                                    std::uint32_t b, std::span<const std::uint32_t> snap_points,
                                                    const PlanLayout& layout);

}  // namespace vx::format
