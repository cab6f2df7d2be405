/*
 * Tests that plan facts for a six-file manifest come from directory listings alone, and that
 * files_not_in_place picks out entries whose on-disk form differs from the manifest. The fixture
 * fills an in-memory file system with one matching file, an edited keep file, a short file, a
 * folder, a link and a gap. It wraps that in FaultyFileSystem so tests can count list and open
 * calls. Both functions share one FolderListings built on that wrapper and the "/g" root.
 */
#include "core/store/plan_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/manifest_fixture.h"
#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::ManifestBuilder;
using vx::testing::MemoryFileSystem;

// In install order: "a.txt" (10 bytes), "cfg/user.cfg" (20, keep flag), "data/b.pak" (30), "data/c.pak" (40),
// "data/d.pak" (50), "data/e.pak" (60).
format::Manifest release() {
  ManifestBuilder builder;
  builder.add_made_up_file("a.txt", 10);
  builder.add_made_up_file("cfg/user.cfg", 20, format::k_file_flag_keep);
  builder.add_made_up_file("data/b.pak", 30);
  builder.add_made_up_file("data/c.pak", 40);
  builder.add_made_up_file("data/d.pak", 50);
  builder.add_made_up_file("data/e.pak", 60);
  return builder.build();
}

class PlanFactsTest : public ::testing::Test {
 protected:
  PlanFactsTest() {
    memory_.add_file("/g/a.txt", std::string(10, 'a'));
    memory_.add_file("/g/cfg/user.cfg", "edited by the player");  // another size: kept anyway
    memory_.add_file("/g/data/b.pak", std::string(29, 'b'));      // one byte short
    memory_.add_folder("/g/data/c.pak");                          // a folder in the file's place
    memory_.add_link("/g/data/d.pak");                            // a link in the file's place
  }

  // Members initialize in declaration order, so fs_ must come after memory_ and listings_ after
  // fs_ and verified_.
  format::Manifest manifest_ = release();
  MemoryFileSystem memory_;
  FaultyFileSystem fs_{memory_};
  VerifiedFolders verified_;
  FolderListings listings_{fs_, verified_, "/g"};
};

TEST_F(PlanFactsTest, FactsComeFromOneListingPerFolder) {
  plan::FileBits done(6);
  done.set(2);
  const format::Result<std::vector<plan::FileFacts>> facts = gather_file_facts(listings_, "/g", manifest_, done);
  ASSERT_TRUE(facts.ok()) << facts.failure().text();
  // Only e.pak has nothing at its path; c.pak and d.pak still count as existing although they are
  // a folder and a link.
  const bool expected_exists[] = {true, true, true, true, true, false};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(facts.value()[i].done, i == 2) << manifest_.files[i].path;
    EXPECT_EQ(facts.value()[i].path_exists, expected_exists[i]) << manifest_.files[i].path;
  }
  // The six paths have three distinct parent folders, "/g", "/g/cfg" and "/g/data", and each is
  // listed once; zero opens shows sizes come from the listings.
  EXPECT_EQ(fs_.paths(FsCall::list), (std::vector<std::filesystem::path>{"/g", "/g/cfg", "/g/data"}));
  EXPECT_EQ(fs_.calls(FsCall::open), 0U);
}

TEST_F(PlanFactsTest, FilesNotInPlace) {
  // b.pak is short, c.pak a folder, d.pak a link, e.pak missing; the edited keep file stays.
  const format::Result<std::vector<std::uint32_t>> missing = files_not_in_place(listings_, "/g", manifest_);
  ASSERT_TRUE(missing.ok()) << missing.failure().text();
  // Index 1 is left out although its on-disk size differs from 20, because its keep flag exempts
  // it; index 0 matches at 10 bytes.
  EXPECT_EQ(missing.value(), (std::vector<std::uint32_t>{2, 3, 4, 5}));
}

TEST_F(PlanFactsTest, ALinkOnTheWayFails) {
  memory_.add_link("/g/cfg2");
  ManifestBuilder builder;
  builder.add_made_up_file("cfg2/x.cfg", 5);
  const format::Manifest linked = builder.build();
  // "/g/cfg2" is a link, so the walk stops at the parent folder before reaching x.cfg, and both
  // functions report the same error.
  EXPECT_EQ(gather_file_facts(listings_, "/g", linked, plan::FileBits(1)).failure().text(),
            "VX-FILE-003: \"/g/cfg2\" is a junction or symbolic link; refusing to follow it.");
  EXPECT_EQ(files_not_in_place(listings_, "/g", linked).failure().text(),
            "VX-FILE-003: \"/g/cfg2\" is a junction or symbolic link; refusing to follow it.");
}

}  // namespace
}  // namespace vx::core::store
