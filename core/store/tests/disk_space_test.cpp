/*
 * Tests three disk-space functions through fixed tables. space_requirement rounds each size still
 * to write up to whole clusters and adds a margin, the extra bytes and a fixed reserve, once for
 * the whole release and once for each part. space_verdict compares such a requirement with the
 * free bytes and one part index to pick a level. space_note turns a shortfall into the sentence
 * the user reads. Sizes near the top of the 64-bit range must saturate instead of wrapping.
 */
#include "core/store/disk_space.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx::core::store {
namespace {

// The tables expect a margin of k_gib whenever 1/50 of the bytes is smaller, and 1/50 above that:
// 100 GB gives 2,000,000,000.
constexpr std::uint64_t k_gib = 1ULL << 30U;
// Added to every requirement, including one for a release with nothing left to write.
constexpr std::uint64_t k_reserve = 320ULL << 20U;
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

TEST(DiskSpace, Requirement) {
  // Each row holds the items (size, part, still to write), the part count, the cluster size, the
  // extra bytes and the whole expected requirement: bytes to write, total bytes, margin, extra,
  // required, and one figure per part.
  const struct {
    std::vector<SpaceItem> items;
    std::uint32_t parts;
    std::uint32_t cluster;
    std::uint64_t extra;
    SpaceRequirement expected;
    const char* comment;
  } cases[] = {
      {{}, 0, 4096, 0, {0, 0, k_gib, 0, k_gib + k_reserve, {}}, "nothing: the margin and the reserve remain"},
      {{{1, 0, true}, {4096, 0, true}, {4097, 0, true}},
       1,
       4096,
       0,
       {16384, 16384, k_gib, 0, 16384 + k_gib + k_reserve, {16384 + k_gib + k_reserve}},
       "each size rounded up to whole clusters"},
      {{{1, 0, true}, {4097, 0, true}},
       1,
       0,
       0,
       {4098, 4098, k_gib, 0, 4098 + k_gib + k_reserve, {4098 + k_gib + k_reserve}},
       "cluster size 0 rounds nothing"},
      {{{4096, 0, true}, {8192, 0, false}},
       1,
       4096,
       0,
       {4096, 12288, k_gib, 0, 4096 + k_gib + k_reserve, {4096 + k_gib + k_reserve}},
       "files already written count in the total only"},
      {{{100'000'000'000, 0, true}},
       1,
       0,
       5,
       {100'000'000'000, 100'000'000'000, 2'000'000'000, 5, 102'000'000'005 + k_reserve, {102'000'000'005 + k_reserve}},
       "100 GB: the 1/50 margin is above 1 GiB"},
      {{{10, 0, true}, {20, 1, true}, {40, 1, true}, {80, 5, true}, {160, 1, false}},
       3,
       0,
       1,
       {150,
        310,
        k_gib,
        1,
        150 + 1 + k_gib + k_reserve,
        {10 + 1 + k_gib + k_reserve, 60 + 1 + k_gib + k_reserve, 1 + k_gib + k_reserve}},
       "per part; a part beyond the count is in the whole only"},
      {{{k_max - 10, 0, true}, {k_max, 0, true}},
       1,
       4096,
       0,
       {k_max, k_max, k_max / 50, 0, k_max, {k_max}},
       "absurd sizes saturate instead of wrapping to a small requirement"},
      {{{1, 0, true}}, 1, 4096, k_max, {4096, 4096, k_gib, k_max, k_max, {k_max}}, "an absurd extra saturates"},
  };
  // Worked row: part 1 holds 20 + 40 = 60 bytes, so its figure is 60 + 1 + k_gib + k_reserve. Part
  // 2 holds nothing and gets only the margin, extra and reserve. The part-5 item counts toward the
  // 150 to write but toward no part figure.
  for (const auto& c : cases)
    EXPECT_EQ(space_requirement(c.items, c.parts, c.cluster, c.extra), c.expected) << c.comment;
}

TEST(DiskSpace, Verdict) {
  // 100 GB needed, part 0 writes 80 GB of it and part 1 the other 20 GB.
  const std::vector<SpaceItem> items = {{80'000'000'000, 0, true}, {20'000'000'000, 1, true}};
  const SpaceRequirement requirement = space_requirement(items, 2, 0, 0);
  const std::uint64_t required = 100'000'000'000 + 2'000'000'000 + k_reserve;
  // The margin comes from the whole release, so part 0 adds the same 2 GB to its own 80 GB. Part 1
  // needs 20 GB + 2 GB + 320 MiB = 22,335,544,320, the figure the second-part row uses.
  const std::uint64_t part0 = 80'000'000'000 + 2'000'000'000 + k_reserve;
  ASSERT_EQ(requirement.required, required);
  // Its only item is already written, so nothing is left to write. The last row expects enough
  // although 1000 free bytes fall short of both figures.
  const SpaceRequirement nothing_needed = space_requirement(std::vector<SpaceItem>{{5, 0, false}}, 1, 0, 0);
  const struct {
    const SpaceRequirement* requirement;
    std::uint64_t free;
    std::uint32_t part;
    SpaceVerdict expected;
    const char* comment;
  } cases[] = {
      {&requirement, required, 0, {0, 0, SpaceLevel::enough}, "exactly enough"},
      {&requirement,
       90'000'000'000,
       0,
       {required - 90'000'000'000, 0, SpaceLevel::release_short},
       "90 GB free: the part fits, the release does not"},
      {&requirement,
       81'000'000'000,
       0,
       {required - 81'000'000'000, part0 - 81'000'000'000, SpaceLevel::part_short},
       "not even the part fits: pause"},
      {&requirement, part0, 0, {required - part0, 0, SpaceLevel::release_short}, "the part fits exactly"},
      {&requirement,
       10'000'000'000,
       1,
       {required - 10'000'000'000, 22'335'544'320 - 10'000'000'000, SpaceLevel::part_short},
       "the second part"},
      {&requirement,
       10'000'000'000,
       2,
       {required - 10'000'000'000, 0, SpaceLevel::enough},
       "an unknown part never pauses"},
      {&nothing_needed,
       1000,
       0,
       {nothing_needed.required - 1000, nothing_needed.per_part[0] - 1000, SpaceLevel::enough},
       "nothing left to write"},
  };
  // Each verdict holds the shortfall of the whole, the shortfall of the given part (0 when the
  // part fits or has no figure) and the level.
  for (const auto& c : cases) EXPECT_EQ(space_verdict(*c.requirement, c.free, c.part), c.expected) << c.comment;
}

TEST(DiskSpace, Note) {
  const struct {
    std::uint64_t shortfall;
    const char* note;
  } cases[] = {
      {12'335'544'320, "You need 12.3 GB more to finish. The download will pause if the disk fills up."},
      {2'000'000'000, "You need 2.00 GB more to finish. The download will pause if the disk fills up."},
  };
  // 12,335,544,320 is the release shortfall in the 90 GB free verdict row. In these rows the note
  // shows decimal gigabytes to three digits: 12.3 and 2.00.
  for (const auto& c : cases) EXPECT_EQ(space_note(c.shortfall), c.note);
}

}  // namespace
}  // namespace vx::core::store
