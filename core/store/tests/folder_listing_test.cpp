/*
 * Checks lookups through a per-folder listing cache rooted at /g, over an in-memory file system
 * wrapped in a layer that records calls and injects faults. seen() turns each lookup result into a
 * short phrase, so each case reads as one string comparison. The tests cover byte-exact names,
 * links that are reported but not entered, refusals outside the root, one listing per folder until
 * it is forgotten or cleared, and a failed listing that is not cached.
 */
#include "core/store/folder_listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;

// The failure text comes first, then absence. A link is tested before a folder, so an entry
// flagged as both reads as "link".
std::string seen(const format::Result<std::optional<DirEntry>>& result) {
  if (!result.ok()) return result.failure().text();
  if (!result.value()) return "absent";
  const DirEntry& entry = *result.value();
  if (entry.is_reparse_point) return "link";
  if (entry.is_directory) return "folder";
  return "file of " + std::to_string(entry.size);
}

class FolderListingsTest : public ::testing::Test {
 protected:
  FolderListingsTest() {
    memory_.add_file("/g/top.pak", "12345");
    memory_.add_file("/g/data/a.pak", "abc");
    memory_.add_file("/g/data/b.pak", "");
    memory_.add_folder("/g/data/sub");
    memory_.add_link("/g/data/link.pak");
    memory_.add_link("/g/linked");
    memory_.add_file("/g/flat", "a file where a folder is expected");
  }

  MemoryFileSystem memory_;
  // Members are built in declaration order, so fs_ wraps memory_ only after memory_ exists, and
  // listings_ is built after both fs_ and verified_.
  FaultyFileSystem fs_{memory_};
  VerifiedFolders verified_;
  FolderListings listings_{fs_, verified_, "/g"};
};

struct LookupCase {
  const char* comment;
  const char* path;
  std::string expected;
};

TEST_F(FolderListingsTest, Lookups) {
  const LookupCase cases[] = {
      {"a file at the root", "/g/top.pak", "file of 5"},
      {"a file in a folder", "/g/data/a.pak", "file of 3"},
      {"an empty file", "/g/data/b.pak", "file of 0"},
      {"a folder", "/g/data/sub", "folder"},
      {"a link is reported, not followed", "/g/data/link.pak", "link"},
      {"names are compared byte for byte", "/g/data/A.pak", "absent"},
      {"a missing name", "/g/data/c.pak", "absent"},
      {"a missing folder", "/g/none/x.pak", "absent"},
      {"below a file", "/g/flat/x.pak", "absent"},
      {"below a link", "/g/linked/x.pak",
       "VX-FILE-003: \"/g/linked\" is a junction or symbolic link; refusing to follow it."},
      {"the install folder itself", "/g", "VX-APP-099: A path outside the install folder was used."},
      {"outside", "/h/x.pak", "VX-APP-099: A path outside the install folder was used."},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(seen(listings_.lookup(c.path)), c.expected) << c.comment;
  }
}

TEST_F(FolderListingsTest, EachFolderIsListedOnce) {
  EXPECT_EQ(seen(listings_.lookup("/g/data/a.pak")), "file of 3");
  EXPECT_EQ(seen(listings_.lookup("/g/data/b.pak")), "file of 0");
  EXPECT_EQ(seen(listings_.lookup("/g/data/c.pak")), "absent");
  EXPECT_EQ(seen(listings_.lookup("/g/top.pak")), "file of 5");
  EXPECT_EQ(seen(listings_.lookup("/g/none/x.pak")), "absent");
  EXPECT_EQ(seen(listings_.lookup("/g/none/y.pak")), "absent");
  // Each listing is recorded once, in order of first need. The missing /g/none is listed for x.pak
  // but not again for y.pak, so an absent folder's result is cached too.
  EXPECT_EQ(fs_.paths(FsCall::list), (std::vector<std::filesystem::path>{"/g/data", "/g", "/g/none"}));

  // The cache does not see later changes until the folder is forgotten.
  memory_.add_file("/g/data/c.pak", "new");
  EXPECT_EQ(seen(listings_.lookup("/g/data/c.pak")), "absent");
  listings_.forget_folder_of("/g/data/c.pak");
  EXPECT_EQ(seen(listings_.lookup("/g/data/c.pak")), "file of 3");
  listings_.clear();
  EXPECT_EQ(seen(listings_.lookup("/g/top.pak")), "file of 5");
  // The count is the three listings above, plus a relisting of /g/data after forget_folder_of,
  // plus a relisting of /g after clear.
  EXPECT_EQ(fs_.calls(FsCall::list), 5U);
}

TEST_F(FolderListingsTest, AFailedListingIsNotRemembered) {
  // Makes a listing fail; the expected text below is built from code 5 and the folder /g/data.
  fs_.fail_call(FsCall::list, 1, 5);
  EXPECT_EQ(seen(listings_.lookup("/g/data/a.pak")), to_failure(io_error(5, IoOperation::list, "/g/data")).text());
  EXPECT_EQ(seen(listings_.lookup("/g/data/a.pak")), "file of 3");
  // The failed call plus one retry: the second lookup listed /g/data again instead of reusing the
  // failure.
  EXPECT_EQ(fs_.calls(FsCall::list), 2U);
}

}  // namespace
}  // namespace vx::core::store
