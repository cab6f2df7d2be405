// The content check and the listing cache on a real file system, where links are followed unless refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/store/file_check.h"
#include "core/store/folder_listing.h"
#include "platform/system.h"
#include "testing/manifest_fixture.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

namespace fs = std::filesystem;
using vx::testing::TempDir;
using vx::testing::write_text_file;

// Views the string's characters as bytes without copying, so the span is valid only while text
// lives.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds a Result into one string so that success and failure text are compared with a single
// EXPECT_EQ.
template <class T>
std::string outcome(const format::Result<T>& result) {
  return result.ok() ? "ok" : result.failure().text();
}

// Failure text for a path whose level is a link; that level is the link itself, which need not be
// the last path component.
std::string refused(const fs::path& level) {
  return "VX-FILE-003: \"" + level.native() + "\" is a junction or symbolic link; refusing to follow it.";
}

TEST(FileCheckOnDisk, LinksAreRefusedWhereverTheyStand) {
  TempDir dir;
  const fs::path install = dir / "game";
  const std::string content = "the content of a release file";
  testing::ManifestBuilder builder;
  // One blob holds the whole content, so the file's only extent covers it from offset 0.
  const std::uint32_t blob =
      builder.add_blob(format::blake3(bytes_of(content)), static_cast<std::uint32_t>(content.size()), 10);
  builder.add_file("data/file.txt", content.size(), format::blake3(bytes_of(content)),
                   {{blob, 0, static_cast<std::uint32_t>(content.size())}});
  const format::Manifest manifest = builder.build();
  const format::FileEntry& file = manifest.files[0];

  // The right content exists outside the install folder, reachable only through links.
  write_text_file(dir / "outside/file.txt", content);
  write_text_file(install / "data/file.txt", content);
  fs::create_directories(install / "linked");
  // A file link and a folder link both lead outside the install folder to the right content, so a
  // check that followed either would call the file good.
  fs::create_symlink(dir / "outside/file.txt", install / "linked/file.txt");
  fs::create_directory_symlink(dir / "outside", install / "through");

  VerifiedFolders verified;
  // The checker and the listings below share one VerifiedFolders and the same install root.
  FileChecker checker(platform::local_file_system(), verified, install);
  EXPECT_EQ(outcome(checker.check_file(install / "data/file.txt", file, manifest.blobs)), "ok");
  EXPECT_TRUE(checker.check_file(install / "data/file.txt", file, manifest.blobs).value());
  EXPECT_EQ(outcome(checker.check_file(install / "linked/file.txt", file, manifest.blobs)),
            refused(install / "linked/file.txt"));
  EXPECT_EQ(outcome(checker.check_file(install / "through/file.txt", file, manifest.blobs)),
            refused(install / "through"));
  // A missing file, or a missing folder on its way, is not a failure: the check succeeds with
  // false.
  EXPECT_FALSE(checker.check_file(install / "data/none.txt", file, manifest.blobs).value());
  EXPECT_FALSE(checker.check_file(install / "none/file.txt", file, manifest.blobs).value());

  FolderListings listings(platform::local_file_system(), verified, install);
  // Unlike check_file, a lookup of the link itself returns its entry, marked as a reparse point.
  // Only going down through a linked folder is refused.
  const format::Result<std::optional<DirEntry>> link = listings.lookup(install / "linked/file.txt");
  ASSERT_TRUE(link.ok()) << link.failure().text();
  ASSERT_TRUE(link.value().has_value());
  EXPECT_TRUE(link.value()->is_reparse_point);
  EXPECT_EQ(outcome(listings.lookup(install / "through/file.txt")), refused(install / "through"));
  const format::Result<std::optional<DirEntry>> real = listings.lookup(install / "data/file.txt");
  ASSERT_TRUE(real.ok()) << real.failure().text();
  ASSERT_TRUE(real.value().has_value());
  EXPECT_EQ(real.value()->size, content.size());
  // A file where a folder is expected holds nothing.
  const format::Result<std::optional<DirEntry>> under_file = listings.lookup(install / "data/file.txt/x");
  ASSERT_TRUE(under_file.ok()) << under_file.failure().text();
  EXPECT_FALSE(under_file.value().has_value());
}

}  // namespace
}  // namespace vx::core::store
