/*
 * Tests validate_plan and the PlanIndex it returns, using the five-file sample release. The
 * install and repair plans are built by hand. A table of one-change cases then checks which error
 * text each change causes, and which check wins when two would fail. Further tests read the
 * derived index (items, targets, extent offsets, part bounds and part files). They then pass it,
 * with done bits and journal records, to part_states_and_cursor and blobs_still_needed.
 */
#include "core/plan/plan_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/plan/plan_builder.h"
#include "core/plan/tests/sample_release.h"

namespace vx::core::plan {
namespace {

using format::WriteMode;

// One-letter aliases keep each write-mode list lined up with the sample's five files a.bin to
// e.txt.
constexpr WriteMode S = WriteMode::staged;
constexpr WriteMode D = WriteMode::direct;
constexpr WriteMode K = WriteMode::skip;

template <class T>
std::string outcome(const format::Result<T>& result) {
  // Turning a Result into "ok" or its failure text lets each table row compare a single string.
  return result.ok() ? "ok" : result.failure().text();
}

class PlanIndexTest : public ::testing::Test {
 protected:
  // The fetch sequence is built once from the manifest, and every case works on a copy of it.
  PlanIndexTest() : manifest_(test::sample_release()), sequence_(format::build_fetch_sequence(manifest_)) {}

  format::Plan install_plan() const {
    format::Plan plan;
    // One mode per file. The cuts {2, 4} split the five items into the parts [0,2), [2,4) and
    // [4,5). All three parts are core because every sample file is core (core_end 5). The
    // selection stays empty for a full install.
    plan.write_modes = {S, D, S, D, D};
    plan.cuts = {2, 4};
    plan.core_parts = 3;
    return plan;
  }
  // Repairs b.bin, c.bin and d.bin: the positions p1..p4.
  format::Plan repair_plan() const {
    format::Plan plan;
    plan.kind = format::PlanKind::repair;
    plan.full = false;
    plan.selection = {1, 2, 3, 4};
    plan.cuts = {1};
    plan.core_parts = 2;
    plan.write_modes = {K, S, S, S, K};
    return plan;
  }

  format::Manifest manifest_;
  format::FetchSequence sequence_;
};

TEST_F(PlanIndexTest, TheSampleHasTheDocumentedSequence) {
  // The sample clears its stages, so this copy gets them derived before the manifest can validate.
  format::Manifest with_stages = manifest_;
  testing::derive_stages(with_stages);
  ASSERT_TRUE(format::validate_manifest(with_stages).ok()) << "valid but for the stages it leaves out";
  EXPECT_EQ(sequence_.positions, (std::vector<std::uint32_t>{0, 1, 2, 0, 3}));
  EXPECT_EQ(sequence_.file_start_positions, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(sequence_.core_end, 5U);
}

// Each row mutates fresh copies of the plan and the sequence, then names the exact outcome string
// it expects.
struct ValidationCase {
  const char* comment;
  std::function<void(format::Plan&, format::FetchSequence&)> change;
  std::string expected;
};

TEST_F(PlanIndexTest, ValidationTable) {
  const std::string prefix = "VX-UPD-004: Plan file: ";
  using P = format::Plan&;
  using Q = format::FetchSequence&;
  const ValidationCase install_cases[] = {
      {"as built", [](P, Q) {}, "ok"},
      {"an unknown order", [](P p, Q) { p.order_id = "group-class-path-v2"; }, prefix + "unknown order id"},
      {"order compared exactly", [](P p, Q) { p.order_id = "Group-class-path-v1"; }, prefix + "unknown order id"},
      {"store sequence differs", [](P, Q q) { q.positions[3] = 1; },
       prefix + "the fetch sequence does not match the manifest"},
      {"store sequence shorter", [](P, Q q) { q.positions.pop_back(); },
       prefix + "the fetch sequence does not match the manifest"},
      {"one write mode missing", [](P p, Q) { p.write_modes.pop_back(); },
       prefix + "write modes do not match the manifest"},
      {"one write mode too many", [](P p, Q) { p.write_modes.push_back(S); },
       prefix + "write modes do not match the manifest"},
      {"full and listed",
       [](P p, Q) {
         // A full install must leave the selection empty. Listing every position is rejected as
         // bad S' positions.
         p.selection = {0, 1, 2, 3, 4};
       },
       prefix + "bad S' positions"},
      {"one source per item", [](P p, Q) { p.sources.resize(5); }, "ok"},
      {"too few sources", [](P p, Q) { p.sources.resize(4); }, prefix + "bad sources"},
      {"too many sources", [](P p, Q) { p.sources.resize(6); }, prefix + "bad sources"},
      {"a cut at item 0",
       [](P p, Q) {
         // These four rows show that cuts must strictly ascend and lie strictly between 0 and the
         // item count, 5.
         p.cuts = {0, 2};
       },
       prefix + "bad part cuts"},
      {"cuts repeat",
       [](P p, Q) {
         p.cuts = {2, 2};
       },
       prefix + "bad part cuts"},
      {"cuts descend",
       [](P p, Q) {
         p.cuts = {4, 2};
       },
       prefix + "bad part cuts"},
      {"a cut at the item count",
       [](P p, Q) {
         p.cuts = {2, 5};
       },
       prefix + "bad part cuts"},
      {"the last item alone",
       [](P p, Q) {
         // The single cut at 4 gives the parts [0,4) and [4,5), so two core parts cover both.
         p.cuts = {4};
         p.core_parts = 2;
       },
       "ok"},
      {"every part core", [](P p, Q) { p.core_parts = 3; }, "ok"},
      {"more core parts than parts", [](P p, Q) { p.core_parts = 4; }, prefix + "bad core part count"},
      {"order checked first",
       [](P p, Q) {
         // The order id is checked before the cuts. An empty id plus an impossible cut at 9 still
         // reports the order id.
         p.order_id.clear();
         p.cuts = {9};
       },
       prefix + "unknown order id"},
  };
  // Each case starts from a freshly built plan and a copy of the sequence, so no mutation carries
  // into the next row.
  for (const ValidationCase& c : install_cases) {
    format::Plan plan = install_plan();
    format::FetchSequence sequence = sequence_;
    c.change(plan, sequence);
    EXPECT_EQ(outcome(validate_plan(plan, manifest_, sequence)), c.expected) << c.comment;
  }

  const ValidationCase repair_cases[] = {
      {"as built", [](P, Q) {}, "ok"},
      {"positions repeat",
       [](P p, Q) {
         // S' must strictly ascend and stay below the sequence length of 5.
         p.selection = {1, 2, 2, 3, 4};
       },
       prefix + "bad S' positions"},
      {"positions descend",
       [](P p, Q) {
         p.selection = {1, 3, 2, 4};
       },
       prefix + "bad S' positions"},
      {"a position past the end",
       [](P p, Q) {
         p.selection = {1, 2, 3, 4, 5};
       },
       prefix + "bad S' positions"},
      {"sources counted by items", [](P p, Q) { p.sources.resize(4); }, "ok"},
      {"sources counted by positions", [](P p, Q) { p.sources.resize(5); }, prefix + "bad sources"},
      {"a written file's position missing",
       [](P p, Q) {
         // Dropping p3 leaves c.bin's second extent, B0, unfetched even though c.bin is staged.
         p.selection = {1, 2, 4};
       },
       prefix + "a target extent is not part of S'"},
      {"a skipped file's position may be missing",
       [](P p, Q) {
         // a.bin is skipped, so its only unshared position, p0, may be left out.
         p.selection = {1, 2, 3, 4};
       },
       "ok"},
      {"a file written again needs its positions", [](P p, Q) { p.write_modes[0] = S; },
       prefix + "a target extent is not part of S'"},
      {"extra positions are allowed",
       [](P p, Q) {
         // p0 feeds only the skipped a.bin, yet selecting it is allowed. The item count becomes 5,
         // so the cut at 1 stays valid.
         p.selection = {0, 1, 2, 3, 4};
         p.cuts = {1};
       },
       "ok"},
      {"nothing selected, nothing written",
       [](P p, Q) {
         p.selection.clear();
         p.cuts.clear();
         p.core_parts = 0;
         // e.txt is staged but has no extents, so it needs no positions. Zero items make zero
         // parts, so the core count must be 0.
         p.write_modes = {K, K, K, K, S};
       },
       "ok"},
      {"nothing selected, one core part",
       [](P p, Q) {
         p.selection.clear();
         p.cuts.clear();
         // Zero parts cannot hold one core part.
         p.core_parts = 1;
         p.write_modes = {K, K, K, K, K};
       },
       prefix + "bad core part count"},
      {"nothing selected, a cut",
       [](P p, Q) {
         p.selection.clear();
         // With no items, every cut is out of range, even one at 0.
         p.cuts = {0};
         p.core_parts = 0;
         p.write_modes = {K, K, K, K, K};
       },
       prefix + "bad part cuts"},
      {"S' checked before sources",
       [](P p, Q) {
         // The bad S' is reported even though one source would also fail the source count.
         p.selection = {2, 1};
         p.sources.resize(1);
       },
       prefix + "bad S' positions"},
      {"targets checked before cuts",
       [](P p, Q) {
         // The missing target extent is reported ahead of the impossible cut at 7.
         p.selection = {1, 2, 4};
         p.cuts = {7};
       },
       prefix + "a target extent is not part of S'"},
  };
  for (const ValidationCase& c : repair_cases) {
    format::Plan plan = repair_plan();
    format::FetchSequence sequence = sequence_;
    c.change(plan, sequence);
    EXPECT_EQ(outcome(validate_plan(plan, manifest_, sequence)), c.expected) << c.comment;
  }
}

TEST_F(PlanIndexTest, DerivesTheInstallIndex) {
  const format::Result<PlanIndex> result = validate_plan(install_plan(), manifest_, sequence_);
  ASSERT_TRUE(result.ok()) << result.failure().text();
  const PlanIndex& index = result.value();

  // An install selects every position, so item i is position i. item_stored copies the blobs'
  // stored sizes, and bytes_to_fetch is 50 + 60 + 70 + 50 + 20 = 250.
  EXPECT_EQ(index.item_positions, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(index.item_blobs, (std::vector<std::uint32_t>{0, 1, 2, 0, 3}));
  EXPECT_EQ(index.item_stored, (std::vector<std::uint32_t>{50, 60, 70, 50, 20}));
  EXPECT_EQ(index.bytes_to_fetch, 250U);

  // A shared position feeds both files, in file order; B0's second position feeds only c.bin.
  const std::vector<std::vector<ItemTarget>> targets = {{{0, 0}}, {{0, 1}, {1, 0}}, {{2, 0}}, {{2, 1}}, {{3, 0}}};
  for (std::size_t item = 0; item < targets.size(); ++item) {
    const std::span<const ItemTarget> got = index.item_targets(item);
    EXPECT_EQ(std::vector<ItemTarget>(got.begin(), got.end()), targets[item]) << "item " << item;
  }

  // extent_offset is a byte offset within the file. a.bin's extent 1 starts after B0's 100 bytes,
  // and c.bin's extent 1 starts after B2's 100 bytes.
  EXPECT_EQ(index.extent_offset(0, 1), 100U);
  EXPECT_EQ(index.extent_offset(1, 0), 0U);
  EXPECT_EQ(index.extent_offset(2, 1), 100U);

  // part_bounds brackets the cuts {2, 4} with 0 and the item count, 5. part_files lists the files
  // that a part's items target, so e.txt, with no extents, appears in no part.
  EXPECT_EQ(index.part_bounds, (std::vector<std::uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(index.part_count(), 3U);
  EXPECT_EQ(index.core_parts, 3U);
  const std::vector<std::vector<std::uint32_t>> part_files = {{0, 1}, {2}, {3}};
  for (std::size_t part = 0; part < part_files.size(); ++part) {
    const std::span<const std::uint32_t> got = index.part_files(part);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), part_files[part]) << "part " << part;
  }
  // part_of_item finds the part whose bounds hold the item. Item 1 is below bound 2, so it falls
  // in part 0.
  EXPECT_EQ(index.part_of_item(0), 0U);
  EXPECT_EQ(index.part_of_item(1), 0U);
  EXPECT_EQ(index.part_of_item(2), 1U);
  EXPECT_EQ(index.part_of_item(4), 2U);
  EXPECT_EQ(index.write_modes, install_plan().write_modes);
}

TEST_F(PlanIndexTest, DerivesTheRepairIndex) {
  const format::Result<PlanIndex> result = validate_plan(repair_plan(), manifest_, sequence_);
  ASSERT_TRUE(result.ok()) << result.failure().text();
  const PlanIndex& index = result.value();

  // Repair items are the selected positions in order, and item_of_position maps each position back
  // to its item, with k_no_item for the unselected p0. The bytes are 60 + 70 + 50 + 20 = 200.
  EXPECT_EQ(index.item_positions, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(index.item_of_position, (std::vector<std::uint32_t>{k_no_item, 0, 1, 2, 3}));
  EXPECT_EQ(index.bytes_to_fetch, 200U);
  // a.bin is skipped: the shared position feeds b.bin alone.
  const std::span<const ItemTarget> first = index.item_targets(0);
  EXPECT_EQ(std::vector<ItemTarget>(first.begin(), first.end()), (std::vector<ItemTarget>{{1, 0}}));
  // The cut at 1 gives the parts [0,1) and [1,4). Part 1's items write c.bin (items 1 and 2) and
  // d.bin (item 3).
  EXPECT_EQ(index.part_bounds, (std::vector<std::uint32_t>{0, 1, 4}));
  const std::span<const std::uint32_t> second = index.part_files(1);
  EXPECT_EQ(std::vector<std::uint32_t>(second.begin(), second.end()), (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(PlanIndexTest, NoItemsNoParts) {
  format::Plan plan = repair_plan();
  plan.selection.clear();
  plan.cuts.clear();
  plan.core_parts = 0;
  plan.write_modes = {K, K, K, K, K};
  const format::Result<PlanIndex> result = validate_plan(plan, manifest_, sequence_);
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value().item_count(), 0U);
  EXPECT_EQ(result.value().part_count(), 0U);
  EXPECT_EQ(result.value().bytes_to_fetch, 0U);
  // FileBits(5) has one bit per file with none set. Even so, with no parts there are no states,
  // and the cursor stays at 0.
  const PartStates states = part_states_and_cursor(result.value(), FileBits(5), {});
  EXPECT_TRUE(states.states.empty());
  EXPECT_EQ(states.cursor, 0U);
}

// Builds a journal record for a file with a state byte and a count of extents written.
format::JournalActive active(std::uint32_t file, std::uint8_t state, std::uint32_t written) {
  format::JournalActive record;
  record.file = file;
  record.state = state;
  record.extents_written = written;
  return record;
}

struct StatesCase {
  const char* comment;
  std::vector<std::uint32_t> done;
  std::vector<format::JournalActive> active;
  std::vector<std::uint8_t> states;
  std::uint32_t cursor;
};

TEST_F(PlanIndexTest, PartStatesAndCursor) {
  // Parts: items [0, 2) write a.bin and b.bin, [2, 4) c.bin, [4, 5) d.bin.
  const format::Result<PlanIndex> index = validate_plan(install_plan(), manifest_, sequence_);
  ASSERT_TRUE(index.ok()) << index.failure().text();
  // Going by the rows, a part is 2 when all its files are done, and 1 when one of its files has
  // any record or holds the cursor. Otherwise it is 0. The cursor is the first item that an
  // unfinished file still needs, skipping extents_written extents. For example, with a.bin and
  // b.bin done and c.bin at 1, c.bin's extent 0 is item 2, so the cursor is 3. A record in state 1
  // moves the cursor past all of c.bin.
  const StatesCase cases[] = {
      {"nothing written: the cursor starts the first part", {}, {}, {1, 0, 0}, 0},
      {"a.bin done: b.bin still needs item 1", {0}, {}, {1, 0, 0}, 1},
      {"b.bin done first: a.bin still needs item 0", {1}, {}, {1, 0, 0}, 0},
      {"a later file begun starts its part", {}, {active(2, 0, 1)}, {1, 1, 0}, 0},
      {"c.bin has its first extent", {0, 1}, {active(2, 0, 1)}, {2, 1, 0}, 3},
      {"c.bin written, waiting for its rename", {0, 1}, {active(2, 1, 0)}, {2, 1, 1}, 4},
      {"a record of K 0 is still a beginning", {0, 1}, {active(2, 0, 0)}, {2, 1, 0}, 2},
      {"records outside the manifest are ignored", {0, 1}, {active(9, 1, 0)}, {2, 1, 0}, 2},
      {"the first record of a file counts", {0, 1}, {active(2, 0, 1), active(2, 1, 0)}, {2, 1, 0}, 3},
      {"done beats a stale record", {0, 1, 2}, {active(2, 0, 0)}, {2, 2, 1}, 4},
      {"everything done", {0, 1, 2, 3}, {}, {2, 2, 2}, 5},
  };
  for (const StatesCase& c : cases) {
    // The done bits are rebuilt for each row, so the rows are independent.
    FileBits done(5);
    for (const std::uint32_t file : c.done) done.set(file);
    const PartStates states = part_states_and_cursor(index.value(), done, c.active);
    EXPECT_EQ(states.states, c.states) << c.comment;
    EXPECT_EQ(states.cursor, c.cursor) << c.comment;
  }
}

}  // namespace
}  // namespace vx::core::plan

namespace vx::core::plan {
namespace {

TEST_F(PlanIndexTest, BlobsStillNeeded) {
  // Items: p0 B0 (a.bin), p1 B1 (a.bin, b.bin), p2 B2 (c.bin), p3 B0 (c.bin), p4 B3 (d.bin).
  const format::Result<PlanIndex> index = validate_plan(install_plan(), manifest_, sequence_);
  ASSERT_TRUE(index.ok()) << index.failure().text();
  FileBits done(5);
  // The last argument is the sample's blob count, 4, giving one flag per blob from B0 to B3. With
  // nothing done, every blob is needed.
  EXPECT_EQ(blobs_still_needed(index.value(), done, {}, 4), (std::vector<bool>{true, true, true, true}));

  // a.bin done: B0 is still needed by c.bin's second extent at p3; B1 by b.bin.
  done.set(0);
  EXPECT_EQ(blobs_still_needed(index.value(), done, {}, 4), (std::vector<bool>{true, true, true, true}));
  // c.bin has both extents: B0 and B2 are no longer needed.
  const std::vector<format::JournalActive> c_written = {active(2, 0, 2)};
  EXPECT_EQ(blobs_still_needed(index.value(), done, c_written, 4), (std::vector<bool>{false, true, false, true}));
  done.set(1);
  done.set(3);
  // With a.bin, b.bin and d.bin done and c.bin fully written, no file needs any blob. e.txt's bit
  // never matters, because it has no extents.
  EXPECT_EQ(blobs_still_needed(index.value(), done, c_written, 4), (std::vector<bool>{false, false, false, false}));
}

}  // namespace
}  // namespace vx::core::plan
