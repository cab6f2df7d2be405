/*
 * Tests the planning steps that sit above validate_plan: how choose_write_modes sets each file's
 * mode, how build_plan turns a manifest, its fetch sequence and the modes into cuts, core parts
 * and, for repairs, a selection, how carry_over moves done bits, ACTIVE records and the
 * verification queue onto a new release, and how make_plan and keeps_active_plan behave. Manifests
 * come from ManifestBuilder or the sample release. Each built plan goes through indexed(), so
 * every expected plan must also pass validation against the sequence that build_fetch_sequence
 * derives from the same manifest.
 */
#include "core/plan/plan_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/plan/plan_index.h"
#include "core/plan/tests/sample_release.h"
#include "testing/manifest_fixture.h"

namespace vx::core::plan {
namespace {

using format::PlanKind;
using format::WriteMode;
using testing::ManifestBuilder;

// One-letter write modes keep the tables and expected vectors readable; K here means skip, not the
// fetch window K.
constexpr WriteMode S = WriteMode::staged;
constexpr WriteMode D = WriteMode::direct;
constexpr WriteMode K = WriteMode::skip;
constexpr std::uint32_t k_mib = 1048576;

// One row of the write-mode table: the plan kind, the facts of one file (done, something at its
// path), whether that file is flagged keep, and the class-B limit passed to choose_write_modes,
// with the mode expected for that file.
struct ModeCase {
  const char* comment;
  PlanKind kind;
  std::uint32_t file;  // in the sample release
  bool done;
  bool exists;
  bool keep;
  std::uint64_t class_b_limit;
  WriteMode expected;
};

TEST(WriteModes, Table) {
  // a.bin (0) has two extents; b.bin (1) and d.bin (3, 50 bytes) one; e.txt (4) none.
  const PlanKind I = PlanKind::install;
  const PlanKind R = PlanKind::repair;
  const std::uint64_t L = k_class_b_limit_bytes;
  // The last two rows bracket the limit with d.bin's single 50-byte extent: a limit of 50 keeps it
  // class-B and direct, 49 makes it class-A and staged.
  const ModeCase cases[] = {
      {"install: a done file is written again", I, 1, true, true, false, L, S},
      {"repair: a done file is skipped", R, 1, true, true, false, L, K},
      {"repair: a done class-A file is skipped", R, 0, true, true, false, L, K},
      {"class-B, nothing at its path", I, 1, false, false, false, L, D},
      {"class-B, something at its path", R, 1, false, true, false, L, S},
      {"class-B keep file, nothing at its path", R, 1, false, false, true, L, S},
      {"class-A, nothing at its path", R, 0, false, false, false, L, S},
      {"an empty file is class-B", R, 4, false, false, false, L, D},
      {"a single extent up to the limit is class-B", R, 3, false, false, false, 50, D},
      {"one byte over the limit is class-A", R, 3, false, false, false, 49, S},
  };
  // Each row gets a fresh manifest, so the keep flag set for one row never reaches the next.
  for (const ModeCase& c : cases) {
    format::Manifest manifest = test::sample_release();
    if (c.keep) manifest.files[c.file].flags = format::k_file_flag_keep;
    // Only the file under test gets the row's facts; the other files keep default-constructed
    // ones.
    std::vector<FileFacts> facts(manifest.files.size());
    facts[c.file] = FileFacts{c.done, c.exists};
    const std::vector<WriteMode> modes = choose_write_modes(c.kind, manifest, facts, c.class_b_limit);
    ASSERT_EQ(modes.size(), manifest.files.size()) << c.comment;
    EXPECT_EQ(modes[c.file], c.expected) << c.comment;
  }

  const format::Manifest manifest = test::sample_release();
  // One fact fewer than files: choose_write_modes answers with an empty vector.
  std::vector<FileFacts> short_facts(manifest.files.size() - 1);
  EXPECT_TRUE(choose_write_modes(I, manifest, short_facts).empty()) << "facts must be one per file";
}

// Core: bin/a (3 blobs of 1 MiB), base: rez/b (2 blobs); stored at half size. Positions 0-2 are core.
format::Manifest two_group_release() {
  ManifestBuilder builder;
  builder.header().stage_target = k_mib;
  builder.header().snap = 0;
  builder.add_made_up_file("bin/a", 3 * k_mib);
  builder.add_made_up_file("rez/b", 2 * k_mib);
  return builder.build();
}

// Builds a plan under the made-up manifest key (1, 1), against a fetch sequence derived fresh from
// the same manifest.
format::Plan built(PlanKind kind, const format::Manifest& manifest, std::vector<WriteMode> modes,
                   const format::PlanLayout& layout) {
  return build_plan(kind, ManifestBuilder::made_up_key(1, 1), manifest, format::build_fetch_sequence(manifest),
                    std::move(modes), layout);
}

// Runs the same validation that a plan read from a file goes through; on failure the reason is
// printed and a default PlanIndex is returned so the calling test goes on.
PlanIndex indexed(const format::Plan& plan, const format::Manifest& manifest) {
  const format::Result<PlanIndex> index = validate_plan(plan, manifest, format::build_fetch_sequence(manifest));
  EXPECT_TRUE(index.ok()) << index.failure().text();
  return index.ok() ? index.value() : PlanIndex{};
}

TEST(BuildPlan, InstallFollowsThePublishersStages) {
  format::Manifest manifest = two_group_release();
  ASSERT_TRUE(format::validate_manifest(manifest).ok());
  // Stages the launcher would not cut itself: they are taken as they are.
  manifest.stages.resize(3);
  manifest.stages[0].seq_range = {0, 2};
  manifest.stages[1].seq_range = {2, 3};
  manifest.stages[2].seq_range = {3, 5};

  const format::Plan plan = built(PlanKind::install, manifest, {S, S}, plan_layout(manifest));
  EXPECT_EQ(plan.kind, PlanKind::install);
  EXPECT_EQ(plan.manifest_b3, ManifestBuilder::made_up_key(1, 1));
  EXPECT_EQ(plan.reserved, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(plan.order_id, "group-class-path-v1");
  EXPECT_TRUE(plan.full);
  EXPECT_TRUE(plan.selection.empty());
  EXPECT_TRUE(plan.sources.empty());
  // Every stage start after the first becomes a cut: 2 and 3, giving the parts [0, 2), [2, 3) and
  // [3, 5).
  EXPECT_EQ(plan.cuts, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(plan.core_parts, 2U) << "the stages beginning below core_end 3";
  EXPECT_EQ(plan.write_modes, (std::vector<WriteMode>{S, S}));
  // Two cuts make three parts in the derived index.
  EXPECT_EQ(indexed(plan, manifest).part_count(), 3U);
}

// One layout passed to build_plan, with the cuts and the core part count it should produce.
struct LayoutCase {
  const char* comment;
  format::PlanLayout layout;
  std::vector<std::uint32_t> cuts;
  std::uint32_t core_parts;
};

TEST(BuildPlan, InstallWithoutStagesCutsItsOwnParts) {
  format::Manifest manifest = two_group_release();
  // With no stages in the manifest, build_plan has to place its own cuts from the layout.
  manifest.stages.clear();
  const LayoutCase cases[] = {
      // 2.5 MiB stored against 1.25 GB: each region is one part.
      {"below half the target: the core part and one more", {1250000000, 67108864, 10}, {3}, 1},
      // Core: 1.5 MiB in two parts (the mark at 768 KiB falls after item 1); base: 1 MiB, one part.
      {"a 1 MiB target", {k_mib, 0, 10}, {2, 3}, 2},
  };
  for (const LayoutCase& c : cases) {
    const format::Plan plan = built(PlanKind::install, manifest, {S, S}, c.layout);
    // An install stays full whatever the layout, with no selection list.
    EXPECT_TRUE(plan.full) << c.comment;
    EXPECT_EQ(plan.cuts, c.cuts) << c.comment;
    EXPECT_EQ(plan.core_parts, c.core_parts) << c.comment;
  }

  // A release holding only the core file: with the layout plan_layout derives, no cut is made and
  // the single part is the core part.
  ManifestBuilder core_only;
  core_only.add_made_up_file("bin/a", 3 * k_mib);
  format::Manifest single = core_only.build();
  single.stages.clear();
  const format::Plan plan = built(PlanKind::install, single, {S}, plan_layout(single));
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.core_parts, 1U);
  EXPECT_EQ(indexed(plan, single).part_count(), 1U);
}

TEST(BuildPlan, ARepairSelectsWhatTheWrittenFilesUse) {
  const format::Manifest manifest = test::sample_release();
  // a.bin is done; b.bin starts on a.bin's last position, which is therefore selected.
  const format::Plan plan = built(PlanKind::repair, manifest, {K, S, S, D, D}, plan_layout(manifest));
  EXPECT_EQ(plan.kind, PlanKind::repair);
  EXPECT_FALSE(plan.full);
  EXPECT_EQ(plan.selection, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.core_parts, 1U);
  const PlanIndex index = indexed(plan, manifest);
  // An install of this release fetches 250 bytes over five positions, so dropping position 0
  // leaves 200: position 0 stores 50 bytes.
  EXPECT_EQ(index.bytes_to_fetch, 200U);

  // Only c.bin: its two positions.
  const format::Plan one = built(PlanKind::repair, manifest, {K, K, S, K, K}, plan_layout(manifest));
  EXPECT_EQ(one.selection, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(indexed(one, manifest).bytes_to_fetch, 120U);
}

TEST(BuildPlan, ARepairWithEverythingDoneHasNothingToFetch) {
  const format::Manifest manifest = test::sample_release();
  // Every file skipped: nothing is selected, and with no items the index has only the bound 0, so
  // zero parts and zero core parts.
  const format::Plan plan = built(PlanKind::repair, manifest, {K, K, K, K, K}, plan_layout(manifest));
  EXPECT_FALSE(plan.full);
  EXPECT_TRUE(plan.selection.empty());
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.core_parts, 0U);
  const PlanIndex index = indexed(plan, manifest);
  EXPECT_EQ(index.item_count(), 0U);
  EXPECT_EQ(index.part_count(), 0U);
}

TEST(BuildPlan, AReleaseWithoutPositions) {
  ManifestBuilder builder;
  // Two empty files with no extents: the fetch sequence has no positions at all.
  builder.add_file("empty.txt", 0, format::blake3({}), {});
  builder.add_file("rez/empty.txt", 0, format::blake3({}), {});
  const format::Manifest manifest = builder.build();
  ASSERT_TRUE(format::validate_manifest(manifest).ok());
  // Both kinds are checked because an install is full and a repair lists a selection; each must
  // come out with no items and no parts.
  for (const PlanKind kind : {PlanKind::install, PlanKind::repair}) {
    const format::Plan plan = built(kind, manifest, {D, D}, plan_layout(manifest));
    EXPECT_TRUE(plan.cuts.empty());
    EXPECT_EQ(plan.core_parts, 0U);
    const PlanIndex index = indexed(plan, manifest);
    EXPECT_EQ(index.item_count(), 0U);
    EXPECT_EQ(index.part_count(), 0U);
  }
}

// p0 X (a.bin), p1 B0 and p2 B1 (b.bin), B1 again (c.bin, whose start p2 is shared), p3 B2 (d.bin); stored 100,
// 50, 10, 100.
format::Manifest shared_start_release() {
  ManifestBuilder builder;
  // The two numbers are the blob's size and its stored size, per the release comment above: stored
  // 100, 50, 10, 100.
  const std::uint32_t x = builder.add_made_up_blob(100, 100);
  const std::uint32_t b0 = builder.add_made_up_blob(100, 50);
  const std::uint32_t b1 = builder.add_made_up_blob(100, 10);
  const std::uint32_t b2 = builder.add_made_up_blob(100, 100);
  builder.add_file("a.bin", 100, builder.blobs()[x].key, {{x, 0, 100}});
  // b.bin takes all of B0 and the first half of B1, and c.bin the second half of B1, so B1 is both
  // b.bin's second position and c.bin's first; the file hashes are made up since neither file is a
  // single blob.
  builder.add_file("b.bin", 150, ManifestBuilder::made_up_key(7, 1), {{b0, 0, 100}, {b1, 0, 50}});
  builder.add_file("c.bin", 50, ManifestBuilder::made_up_key(7, 2), {{b1, 50, 50}});
  builder.add_file("d.bin", 100, builder.blobs()[b2].key, {{b2, 0, 100}});
  return builder.build();
}

TEST(BuildPlan, ARepairSnapsToFileStartsItSelects) {
  const format::Manifest manifest = shared_start_release();
  // The sequence lists no file start at position 2, where c.bin begins on b.bin's second blob; the
  // cases show the repair snapping to it anyway once b.bin is skipped.
  ASSERT_EQ(format::build_fetch_sequence(manifest).file_start_positions, (std::vector<std::uint32_t>{0, 1, 3}));
  // b.bin is skipped: items 0 (a.bin), 1 (c.bin's start, shared with b.bin), 2 (d.bin) weigh 100, 10, 100. Two
  // parts of 105 ideally; the mark at 105 lies 5 bytes behind item 1's start (100) and 5 before item 2's (110):
  // the earlier one wins the tie.
  const LayoutCase cases[] = {
      {"the file start exactly `snap` away is taken", {105, 5, 10}, {1}, 1},
      {"one byte further it is not", {105, 4, 10}, {2}, 1},
  };
  for (const LayoutCase& c : cases) {
    // b.bin skipped: position 1 (B0) serves only b.bin and drops out, while position 2 stays for
    // c.bin.
    const format::Plan plan = built(PlanKind::repair, manifest, {S, K, S, S}, c.layout);
    EXPECT_EQ(plan.selection, (std::vector<std::uint32_t>{0, 2, 3})) << c.comment;
    EXPECT_EQ(plan.cuts, c.cuts) << c.comment;
    // Both parts are core: core_parts equals the part count in either case.
    EXPECT_EQ(plan.core_parts, 2U) << c.comment;
    EXPECT_EQ(indexed(plan, manifest).part_count(), 2U) << c.comment;
  }
}

// Carry-over: the old release holds f.bin (three whole blobs of 100 bytes); the new one adds a.bin before it, so
// f.bin moves from index 0 to index 1.
struct Release {
  format::Manifest old_manifest;
  format::Manifest new_manifest;
  // Sized to the old release's single file.
  FileBits old_done{1};
  std::vector<format::JournalActive> active;
  std::optional<format::JournalReverify> reverify;
  std::vector<std::uint8_t> hints;
};

Release two_releases() {
  ManifestBuilder old_builder;
  old_builder.add_made_up_file("f.bin", 300, 0, 100);
  Release release;
  release.old_manifest = old_builder.build();
  release.new_manifest = release.old_manifest;
  // The new release is the old one with an empty a.bin inserted first, so the blob list is
  // unchanged and f.bin moves from index 0 to index 1.
  release.new_manifest.files.insert(release.new_manifest.files.begin(),
                                    format::FileEntry{"a.bin", 0, format::blake3({}), {}, 0});
  return release;
}

// An ACTIVE record with the given K and byte count; hasher identity 77 matches the identity the
// carry-over table passes, the hasher state is a recognisable payload, and writer_open is set so
// the tests can see carry_over clear it.
format::JournalActive writing(std::uint32_t file, std::uint32_t extents, std::uint64_t bytes) {
  format::JournalActive record;
  record.file = file;
  record.extents_written = extents;
  record.bytes_written = bytes;
  record.hasher_identity = 77;
  record.hasher_state = {1, 2, 3};
  record.writer_open = true;
  return record;
}

// A blob of the new release that the old one does not have.
std::uint32_t new_blob(format::Manifest& manifest) {
  // A fresh key that no blob of the old release has; the returned index lets a test point an
  // extent of the new release at it.
  manifest.blobs.push_back(format::BlobEntry{ManifestBuilder::made_up_key(99, 0), 100, 50});
  return static_cast<std::uint32_t>(manifest.blobs.size() - 1);
}

// One carry-over row: a change applied to a fresh release pair, then whether f.bin arrives done
// and, if it arrives partly written, with which K.
struct CarryCase {
  const char* comment;
  std::function<void(Release&)> change;
  bool done;                          // f.bin carried as done
  std::optional<std::uint32_t> part;  // f.bin carried as partly written, with this K
};

TEST(CarryOver, Table) {
  // Marks f.bin, the old release's only file, as done.
  const auto done = [](Release& r) { r.old_done.set(0); };
  const CarryCase cases[] = {
      {"done and unchanged", done, true, {}},
      {"not done", [](Release&) {}, false, {}},
      {"hash changed",
       [&](Release& r) {
         done(r);
         r.new_manifest.files[1].hash = ManifestBuilder::made_up_key(5, 5);
       },
       false,
       {}},
      {"size changed",
       [&](Release& r) {
         done(r);
         r.new_manifest.files[1].size = 301;
       },
       false,
       {}},
      {"renamed",
       [&](Release& r) {
         done(r);
         r.new_manifest.files[1].path = "F.bin";
       },
       false,
       {}},
      {"the fast check says it differs",
       [&](Release& r) {
         // Hints are one byte per new file; for f.bin at index 1 a 2 drops its done state and a 1
         // keeps it, while the one-byte list of the later row is ignored.
         done(r);
         r.hints = {0, 2};
       },
       false,
       {}},
      {"the fast check says it matches",
       [&](Release& r) {
         done(r);
         r.hints = {0, 1};
       },
       true,
       {}},
      {"hints of another length are ignored",
       [&](Release& r) {
         done(r);
         r.hints = {2};
       },
       true,
       {}},
      {"kept as the player left it, now exact",
       [&](Release& r) {
         done(r);
         // A file flagged keep in the old release only is not carried as done; flagged keep in
         // both releases, it is.
         r.old_manifest.files[0].flags = format::k_file_flag_keep;
       },
       false,
       {}},
      {"kept in both releases",
       [&](Release& r) {
         done(r);
         r.old_manifest.files[0].flags = format::k_file_flag_keep;
         r.new_manifest.files[1].flags = format::k_file_flag_keep;
       },
       true,
       {}},
      {"partly written, unchanged", [](Release& r) { r.active = {writing(0, 2, 200)}; }, false, 2},
      {"partly written, nothing yet", [](Release& r) { r.active = {writing(0, 0, 0)}; }, false, 0},
      {"partly written, a later extent changed",
       [](Release& r) {
         r.active = {writing(0, 2, 200)};
         // Extent 2 lies past K = 2, so changing its blob leaves the written prefix valid.
         r.new_manifest.files[1].extents[2].blob = new_blob(r.new_manifest);
       },
       false, 2},
      {"partly written, a written extent's blob changed",
       [](Release& r) {
         r.active = {writing(0, 2, 200)};
         r.new_manifest.files[1].extents[1].blob = new_blob(r.new_manifest);
       },
       false,
       {}},
      {"partly written, a written extent moved in its blob",
       [](Release& r) {
         r.active = {writing(0, 2, 200)};
         // The file still totals 300 bytes (99 + 100 + 101), but extent 0 now starts one byte into
         // its blob, so the written prefix no longer matches and the record drops.
         r.new_manifest.files[1].extents[0].offset = 1;
         r.new_manifest.files[1].extents[0].length = 99;
         r.new_manifest.files[1].extents[2].length = 101;
       },
       false,
       {}},
      {"partly written, K beyond the extents", [](Release& r) { r.active = {writing(0, 4, 300)}; }, false, {}},
      {"written and waiting for its rename",
       [](Release& r) {
         r.active = {writing(0, 3, 300)};
         // State 1 marks a file written and waiting for its rename; such a record is not carried,
         // nor is the file marked done.
         r.active[0].state = 1;
       },
       false,
       {}},
      {"done but changed: the record still counts",
       [&](Release& r) {
         done(r);
         r.new_manifest.files[1].hash = ManifestBuilder::made_up_key(5, 5);
         // The done bit is lost to the hash change, yet the ACTIVE record still carries with its K
         // of 1.
         r.active = {writing(0, 1, 100)};
       },
       false, 1},
      {"done and unchanged: the record is not needed",
       [&](Release& r) {
         done(r);
         r.active = {writing(0, 1, 100)};
       },
       true,
       {}},
      {"a record outside the old release", [](Release& r) { r.active = {writing(1, 1, 100)}; }, false, {}},
      {"the first record of a file counts",
       [](Release& r) {
         r.active = {writing(0, 1, 100), writing(0, 2, 200)};
       },
       false, 1},
  };
  for (const CarryCase& c : cases) {
    Release r = two_releases();
    c.change(r);
    // Identity 77 matches every record made by writing(), so hasher states are kept throughout
    // this table.
    const CarryOver carried =
        carry_over(PreviousProgress{r.old_manifest, r.old_done, r.active, r.reverify}, r.new_manifest, r.hints, 77);
    ASSERT_EQ(carried.done.size(), 2U) << c.comment;
    // a.bin is new in this release and never arrives done.
    EXPECT_FALSE(carried.done.test(0)) << c.comment;
    EXPECT_EQ(carried.done.test(1), c.done) << c.comment;
    if (c.part) {
      ASSERT_EQ(carried.active.size(), 1U) << c.comment;
      // The record's file index follows f.bin from 0 to 1.
      EXPECT_EQ(carried.active[0].file, 1U) << c.comment;
      EXPECT_EQ(carried.active[0].state, 0U) << c.comment;
      EXPECT_EQ(carried.active[0].extents_written, *c.part) << c.comment;
      // Each of f.bin's extents is 100 bytes long, so the carried byte count is 100 times K.
      EXPECT_EQ(carried.active[0].bytes_written, 100U * *c.part) << c.comment;
      EXPECT_EQ(carried.active[0].hasher_state, (std::vector<std::uint8_t>{1, 2, 3})) << c.comment;
      EXPECT_FALSE(carried.active[0].writer_open) << "the store's writers are closed when it changes releases";
    } else {
      EXPECT_TRUE(carried.active.empty()) << c.comment;
    }
  }
}

TEST(CarryOver, AStateOfAnotherHasherBuildIsDropped) {
  Release r = two_releases();
  r.active = {writing(0, 2, 200)};
  const CarryOver same =
      carry_over(PreviousProgress{r.old_manifest, r.old_done, r.active, r.reverify}, r.new_manifest, {}, 77);
  ASSERT_EQ(same.active.size(), 1U);
  EXPECT_EQ(same.active[0].hasher_identity, 77U);
  EXPECT_EQ(same.active[0].hasher_state.size(), 3U);

  // A different hasher identity keeps the record and its K but takes the new identity and empties
  // the saved hasher state.
  const CarryOver other =
      carry_over(PreviousProgress{r.old_manifest, r.old_done, r.active, r.reverify}, r.new_manifest, {}, 78);
  ASSERT_EQ(other.active.size(), 1U);
  EXPECT_EQ(other.active[0].hasher_identity, 78U);
  EXPECT_TRUE(other.active[0].hasher_state.empty());
  EXPECT_EQ(other.active[0].extents_written, 2U) << "the prefix itself is still worth re-reading";
}

TEST(CarryOver, TheVerificationQueueFollowsTheFilesCarriedAsDone) {
  // Old: a, b, c, d (one blob each). New: the same paths plus "0.bin" first; c changed.
  ManifestBuilder builder;
  for (const char* path : {"a", "b", "c", "d"}) builder.add_made_up_file(path, 10);
  const format::Manifest old_manifest = builder.build();
  format::Manifest new_manifest = old_manifest;
  new_manifest.files.insert(new_manifest.files.begin(), format::FileEntry{"0.bin", 0, format::blake3({}), {}, 0});
  // Index 3 of the new release is c, so c's content differs between the releases.
  new_manifest.files[3].hash = ManifestBuilder::made_up_key(5, 5);
  FileBits old_done(4);
  for (std::uint32_t j = 0; j < 4; ++j) old_done.set(j);

  struct QueueCase {
    const char* comment;
    std::optional<format::JournalReverify> queue;
    std::optional<format::JournalReverify> expected;
  };
  const QueueCase cases[] = {
      {"no queue", std::nullopt, std::nullopt},
      {"listed: checked entries and changed files drop out, the rest move",
       format::JournalReverify{1, false, {0, 3, 2, 1, 9}}, format::JournalReverify{0, false, {4, 2}}},
      {"listed: nothing left", format::JournalReverify{0, false, {2}}, std::nullopt},
      {"every file: starts over on the new release", format::JournalReverify{3, true, {}},
       format::JournalReverify{0, true, {}}},
  };
  for (const QueueCase& c : cases) {
    const CarryOver carried = carry_over(PreviousProgress{old_manifest, old_done, {}, c.queue}, new_manifest, {}, 77);
    // 0x16 sets bits 1, 2 and 4: a, b and d at their new indices; the changed c and the new 0.bin
    // are not done.
    EXPECT_EQ(carried.done.bytes(), (std::vector<std::uint8_t>{0x16})) << c.comment;
    EXPECT_EQ(carried.reverify, c.expected) << c.comment;
  }

  const FileBits nothing_done(4);
  const std::optional<format::JournalReverify> every_file = format::JournalReverify{0, true, {}};
  EXPECT_FALSE(carry_over(PreviousProgress{old_manifest, nothing_done, {}, every_file}, new_manifest, {}, 77)
                   .reverify.has_value())
      << "nothing carried as done: nothing to verify";
}

}  // namespace
}  // namespace vx::core::plan

namespace vx::core::plan {
namespace {

TEST(MakePlan, ModesRecordAndIndexInOneStep) {
  const format::Manifest manifest = test::sample_release();
  const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
  // a.bin done, d.bin present: a repair writes b.bin directly, c.bin and d.bin staged, the empty e.txt directly.
  std::vector<FileFacts> facts(5);
  // a.bin done and something at d.bin's path: the repair skips a.bin, stages d.bin and writes the
  // rest as choose_write_modes decides.
  facts[0].done = true;
  facts[3].path_exists = true;
  const format::Result<BuiltPlan> built =
      make_plan(PlanKind::repair, ManifestBuilder::made_up_key(1, 1), manifest, sequence, facts, plan_layout(manifest));
  ASSERT_TRUE(built.ok()) << built.failure().text();
  EXPECT_EQ(built.value().plan.write_modes, (std::vector<WriteMode>{K, D, S, S, D}));
  EXPECT_EQ(built.value().plan.selection, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(built.value().index.item_count(), 4U);
  // The arguments after the kind are the version and the milliseconds taken, as the expected text
  // shows.
  EXPECT_EQ(plan_summary(PlanKind::repair, 12, 35, built.value().index),
            "plan: repair for version 12 (35 ms): 4 positions, 1 parts, 200 bytes to fetch");

  const format::Result<BuiltPlan> install = make_plan(PlanKind::install, ManifestBuilder::made_up_key(1, 1), manifest,
                                                      sequence, facts, plan_layout(manifest));
  ASSERT_TRUE(install.ok()) << install.failure().text();
  // The install ignores the done state and selects all five positions, 250 bytes.
  EXPECT_EQ(plan_summary(PlanKind::install, 3, 0, install.value().index),
            "plan: install for version 3 (0 ms): 5 positions, 1 parts, 250 bytes to fetch");

  // One fact short: choose_write_modes yields no modes, and make_plan fails with the same message
  // validate_plan gives for write modes that do not match the manifest.
  facts.pop_back();
  const format::Result<BuiltPlan> short_facts = make_plan(PlanKind::install, ManifestBuilder::made_up_key(1, 1),
                                                          manifest, sequence, facts, plan_layout(manifest));
  ASSERT_FALSE(short_facts.ok());
  EXPECT_EQ(short_facts.failure().text(), "VX-UPD-004: Plan file: write modes do not match the manifest");
}

// One row for keeps_active_plan: whether a plan is active, whether the request names its manifest,
// the active plan's kind, whether a rebuild is needed, whether the request forces a new plan, and
// the expected answer.
struct KeepCase {
  const char* comment;
  bool active;
  bool same_manifest;
  PlanKind active_kind;
  bool rebuild_needed;
  bool force_new;
  bool keeps;
};

TEST(KeepsActivePlan, Table) {
  const format::ContentKey current = ManifestBuilder::made_up_key(2, 2);
  // The first row keeps the plan; each later row changes one condition from it and must lose it.
  const KeepCase cases[] = {
      {"the same request again", true, true, PlanKind::repair, false, false, true},
      {"no plan active", false, true, PlanKind::repair, false, false, false},
      {"another manifest", true, false, PlanKind::repair, false, false, false},
      {"another kind", true, true, PlanKind::install, false, false, false},
      {"a skipped file lost its done state", true, true, PlanKind::repair, true, false, false},
      {"a new plan forced", true, true, PlanKind::repair, false, true, false},
  };
  for (const KeepCase& c : cases) {
    PlanRequest request;
    request.kind = PlanKind::repair;
    // The request always asks for a repair, so the rows vary only the active plan's kind.
    request.manifest_b3 = c.same_manifest ? current : ManifestBuilder::made_up_key(2, 3);
    request.force_new = c.force_new;
    EXPECT_EQ(keeps_active_plan(c.active, current, c.active_kind, c.rebuild_needed, request), c.keeps) << c.comment;
  }
}

}  // namespace
}  // namespace vx::core::plan
