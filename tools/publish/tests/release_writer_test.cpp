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
