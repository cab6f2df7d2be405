// Power cuts at every file-system call of an install and of an update: after each cut the store is opened again
// and the release finished, and the game files come out byte-identical every time. Between the cut and the
// reopen, the durable state is checked: no game file holds anything but nothing, its old content or its new
// content, except a small file written in place that no record counts as done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/journal.h"
#include "core/store/tests/store_rig.h"

namespace vx::core::store::test {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::make_release;
using vx::testing::Release;
using vx::testing::seeded_bytes;

// Blobs of 4 KiB: "big.pak" is class-A with five extents, one of them shared with "dup.pak"; the small files are
// class-B; "user.cfg" has the keep flag; "empty.txt" has no extents at all.
Release version_one() {
  const std::string big = seeded_bytes(4 * 4096 + 100, 1);
  return make_release({{"data/big.pak", big},
                       {"data/dup.pak", big.substr(4096, 4096) + seeded_bytes(3000, 2)},
                       {"bin/game.bin", seeded_bytes(5000, 3)},
                       {"cfg/user.cfg", "volume=3\n", format::k_file_flag_keep},
                       {"readme.txt", seeded_bytes(700, 4)},
                       {"empty.txt", ""}},
                      4096, 1);
}

// The next release: "big.pak" keeps its first two extents and changes the rest, "game.bin" changes, "readme.txt"
// stays, "new.dat" is new.
Release version_two() {
  const std::string big = seeded_bytes(4 * 4096 + 100, 1);
  return make_release({{"data/big.pak", big.substr(0, 2 * 4096) + seeded_bytes(3 * 4096, 9)},
                       {"data/dup.pak", big.substr(4096, 4096) + seeded_bytes(3000, 2)},
                       {"bin/game.bin", seeded_bytes(5000, 13)},
                       {"cfg/user.cfg", "volume=5\n", format::k_file_flag_keep},
                       {"readme.txt", seeded_bytes(700, 4)},
                       {"new.dat", seeded_bytes(9000, 14)},
                       {"empty.txt", ""}},
                      4096, 2);
}

// What the durable state may show at a game path after a cut.
void expect_no_partial_file_in_place(Rig& rig, const Release& target, const Release* before) {
  const auto files = rig.game_files();
  auto journal = read_journal(rig.memory, k_root);
  ASSERT_TRUE(journal.ok());
  for (std::uint32_t index = 0; index < target.manifest.files.size(); ++index) {
    const format::FileEntry& file = target.manifest.files[index];
    const auto found = files.find(file.path);
    if (found == files.end()) continue;
    const bool done = journal.value().record && journal.value().record->plan_id != format::PlanId{} &&
                      journal.value().record->header && journal.value().record->header->manifest_b3 == target.b3 &&
                      journal.value().record->file_done(index);
    const bool new_content = found->second == target.contents.at(file.path);
    const bool old_content =
        before != nullptr && before->contents.contains(file.path) && found->second == before->contents.at(file.path);
    if (done) {
      EXPECT_TRUE(new_content || (file.flags & format::k_file_flag_keep) != 0)
          << file.path << " is marked done but does not hold its content";
    }
    // A class-B file written at its own path may be partly there, but then nothing counts it as done.
    const bool in_place_write = file.extents.size() <= 1 && !done;
    EXPECT_TRUE(new_content || old_content || in_place_write || (file.flags & format::k_file_flag_keep) != 0)
        << file.path << " holds a partly written file";
  }
}

struct Scenario {
  const char* name;
  bool update;          // install the first release whole, then cut the power while updating to the second
  bool trusted;         // a trusted volume: small files are not flushed one by one
  bool staged = false;  // class-A files are written through 8 KiB stage buffers
};

class StorePowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(StorePowerCut, EveryCutResumesToTheSameTree) {
  const Scenario& scenario = GetParam();
  const Release one = version_one();
  const Release two = version_two();
  const Release& target = scenario.update ? two : one;
  const format::PlanKind kind = scenario.update ? format::PlanKind::repair : format::PlanKind::install;
  StoreSettings settings = Rig::settings(scenario.trusted);
  if (scenario.staged) {
    settings.staged_file_min_bytes = 0;
    settings.stage_buffer_bytes = 8192;
  }
  const Script script;

  // The disk the cut runs start from: empty, or holding the first release.
  std::unique_ptr<vx::testing::MemoryFileSystem> start = std::make_unique<vx::testing::MemoryFileSystem>();
  if (scenario.update) {
    Rig rig;
    auto store = InstallStore::open(rig.services(rig.memory), k_root, settings);
    ASSERT_TRUE(store.ok()) << store.failure().text();
    ASSERT_TRUE(install(*store.value(), one, format::PlanKind::install, script).ok());
    store.value().reset();
    ASSERT_TRUE(rig.memory.sync_volume(k_root).ok());
    start = rig.memory.durable_copy();
  }

  // The tree a run without any cut leaves behind.
  std::map<std::string, std::string> expected;
  {
    Rig rig(start->durable_copy());
    auto store = InstallStore::open(rig.services(rig.memory), k_root, settings);
    ASSERT_TRUE(store.ok()) << store.failure().text();
    const auto done = install(*store.value(), target, kind, script);
    ASSERT_TRUE(done.ok()) << done.failure().text();
    expected = rig.game_files();
  }
  for (const auto& [path, content] : target.contents) {
    if (path != "cfg/user.cfg") {
      EXPECT_EQ(expected[path], content) << path;
    }
  }

  std::size_t cuts = 0;
  for (std::size_t cut = 1;; ++cut) {
    Rig rig(start->durable_copy());
    FaultyFileSystem faulty(rig.memory);
    faulty.cut_power_at(cut);
    {
      auto store = InstallStore::open(rig.services(faulty), k_root, settings);
      if (store.ok()) (void)install(*store.value(), target, kind, script);
    }
    if (!faulty.power_is_cut()) break;  // the run made fewer calls than `cut`: every call was a cut point
    ++cuts;
    rig.memory.cut_power();
    expect_no_partial_file_in_place(rig, target, scenario.update ? &one : nullptr);

    // A power cut restarts the machine: the next start sees another boot and counts the stop as unclean.
    StoreSettings rebooted = settings;
    rebooted.boot_token.fill(static_cast<std::uint8_t>(9 + cut % 2));
    auto store = InstallStore::open(rig.services(rig.memory), k_root, rebooted);
    ASSERT_TRUE(store.ok()) << "cut " << cut << ": " << store.failure().text();
    const auto done = install(*store.value(), target, kind, script);
    ASSERT_TRUE(done.ok()) << "cut " << cut << ": " << done.failure().text();
    ASSERT_EQ(rig.game_files(), expected) << "cut " << cut;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s: %zu cut points\n", scenario.name, cuts);
  EXPECT_GT(cuts, 50U);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StorePowerCut,
                         ::testing::Values(Scenario{"install", false, false}, Scenario{"install_trusted", false, true},
                                           Scenario{"update", true, false}, Scenario{"update_trusted", true, true},
                                           Scenario{"install_staged", false, false, true},
                                           Scenario{"update_staged", true, false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vx::core::store::test
