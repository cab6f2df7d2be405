// publish_release through the file-system seam: what a failed publish leaves behind, on the local file system
// with failures injected.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <random>

#include "base/error_codes.h"
#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_writer.h"

namespace vx::publish {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;
using vx::testing::TempDir;

constexpr std::int64_t k_now = 1'800'000'000;

SigningKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return SigningKey::from_seed(seed);
}

void write_file(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + rng() % 8);
  std::ofstream(path, std::ios::binary) << bytes;
}

PublishOptions small_options(const std::filesystem::path& game, const std::filesystem::path& release) {
  PublishOptions options;
  options.game_dir = game;
  options.release_dir = release;
  options.version = 1;
  options.compression_level = 1;
  options.threads = 1;
  options.now_unix_s = k_now;
  return options;
}

// A memory file system whose one folder, with what it holds, disappears just before it is listed.
class VanishingFolder final : public core::store::IFileSystem {
 public:
  VanishingFolder(MemoryFileSystem& inner, std::filesystem::path folder) : inner_(inner), folder_(std::move(folder)) {}

  core::store::IoResult<std::unique_ptr<core::store::IFile>> open(const std::filesystem::path& path,
                                                                  const core::store::OpenOptions& options) override {
    return inner_.open(path, options);
  }
  core::store::IoResult<core::store::FileInfo> stat(const std::filesystem::path& path) override {
    return inner_.stat(path);
  }
  core::store::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                     core::store::Replace replace, core::store::WriteThrough through) override {
    return inner_.rename(from, to, replace, through);
  }
  core::store::IoResult<void> remove_file(const std::filesystem::path& path) override {
    return inner_.remove_file(path);
  }
  core::store::IoResult<void> create_folder(const std::filesystem::path& path) override {
    return inner_.create_folder(path);
  }
  core::store::IoResult<void> remove_folder(const std::filesystem::path& path) override {
    return inner_.remove_folder(path);
  }
  core::store::IoResult<std::vector<core::store::DirEntry>> list(const std::filesystem::path& folder) override {
    if (folder == folder_) {
      const auto entries = inner_.list(folder);
      for (const core::store::DirEntry& entry : entries.value()) (void)inner_.remove_file(folder / entry.name);
      (void)inner_.remove_folder(folder);
    }
    return inner_.list(folder);
  }
  core::store::IoResult<core::store::FileId> file_id(const std::filesystem::path& path) override {
    return inner_.file_id(path);
  }
  core::store::IoResult<std::unique_ptr<core::store::IAppendFile>> open_append(
      const std::filesystem::path& path) override {
    return inner_.open_append(path);
  }

 private:
  MemoryFileSystem& inner_;
  std::filesystem::path folder_;
};

// Every failure of the scan ends the publish before the release folder is touched.
TEST(ReleaseWriter, EveryScanFailureEndsThePublishAndLeavesTheReleaseFolderAlone) {
  const SigningKey key = test_key();
  const auto make_memory = [](MemoryFileSystem& memory) {
    memory.add_file("/vx/game/bin/game.exe", std::string(3000, 'g'));
    memory.add_file("/vx/game/data/ui/menu.dat", "menu");
    memory.add_file("/vx/game/rez/sounds/a.ogg", std::string(70'000, 's'));
    memory.add_file("/vx/release/ch/live.json", "published before");
  };
  const struct {
    FsCall call;
    const char* suffix;
    std::string message;
  } failures[] = {
      {FsCall::list, "/vx/game", "Cannot list the folder \"/vx/game\""},
      {FsCall::list, "/data/ui", "Cannot list the folder \"/vx/game/data/ui\""},
      {FsCall::stat, "/vx/game", "Cannot read the attributes of \"/vx/game\""},
      {FsCall::open, "/menu.dat", "Cannot open \"/vx/game/data/ui/menu.dat\""},
      {FsCall::file_file_id, "/menu.dat", "Cannot read the file ID of \"/vx/game/data/ui/menu.dat\""},
  };
  for (const auto& f : failures) {
    MemoryFileSystem memory;
    make_memory(memory);
    const std::vector<std::string> before = memory.tree();
    FaultyFileSystem faulty(memory);
    faulty.fail_path(f.call, f.suffix, core::store::k_error_access_denied);
    const auto published = publish_release(faulty, small_options("/vx/game", "/vx/release"), key, {});
    ASSERT_FALSE(published.ok()) << f.suffix;
    EXPECT_NE(published.failure().text().find(f.message), std::string::npos) << published.failure().text();
    EXPECT_EQ(memory.tree(), before) << f.suffix;
    EXPECT_TRUE(faulty.written().empty()) << f.suffix;
  }

  // A folder that is gone by the time it is listed, and a link, which is never followed.
  MemoryFileSystem vanishing;
  make_memory(vanishing);
  VanishingFolder gone(vanishing, "/vx/game/data/ui");
  auto published = publish_release(gone, small_options("/vx/game", "/vx/release"), key, {});
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.failure().text().find("\"data/ui\" changed while the game folder was scanned."),
            std::string::npos)
      << published.failure().text();

  MemoryFileSystem linked;
  make_memory(linked);
  linked.add_link("/vx/game/data/secrets");
  published = publish_release(linked, small_options("/vx/game", "/vx/release"), key, {});
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.failure().text().find(
                "\"data/secrets\" is not a regular file; links and special files are not published."),
            std::string::npos)
      << published.failure().text();
}

TEST(ReleaseWriter, AFailedPublishRemovesTheReleaseFolderItMade) {
  const TempDir work;
  write_file(work / "game/bin/game.exe", 3000, 1);
  write_file(work / "game/rez/a.pak", 300'000, 2);
  const SigningKey key = test_key();
  const struct {
    FsCall call;
    const char* suffix;
    const char* what;
  } cases[] = {
      {FsCall::create_folder, "/deeper", "a parent of the release folder"},
      {FsCall::open, ".publish.lock", "the lock"},
      {FsCall::file_write, ".bin.tmp", "a blob"},
      {FsCall::open, ".json.zst.tmp", "the manifest"},
      {FsCall::rename, "/ch/live.json", "the pointer"},
  };
  for (const auto& c : cases) {
    FaultyFileSystem faulty(platform::local_file_system());
    faulty.fail_path(c.call, c.suffix, core::store::k_error_access_denied);
    const auto published =
        publish_release(faulty, small_options(work / "game", work / "new/deeper/release"), key, {});
    EXPECT_FALSE(published.ok()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(work / "new")) << c.what;
    EXPECT_FALSE(faulty.paths(FsCall::remove_folder).empty()) << c.what;
  }

  // A release folder that was there before keeps what it held; the new blobs it received are harmless.
  ASSERT_TRUE(publish_release(platform::local_file_system(), small_options(work / "game", work / "release"), key, {}));
  FaultyFileSystem faulty(platform::local_file_system());
  faulty.fail_path(FsCall::rename, "/ch/live.json", core::store::k_error_access_denied);
  PublishOptions second = small_options(work / "game", work / "release");
  second.version = 2;
  EXPECT_FALSE(publish_release(faulty, second, key, {}).ok());
  EXPECT_TRUE(std::filesystem::exists(work / "release/ch/live.json"));
  EXPECT_TRUE(std::filesystem::exists(work / "release/.publish.lock"));
  EXPECT_TRUE(faulty.paths(FsCall::remove_folder).empty());
}

}  // namespace
}  // namespace vx::publish
