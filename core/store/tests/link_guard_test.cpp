#include "core/store/link_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::TempDir;
using vx::testing::write_text_file;

// The real file system, counting the attribute queries and able to fail them.
class CountingFileSystem final : public IFileSystem {
 public:
  IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& p, const OpenOptions& o) override {
    return inner_.open(p, o);
  }
  IoResult<FileInfo> stat(const std::filesystem::path& p) override {
    stats.push_back(p.native());
    if (fail_stat_code != 0) return IoError{fail_stat_code, io_message(IoOperation::stat, p)};
    return inner_.stat(p);
  }
  IoResult<void> rename(const std::filesystem::path& f, const std::filesystem::path& t, bool r, bool w) override {
    return inner_.rename(f, t, r, w);
  }
  IoResult<void> remove_file(const std::filesystem::path& p) override { return inner_.remove_file(p); }
  IoResult<void> create_folder(const std::filesystem::path& p) override {
    created.push_back(p.native());
    return inner_.create_folder(p);
  }
  IoResult<void> remove_folder(const std::filesystem::path& p) override { return inner_.remove_folder(p); }
  IoResult<std::vector<DirEntry>> list(const std::filesystem::path& p) override { return inner_.list(p); }
  IoResult<FileId> file_id(const std::filesystem::path& p) override { return inner_.file_id(p); }

  std::vector<std::string> stats;
  std::vector<std::string> created;
  std::uint32_t fail_stat_code = 0;

 private:
  IFileSystem& inner_ = local_file_system();
};

std::string outcome(const format::Result<void>& result) { return result.ok() ? "ok" : result.failure().text(); }

class LinkGuardTest : public ::testing::Test {
 protected:
  LinkGuardTest() : install_(dir_ / "vx") { std::filesystem::create_directory(install_); }

  std::string refused(const std::filesystem::path& link) {
    return "VX-FILE-003: \"" + link.native() + "\" is a junction or symbolic link; refusing to follow it.";
  }

  TempDir dir_;
  std::filesystem::path install_;
  CountingFileSystem fs_;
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
  EXPECT_EQ(fs_.stats, (std::vector<std::string>{(install_ / "a").native(), (install_ / "a/b").native(),
                                                 (install_ / "a/b/f1").native()}));
  fs_.stats.clear();
  ASSERT_TRUE(check_no_links(fs_, cache_, install_, install_ / "a/b/f2").ok());
  EXPECT_EQ(fs_.stats, std::vector<std::string>{(install_ / "a/b/f2").native()}) << "only the target";

  // A target that was verified as a folder is still queried when it is the target.
  fs_.stats.clear();
  ASSERT_TRUE(check_no_links(fs_, cache_, install_, install_ / "a/b").ok());
  EXPECT_EQ(fs_.stats, std::vector<std::string>{(install_ / "a/b").native()});
}

TEST_F(LinkGuardTest, StatFailureIsConverted) {
  fs_.fail_stat_code = 5;
  EXPECT_EQ(outcome(check_no_links(fs_, cache_, install_, install_ / "a")),
            "VX-FILE-003: Cannot read the attributes of \"" + (install_ / "a").native() +
                "\": Access is denied. (0x00000005)");
}

TEST_F(LinkGuardTest, PrepareParentCreatesRealFolders) {
  ASSERT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "a/b/c/file.pak")), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(install_ / "a/b/c"));
  EXPECT_EQ(fs_.created, (std::vector<std::string>{(install_ / "a").native(), (install_ / "a/b").native(),
                                                   (install_ / "a/b/c").native()}));
  EXPECT_TRUE(cache_.contains(install_ / "a"));
  EXPECT_TRUE(cache_.contains(install_ / "a/b/c"));

  fs_.stats.clear();
  fs_.created.clear();
  ASSERT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "a/b/c/other.pak")), "ok");
  EXPECT_EQ(fs_.stats, std::vector<std::string>{(install_ / "a/b/c/other.pak").native()});
  EXPECT_TRUE(fs_.created.empty()) << "a verified parent needs nothing";

  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "top.pak")), "ok") << "parent is the root";
  EXPECT_TRUE(fs_.created.empty());
}

TEST_F(LinkGuardTest, PrepareParentRefusesLinksAndFilesOnTheWay) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", install_ / "data");
  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "data/x/file")), refused(install_ / "data"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere")) << "nothing was made through the link";

  write_text_file(install_ / "plain", "");
  EXPECT_EQ(outcome(prepare_parent(fs_, cache_, install_, install_ / "plain/x/file")),
            "VX-DISK-006: \"" + (install_ / "plain").native() + "\" is not a folder: Windows error. (0x000000B7)");
}

TEST_F(LinkGuardTest, WritersShareTheCache) {
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      VerifiedFolders& cache = cache_;
      for (int i = 0; i < 20; ++i) {
        const std::filesystem::path target = install_ / ("d" + std::to_string(i % 5)) / "s" / std::to_string(t);
        if (!prepare_parent(local_file_system(), cache, install_, target).ok()) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache_.contains(install_ / ("d" + std::to_string(i)) / "s"));
}

}  // namespace
}  // namespace vx::core::store
