// Plans built for many seeded random releases: every one validates, survives its plan file unchanged, and keeps
// the promises the scheduler relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/plan/plan_builder.h"
#include "core/plan/plan_index.h"
#include "format/plan_file.h"
#include "testing/manifest_fixture.h"

namespace vx::core::plan {
namespace {

using testing::ManifestBuilder;

// end must be above zero, since taking a value modulo zero is undefined.
std::uint32_t below(std::mt19937& random, std::uint32_t end) { return static_cast<std::uint32_t>(random() % end); }

// Core files and files under "rez/" (base), some empty, some made of slices of earlier blobs so that positions
// are shared between neighbours and blobs come back later in the sequence.
format::Manifest random_release(std::mt19937& random) {
  ManifestBuilder builder;
  // The header fields get random values within fixed ranges. band_pct falls in 1 to 50.
  builder.header().stage_target = 1 + below(random, 6000);
  builder.header().snap = below(random, 1500);
  builder.header().band_pct = 1 + below(random, 50);
  const std::uint32_t file_count = 1 + below(random, 24);
  for (std::uint32_t i = 0; i < file_count; ++i) {
    const std::string path = (below(random, 3) == 0 ? "rez/f" : "bin/f") + std::to_string(i);
    // One shape in six makes an empty file. Shape 1 makes slices of blobs already added, if there
    // are any. Every other case makes a made-up file.
    const std::uint32_t shape = below(random, 6);
    if (shape == 0) {
      builder.add_file(path, 0, format::blake3({}), {});
    } else if (shape == 1 && !builder.blobs().empty()) {
      std::vector<format::Extent> extents;
      std::uint64_t size = 0;
      const std::uint32_t count = 1 + below(random, 3);
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t blob = below(random, static_cast<std::uint32_t>(builder.blobs().size()));
        const std::uint32_t raw = builder.blobs()[blob].raw;
        // offset is in [0, raw) and length in [1, raw - offset], so each slice stays inside its
        // blob. For example, raw 100 with offset 97 allows lengths 1 to 3.
        const std::uint32_t offset = below(random, raw);
        const std::uint32_t length = 1 + below(random, raw - offset);
        extents.push_back({blob, offset, length});
        size += length;
      }
      const bool one_whole_blob = count == 1 && extents[0].offset == 0 && extents[0].length == size;
      builder.add_file(path, size,
                       one_whole_blob ? builder.blobs()[extents[0].blob].key : ManifestBuilder::made_up_key(3, i),
                       extents);
    } else {
      builder.add_made_up_file(path, 1 + below(random, 4000), 0, 100 + below(random, 1500));
    }
  }
  format::Manifest manifest = builder.build();
  // Half the releases drop their stages.
  if (below(random, 2) == 0) manifest.stages.clear();
  return manifest;
}

TEST(PlanProperties, RandomReleases) {
  // The fixed seed makes all 300 rounds repeat identically on every run.
  std::mt19937 random(515);
  for (int round = 0; round < 300; ++round) {
    const format::Manifest manifest = random_release(random);
    const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
    const auto kind = below(random, 2) == 0 ? format::PlanKind::install : format::PlanKind::repair;
    std::vector<FileFacts> facts(manifest.files.size());
    for (FileFacts& f : facts) f = FileFacts{below(random, 3) == 0, below(random, 2) == 0};
    const std::string where = "round " + std::to_string(round);

    // The plan key differs per round through made_up_key(9, round).
    const format::Plan plan = build_plan(kind, ManifestBuilder::made_up_key(9, round), manifest, sequence,
                                         choose_write_modes(kind, manifest, facts), plan_layout(manifest));
    const format::Result<PlanIndex> built = validate_plan(plan, manifest, sequence);
    ASSERT_TRUE(built.ok()) << where << ": " << built.failure().text();
    const PlanIndex& index = built.value();

    // The plan file gives back the same plan and so the same index.
    const format::Result<std::vector<std::uint8_t>> bytes = format::encode_plan(plan);
    ASSERT_TRUE(bytes.ok()) << where;
    const format::Result<format::Plan> decoded = format::decode_plan(bytes.value());
    ASSERT_TRUE(decoded.ok()) << where << ": " << decoded.failure().text();
    // Encoding and then decoding must give back an equal plan. Validating it again must give the
    // same targets and part bounds.
    EXPECT_EQ(decoded.value(), plan) << where;
    const format::Result<PlanIndex> reloaded = validate_plan(decoded.value(), manifest, sequence);
    ASSERT_TRUE(reloaded.ok()) << where;
    EXPECT_EQ(reloaded.value().targets, index.targets) << where;
    EXPECT_EQ(reloaded.value().part_bounds, index.part_bounds) << where;

    // A repair fetches only what a written file uses; an install fetches everything.
    std::uint64_t stored = 0;
    std::set<std::uint32_t> written_files;
    for (std::size_t item = 0; item < index.item_count(); ++item) {
      // Summing each item's blob stored size must match bytes_to_fetch.
      stored += manifest.blobs[sequence.positions[index.item_positions[item]]].stored;
      if (kind == format::PlanKind::repair) {
        // In a repair, every selected item must feed at least one target.
        EXPECT_FALSE(index.item_targets(item).empty()) << where;
      }
      for (const ItemTarget& target : index.item_targets(item)) written_files.insert(target.file);
    }
    EXPECT_EQ(index.bytes_to_fetch, stored) << where;
    if (kind == format::PlanKind::install) {
      EXPECT_EQ(index.item_count(), sequence.positions.size()) << where;
    }
    for (std::size_t file = 0; file < manifest.files.size(); ++file) {
      // A file is written exactly when it has extents and the plan is an install, or the file's
      // facts say it is not done.
      const bool expected =
          !manifest.files[file].extents.empty() && (kind == format::PlanKind::install || !facts[file].done);
      EXPECT_EQ(written_files.contains(static_cast<std::uint32_t>(file)), expected) << where << " file " << file;
    }

    // The core parts hold exactly the items of the core group's positions.
    const auto core_items =
        static_cast<std::uint32_t>(std::count_if(index.item_positions.begin(), index.item_positions.end(),
                                                 [&](std::uint32_t p) { return p < sequence.core_end; }));
    // part_bounds[core_parts] is the item index where the core parts end. It must equal the number
    // of items whose positions lie before core_end, and core parts exist only when such items do.
    EXPECT_EQ(index.part_bounds[index.core_parts], core_items) << where;
    EXPECT_EQ(index.core_parts > 0, core_items > 0) << where;

    // The part files are those that the part's items write.
    for (std::size_t part = 0; part < index.part_count(); ++part) {
      // A std::set gives sorted, unique file numbers, so part_files must list each file once in
      // ascending order.
      std::set<std::uint32_t> files;
      for (std::size_t item = index.part_bounds[part]; item < index.part_bounds[part + 1]; ++item) {
        for (const ItemTarget& target : index.item_targets(item)) files.insert(target.file);
      }
      const std::span<const std::uint32_t> listed = index.part_files(part);
      EXPECT_EQ(std::vector<std::uint32_t>(listed.begin(), listed.end()),
                std::vector<std::uint32_t>(files.begin(), files.end()))
          << where << " part " << part;
    }
  }
}

}  // namespace
}  // namespace vx::core::plan
