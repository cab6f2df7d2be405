/*
 * Checks cut_parts against a table of small runs whose part bounds can be worked by hand, checks
 * that the parts always tile the run and end the core region on a boundary, and checks cut_region
 * at sums near the top of 64 bits and with bounds the sums cannot hold.
 */
#include "format/part_cuts.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vx::format {
namespace {

std::vector<std::uint32_t> uniform(std::size_t count, std::uint32_t weight) {
  return std::vector<std::uint32_t>(count, weight);
}

// Turns bounds [0, c1, ..., n] into the parts between neighbours; an empty list gives no parts.
std::vector<U32Range> ranges(std::vector<std::uint32_t> bounds) {
  std::vector<U32Range> parts;
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    parts.push_back(U32Range{bounds[k - 1], bounds[k]});
  }
  return parts;
}

// The layout is written as {stage_target, snap, band_pct}.
struct CutCase {
  const char* comment;
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> snaps;
  std::uint32_t core;
  PlanLayout layout;
  std::vector<std::uint32_t> bounds;  // part bounds [0, cuts..., n]
  std::uint32_t core_parts;
};

TEST(CutParts, Cases) {
  // Weights of 1 byte per item, so that byte marks and item numbers coincide.
  const std::vector<std::uint32_t> bytes_1009 = uniform(1009, 1);
  std::vector<std::uint32_t> zero_at_46 = uniform(100, 10);
  // Item 46 weighs nothing, so items 46 and 47 both start at byte 460; at target 495 neither
  // reaches mark 495, and the first of the two, item 46, is taken.
  zero_at_46[46] = 0;

  // The last-cut pair: 1009 bytes at target 504 give 2 parts of ideal 504 and mark 504; snap 455
  // leaves a remainder of 554, within 110% of 504 (554.4), while snap 454 leaves 555, outside it,
  // so that cut stays at 504.
  const CutCase cases[] = {
      {"nothing to cut", {}, {}, 0, {250, 0, 10}, {}, 0},
      {"nothing to cut, with a core count", {}, {1}, 5, {250, 0, 10}, {}, 0},
      {"ideal marks 250, 500, 750 go to the first item reaching them",
       uniform(10, 100),
       {},
       0,
       {250, 0, 10},
       {0, 3, 5, 8, 10},
       0},
      {"below half the target: one part", uniform(10, 10), {}, 0, {201, 0, 10}, {0, 10}, 0},
      {"exactly half the target rounds up to one part", uniform(10, 10), {}, 0, {200, 0, 10}, {0, 10}, 0},
      {"one and a half targets round up to two parts", uniform(10, 10), {}, 0, {66, 0, 10}, {0, 5, 10}, 0},
      {"below half the target with a core region: core part and rest",
       uniform(10, 10),
       {},
       4,
       {1000, 0, 10},
       {0, 4, 10},
       1},
      {"core region cut on its own", uniform(10, 100), {}, 4, {250, 0, 10}, {0, 2, 4, 7, 10}, 2},
      {"everything core", uniform(10, 100), {}, 10, {250, 0, 10}, {0, 3, 5, 8, 10}, 4},
      {"core count beyond the items", uniform(10, 100), {}, 99, {250, 0, 10}, {0, 3, 5, 8, 10}, 4},
      {"target 0 cuts nothing", uniform(10, 100), {}, 4, {0, 0, 10}, {0, 4, 10}, 1},
      {"snap exactly `snap` bytes before the mark", uniform(100, 10), {47}, 0, {500, 30, 10}, {0, 47, 100}, 0},
      {"snap one byte too far", uniform(100, 10), {47}, 0, {500, 29, 10}, {0, 50, 100}, 0},
      {"snap after the mark", uniform(100, 10), {53}, 0, {500, 30, 10}, {0, 53, 100}, 0},
      {"equal distances: the earlier snap point", uniform(100, 10), {47, 53}, 0, {500, 30, 10}, {0, 47, 100}, 0},
      {"the later snap point only when strictly closer", uniform(100, 10), {47, 52}, 0, {500, 30, 10}, {0, 52, 100}, 0},
      {"a snap point at the mark", uniform(100, 10), {10, 50, 90}, 0, {500, 0, 10}, {0, 50, 100}, 0},
      {"two snap points at one byte mark: the first", zero_at_46, {46, 47}, 0, {495, 40, 10}, {0, 46, 100}, 0},
      {"snapped part outside the band", uniform(100, 10), {47}, 0, {500, 30, 5}, {0, 50, 100}, 0},
      {"last cut: remainder inside the band", bytes_1009, {455}, 0, {504, 50, 10}, {0, 455, 1009}, 0},
      {"last cut: remainder outside the band", bytes_1009, {454}, 0, {504, 50, 10}, {0, 504, 1009}, 0},
      // In the core region the snap point lies 100 bytes past the mark but makes a part of 150%; in the rest it is
      // near enough (400 bytes before the mark) but lies before the region.
      {"a snap point of the core region does not serve the rest",
       uniform(10, 100),
       {3},
       4,
       {250, 500, 10},
       {0, 2, 4, 7, 10},
       2},
      {"the last cut of the core region snaps within the band",
       uniform(10, 100),
       {3},
       4,
       {250, 100, 50},
       {0, 3, 4, 7, 10},
       2},
      {"a snap point at the region's end is not a cut", uniform(10, 100), {10}, 0, {500, 500, 50}, {0, 5, 10}, 0},
      {"snap points beyond the items are ignored", uniform(10, 100), {500}, 0, {500, 500, 50}, {0, 5, 10}, 0},
  };
  for (const CutCase& c : cases) {
    // Each row runs through cut_parts, so the core region and the rest are cut separately.
    const PartCut cut = cut_parts(c.weights, c.snaps, c.core, c.layout);
    EXPECT_EQ(cut.parts, ranges(c.bounds)) << c.comment;
    EXPECT_EQ(cut.core_parts, c.core_parts) << c.comment;
  }
}

TEST(CutParts, CutsAreThePartStartsAfterTheFirst) {
  // Core 4 at target 250: the core's 400 bytes round to 2 parts cut at item 2, and the rest's 600
  // bytes to 2 parts cut at mark 700, item 7.
  const PartCut cut = cut_parts(uniform(10, 100), {}, 4, PlanLayout{250, 0, 10});
  EXPECT_EQ(cut.cuts(), (std::vector<std::uint32_t>{2, 4, 7}));
  EXPECT_TRUE(PartCut{}.cuts().empty());
}

TEST(CutParts, PartsAlwaysCoverEveryItemInOrder) {
  // Uneven weights, many snap points and a band of 50: whatever is snapped, the parts tile [0, n).
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> snaps;
  for (std::uint32_t k = 0; k < 5000; ++k) {
    // Weights from 1 to 9000 spread unevenly by a multiplicative mix of k, with a snap point at
    // every seventh item.
    weights.push_back(1 + (k * 2654435761u) % 9000);
    if (k % 7 == 0) {
      snaps.push_back(k);
    }
  }
  // Core counts of none, one item, part of the run, all but one item and the whole run.
  for (const std::uint32_t core : {0u, 1u, 1234u, 4999u, 5000u}) {
    const PartCut cut = cut_parts(weights, snaps, core, PlanLayout{1000000, 200000, 50});
    ASSERT_FALSE(cut.parts.empty());
    std::uint32_t next = 0;
    for (const U32Range& part : cut.parts) {
      ASSERT_EQ(part.first, next);
      ASSERT_LT(part.first, part.end);
      next = part.end;
    }
    EXPECT_EQ(next, 5000u);
    if (core > 0) {
      ASSERT_GE(cut.core_parts, 1u);
      // The core's last part ends exactly at the core count, which here never exceeds the 5000
      // items.
      EXPECT_EQ(cut.parts[cut.core_parts - 1].end, core);
    } else {
      EXPECT_EQ(cut.core_parts, 0u);
    }
  }
}

TEST(CutRegion, SumsNearTheTopOf64Bits) {
  // Products of the marks and of the band exceed 64 bits here.
  constexpr std::uint64_t k_quarter = std::uint64_t{1} << 62;
  const std::vector<std::uint64_t> sums = {0, k_quarter, 2 * k_quarter, 3 * k_quarter};
  // Three quarters of 2^64 at a quarter target give 3 parts; the mark products reach 6 * 2^62, and
  // the snapped call multiplies weights of 2^62 by 100 in its band check.
  EXPECT_EQ(cut_region(sums, 0, 3, {}, PlanLayout{k_quarter, 0, 10}), (std::vector<std::uint32_t>{1, 2}));
  const std::vector<std::uint32_t> snaps = {1, 2};
  EXPECT_EQ(cut_region(sums, 0, 3, snaps, PlanLayout{k_quarter, k_quarter, 50}), (std::vector<std::uint32_t>{1, 2}));

  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t> full = {0, top / 2, top};
  // top equals 2 * (top / 2) + 1, so the region rounds to 2 parts; adding half the target to the
  // total first would wrap.
  EXPECT_EQ(cut_region(full, 0, 2, {}, PlanLayout{top / 2, 0, 10}), (std::vector<std::uint32_t>{1}))
      << "count rounds without overflowing";
}

TEST(CutRegion, BoundsOutsideTheSumsCutNothing) {
  const std::vector<std::uint64_t> sums = {0, 10, 20};
  // b = 3 needs four sums but there are three; a = b = 2 is an empty region.
  EXPECT_TRUE(cut_region(sums, 0, 3, {}, PlanLayout{5, 0, 10}).empty());
  EXPECT_TRUE(cut_region(sums, 2, 2, {}, PlanLayout{5, 0, 10}).empty());
}

}  // namespace
}  // namespace vx::format
