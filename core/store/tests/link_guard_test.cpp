#include "core/store/link_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::TempDir;
using vx::testing::write_text_file;

// The native texts of the paths of one kind of call, in order.
std::vector<std::string> texts(const vx::testing::FaultyFileSystem& fs, vx::testing::FsCall call) {
  std::vector<std::string> out;
  for (const std::filesystem::path& path : fs.paths(call)) out.push_back(path.native());
  return out;
}

std::string outcome(const format::Result<void>& result) { return result.ok() ? "ok" : result.failure().text(); }

class LinkGuardTest : public ::testing::Test {
 protected:
  LinkGuardTest() : install_(dir_ / "vx") { std::filesystem::create_directory(install_); }

  std::string refused(const std::filesystem::path& link) {
    return "VX-FILE-003: \"" + link.native() + "\" is a junction or symbolic link; refusing to follow it.";
  }

  TempDir dir_;
  std::filesystem::path install_;
  vx::testing::FaultyFileSystem fs_{platform::local_file_system()};
  VerifiedFolders cache_;
};

TEST_F(LinkGuardTest, RefusesLinksOnTheWayAndAtTheEnd) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", install_ / "data");
  std::filesystem::create_directories(install_ / "real/sub");
  std::filesystem::create_symlink(dir_ / "elsewhere/file", install_ / "real/sub/file.pak");
  const std::string outside = "VX-APP-099: A path outside the install folder was used.";
  const struct {
    std::filesystem::path target;
    std::string expected;
    const char* comment;
  } cases[] = {
      {install_ / "data/x", refused(install_ / "data"), "a link to a folder on the way"},
      {install_ / "data", refused(install_ / "data"), "the target itself is a link"},
      {install_ / "real/sub/file.pak", refused(install_ / "real/sub/file.pak"), "a link as the file"},
      {install_ / "real/sub/new.pak", "ok", "real folders"},
      {install_ / "missing/deeper/x", "ok", "a missing folder will be made as a real one"},
      {install_, outside, "the install folder itself"},
      {dir_ / "vx2/a", outside, "a sibling whose name begins like the install folder's"},
      {dir_ / "elsewhere/a", outside, "elsewhere"},
      {install_ / "real/../../elsewhere/a", outside, "climbing out with .."},
      {install_ / "real/./sub", outside, "not a normal form"},
      {install_ / "real//sub", outside, "doubled separator"},
      {dir_ / "VX/a", outside, "letter case counts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_no_links(fs_, cache_, install_, c.target)), c.expected) << c.comment;
  }
}

TEST_F(LinkGuardTest, VerifiedFoldersAreQueriedOnce) {
  std::filesystem::create_directories(install_ / "a/b");
  ASSERT_TRUE(check_no_links(fs_, cache_, install_, install_ / "a/b/f1").ok());
  EXPECT_EQ(texts(fs_, vx::testing::FsCall::stat),
            (std::vector<std::string>{(install_ / "a").native(), (install_ / "a/b").native(),
                                      (install_ / "a/b/f1").native()}));
  fs_.clear_records();
  ASSERT_TRUE(check_no_links(fs_, cache_, install_, install_ / "a/b/f2").ok());
  EXPECT_EQ(texts(fs_, vx::testing::FsCall::stat), std::vector<std::string>{(install_ / "a/b/f2").native()})
      << "only the target";

  // A target that was verified as a folder is still queried when it is the target.
  fs_.clear_records();
  ASSERT_TRUE(check_no_links(fs_, cache_, install_, install_ / "a/b").ok());
  EXPECT_EQ(texts(fs_, vx::testing::FsCall::stat), std::vector<std::string>{(install_ / "a/b").native()});
}

TEST_F(LinkGuardTest, StatFailureIsConverted) {
  fs_.fail_calls(vx::testing::FsCall::stat, 1, 1000, 5);
  EXPECT_EQ(outcome(check_no_links(fs_, cache_, install_, install_ / "a")),
            "VX-FILE-003: Cannot read the attributes of \"" + (install_ / "a").native() +
                "\": Access is denied. (0x00000005)");
}

TEST_F(LinkGuardTest, PrepareParentCreatesRealFolders) {
  ASSERT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "a/b/c/file.pak")), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(install_ / "a/b/c"));
  EXPECT_EQ(texts(fs_, vx::testing::FsCall::create_folder),
            (std::vector<std::string>{(install_ / "a").native(), (install_ / "a/b").native(),
                                      (install_ / "a/b/c").native()}));
  EXPECT_TRUE(cache_.contains(install_ / "a"));
  EXPECT_TRUE(cache_.contains(install_ / "a/b/c"));

  fs_.clear_records();
  ASSERT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "a/b/c/other.pak")), "ok");
  EXPECT_EQ(texts(fs_, vx::testing::FsCall::stat), std::vector<std::string>{(install_ / "a/b/c/other.pak").native()});
  EXPECT_TRUE(texts(fs_, vx::testing::FsCall::create_folder).empty()) << "a verified parent needs nothing";

  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "top.pak")), "ok") << "parent is the root";
  EXPECT_TRUE(texts(fs_, vx::testing::FsCall::create_folder).empty());
}

TEST_F(LinkGuardTest, PrepareParentRefusesLinksAndFilesOnTheWay) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", install_ / "data");
  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "data/x/file")), refused(install_ / "data"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere")) << "nothing was made through the link";

  write_text_file(install_ / "plain", "");
  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "plain/x/file")),
            "VX-DISK-006: \"" + (install_ / "plain").native() +
                "\" is not a folder: Cannot create a file when that file already exists. (0x000000B7)");
}

TEST_F(LinkGuardTest, WritersShareTheCache) {
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      VerifiedFolders& cache = cache_;
      for (int i = 0; i < 20; ++i) {
        const std::filesystem::path target = install_ / ("d" + std::to_string(i % 5)) / "s" / std::to_string(t);
        if (!prepare_parent(platform::local_file_system(), cache, install_, target).ok()) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache_.contains(install_ / ("d" + std::to_string(i)) / "s"));
}

}  // namespace
}  // namespace vx::core::store
