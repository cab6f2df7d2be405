// publish_release through the file-system seam, on memory and local file systems with failures injected and with
// the game folder changed at chosen points: what a failed publish refuses and what it leaves behind.
#include "tools/publish/release_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "base/error_codes.h"
#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_check.h"

namespace vx::publish {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;
using vx::testing::TempDir;

// One fixed time, used by every publish and by check_release, so that the results never depend on
// the real clock.
constexpr std::int64_t k_now = 1'800'000'000;

// Built from a constant seed, so every call gives the same key and the public key trusted in the
// power-cut test matches the one that signed.
SigningKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return SigningKey::from_seed(seed);
}

// Creates any missing parent folders, then fills the file with letters from 'a' to 'h' drawn from
// a generator seeded with seed, so one seed always gives the same contents.
void write_file(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + rng() % 8);
  std::ofstream(path, std::ios::binary) << bytes;
}

// A single version 1 with compression level 1 and one thread, at k_now; tests that need more
// change the returned options.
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

// Passes every call to an inner file system, first running the hook a test set for that call, so that a test
// changes the game folder at a chosen point of a publish without waiting for anything.
class HookedFileSystem final : public core::store::IFileSystem {
 public:
  using PathHook = std::function<void(const std::filesystem::path&)>;
  using ReadHook = std::function<void(const std::filesystem::path&, std::uint64_t offset)>;

  // Holds only a reference, so the inner file system must outlive this object and every file it
  // opens.
  explicit HookedFileSystem(core::store::IFileSystem& inner) : inner_(inner) {}

  // Each hook is empty by default, and an empty hook is skipped, so an unhooked call behaves
  // exactly like the inner one.
  PathHook before_list;
  PathHook before_open;
  ReadHook before_read;

  core::store::IoResult<std::unique_ptr<core::store::IFile>> open(const std::filesystem::path& path,
                                                                  const core::store::OpenOptions& options) override {
    // The hook runs before the inner open, so a change it makes to the path is what this open
    // finds.
    if (before_open) before_open(path);
    auto opened = inner_.open(path, options);
    // A failed open is returned unchanged; a successful one is wrapped so that reads through it
    // reach before_read.
    if (!opened) return opened;
    return std::unique_ptr<core::store::IFile>(std::make_unique<File>(*this, std::move(opened).value(), path));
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
  core::store::IoResult<void> sync_volume(const std::filesystem::path& path) override {
    return inner_.sync_volume(path);
  }
  core::store::IoResult<std::vector<core::store::DirEntry>> list(const std::filesystem::path& folder) override {
    if (before_list) before_list(folder);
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
  // Forwards every call to the inner file, reporting each read with the path it was opened under
  // to the owner's before_read.
  class File final : public core::store::IFile {
   public:
    File(HookedFileSystem& owner, std::unique_ptr<core::store::IFile> inner, std::filesystem::path path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
    core::store::IoResult<std::uint64_t> size() override { return inner_->size(); }
    core::store::IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      return inner_->write_at(offset, bytes);
    }
    core::store::IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      // The hook runs before the inner read, so bytes changed here are the ones this read returns.
      if (owner_.before_read) owner_.before_read(path_, offset);
      return inner_->read_at(offset, buffer);
    }
    core::store::IoResult<void> set_size(std::uint64_t size) override { return inner_->set_size(size); }
    core::store::IoResult<void> reserve(std::uint64_t size) override { return inner_->reserve(size); }
    core::store::IoResult<void> flush() override { return inner_->flush(); }
    core::store::IoResult<core::store::FileId> file_id() override { return inner_->file_id(); }
    core::store::IoResult<core::store::FileTime> last_write() override { return inner_->last_write(); }
    [[nodiscard]] std::uint32_t alignment() const override { return inner_->alignment(); }

   private:
    HookedFileSystem& owner_;
    std::unique_ptr<core::store::IFile> inner_;
    std::filesystem::path path_;
  };

  core::store::IFileSystem& inner_;
};

// Changes a file of a memory file system through the seam, as another program would.
void overwrite(MemoryFileSystem& memory, const std::filesystem::path& path, std::uint64_t offset,
               std::string_view bytes) {
  // Opening for write and writing at the file's current size grows the file; an ASSERT failing
  // here returns only from this helper.
  core::store::OpenOptions options;
  options.write = true;
  auto file = memory.open(path, options);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->write_at(offset, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
}

// Every failure of the scan ends the publish before the release folder is touched.
TEST(ReleaseWriter, EveryScanFailureEndsThePublishAndLeavesTheReleaseFolderAlone) {
  const SigningKey key = test_key();
  // Rebuilt for every case, so no case sees what an earlier one did; "live.json" stands for a
  // release published earlier that must survive.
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
    // A snapshot of the whole memory tree, compared after the publish to show that nothing was
    // written, renamed or removed.
    const std::vector<std::string> before = memory.tree();
    FaultyFileSystem faulty(memory);
    faulty.fail_path(f.call, f.suffix, core::store::k_error_access_denied);
    const auto published = publish_release(faulty, small_options("/vx/game", "/vx/release"), key, {});
    ASSERT_FALSE(published.ok()) << f.suffix;
    EXPECT_NE(published.failure().text().find(f.message), std::string::npos) << published.failure().text();
    EXPECT_EQ(memory.tree(), before) << f.suffix;
    // The faulty file system also records writes, so an empty record shows the publish wrote
    // nothing, not even temporary files.
    EXPECT_TRUE(faulty.written().empty()) << f.suffix;
  }

  // A folder that is gone, with what it held, by the time it is listed, and a link, which is never followed.
  MemoryFileSystem vanishing;
  make_memory(vanishing);
  HookedFileSystem gone(vanishing);
  // Just before "data/ui" is listed, its file and then the folder itself are removed, so the
  // listing finds the folder gone and the publish must report a change, not a plain listing
  // failure.
  gone.before_list = [&](const std::filesystem::path& folder) {
    if (folder != "/vx/game/data/ui") return;
    ASSERT_TRUE(vanishing.remove_file(folder / "menu.dat").ok());
    ASSERT_TRUE(vanishing.remove_folder(folder).ok());
  };
  auto published = publish_release(gone, small_options("/vx/game", "/vx/release"), key, {});
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.failure().text().find("\"data/ui\" changed while the game folder was scanned."),
            std::string::npos)
      << published.failure().text();

  MemoryFileSystem linked;
  make_memory(linked);
  // A link inside the game folder must end the publish with an error rather than being skipped or
  // followed.
  linked.add_link("/vx/game/data/secrets");
  published = publish_release(linked, small_options("/vx/game", "/vx/release"), key, {});
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.failure().text().find(
                "\"data/secrets\" is not a regular file; links and special files are not published."),
            std::string::npos)
      << published.failure().text();
}

// Between the scan and the read of "bin/game.exe", or while it is read, the file is swapped or changed.
TEST(ReleaseWriter, AGameFileMustStayTheFileTheScanSaw) {
  const SigningKey key = test_key();
  const std::filesystem::path target = "/vx/game/bin/game.exe";
  const std::string original(300'000, 'g');
  using Change = std::function<void(MemoryFileSystem&)>;
  const struct {
    // True applies the change at the first read of the file; false applies it just before the
    // file's second open, the one after the scan.
    bool while_read;  // else between the scan and the read
    Change change;
    std::string message;
  } cases[] = {
      {false,
       [&](MemoryFileSystem& m) {
         ASSERT_TRUE(m.remove_file(target).ok());
         m.add_link(target);
       },
       "Cannot open \"/vx/game/bin/game.exe\""},
      {false,
       [&](MemoryFileSystem& m) {
         // Same size and the same last-write time as the file the scan saw, so only the file's
         // identity shows that it was replaced.
         const core::store::FileTime seen = m.stat(target).value().last_write;
         ASSERT_TRUE(m.remove_file(target).ok());
         m.add_file(target, std::string(original.size(), 's'));
         m.set_last_write(target, seen);
       },
       "\"bin/game.exe\" was replaced after the game folder was scanned."},
      {false, [&](MemoryFileSystem& m) { overwrite(m, target, 10, "changed"); },
       "\"bin/game.exe\" changed after the game folder was scanned."},
      {false, [&](MemoryFileSystem& m) { overwrite(m, target, original.size(), "grown"); },
       "\"bin/game.exe\" changed after the game folder was scanned."},
      {true, [&](MemoryFileSystem& m) { overwrite(m, target, original.size(), "grown"); },
       "\"bin/game.exe\" changed while it was published."},
      {true, [&](MemoryFileSystem& m) { overwrite(m, target, original.size() - 1, "x"); },
       "\"bin/game.exe\" changed while it was published."},
      {true,
       [&](MemoryFileSystem& m) {
         // Truncates the file to 10 bytes while it is being read.
         core::store::OpenOptions options;
         options.write = true;
         ASSERT_TRUE(m.open(target, options).value()->set_size(10).ok());
       },
       "\"bin/game.exe\" changed while it was published."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    MemoryFileSystem memory;
    memory.add_file(target, original);
    memory.add_file("/vx/game/data/menu.dat", "menu");
    HookedFileSystem hooked(memory);
    int opens = 0;
    bool changed = false;
    // Opens of the target are counted in every case, but only the second one triggers the change,
    // and only when the change is not meant for a read; the path check comes first, so other files
    // do not count.
    hooked.before_open = [&](const std::filesystem::path& path) {
      if (path == target && ++opens == 2 && !cases[i].while_read) {
        cases[i].change(memory);
        changed = true;
      }
    };
    // changed limits the change to the first read of the target; later reads see the changed file.
    hooked.before_read = [&](const std::filesystem::path& path, std::uint64_t) {
      if (path == target && cases[i].while_read && !changed) {
        cases[i].change(memory);
        changed = true;
      }
    };
    const auto published = publish_release(hooked, small_options("/vx/game", "/vx/release"), key, {});
    // Shows that the hook fired, so the failure comes from the change and not from something else.
    EXPECT_TRUE(changed) << i;
    ASSERT_FALSE(published.ok()) << i;
    EXPECT_NE(published.failure().text().find(cases[i].message), std::string::npos)
        << i << ": " << published.failure().text();
    // The release folder was never there and must not be made by a publish that fails.
    EXPECT_FALSE(memory.exists("/vx/release")) << i;
  }
}

// The swap that matters most, on the local file system: the game file becomes a link to the signing key.
TEST(ReleaseWriter, AGameFileSwappedForALinkToTheKeyIsNeverRead) {
  const TempDir work;
  write_file(work / "game/bin/game.exe", 3000, 1);
  write_file(work / "game/data/menu.dat", 100, 2);
  // The key file lies outside the game folder, so reading it through the swapped link would put
  // its bytes into a release.
  write_file(work / "secret.key", 3000, 3);
  HookedFileSystem hooked(platform::local_file_system());
  int opens = 0;
  hooked.before_open = [&](const std::filesystem::path& path) {
    // Only the second open of "game.exe" swaps it for a link to the key; every other open passes
    // through untouched.
    if (path.filename() != "game.exe" || ++opens != 2) return;
    std::filesystem::remove(path);
    std::filesystem::create_symlink(work / "secret.key", path);
  };
  const auto published = publish_release(hooked, small_options(work / "game", work / "release"), test_key(), {});
  // Exactly two opens show that nothing opened the file again after the refused one.
  EXPECT_EQ(opens, 2);
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.failure().text().find("Cannot open \"" + (work / "game/bin/game.exe").string() + "\""),
            std::string::npos)
      << published.failure().text();
  EXPECT_FALSE(std::filesystem::exists(work / "release"));
}

// Each byte is a value from 0 to 15 from a seeded generator, so both versions get identical
// "game.exe" and "a.ogg" contents from the same seed.
std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() % 16);
  return bytes;
}

// Version 1 of a game in "/vx/game1", and version 2 in "/vx/game2": one file changed, one added, one gone, and
// the version file.
void add_two_versions(MemoryFileSystem& memory) {
  // Both versions share "game.exe" and "a.ogg" byte for byte; "menu.dat" and "version.txt" differ
  // by the version text.
  for (const std::string version : {"1", "2"}) {
    const std::filesystem::path game = "/vx/game" + version;
    memory.add_file(game / "bin/game.exe", seeded_bytes(3000, 1));
    memory.add_file(game / "data/ui/menu.dat", "menu " + version);
    memory.add_file(game / "rez/sounds/a.ogg", seeded_bytes(300'000, 2));
    memory.add_file(game / "version.txt", version);
  }
  memory.add_file("/vx/game1/data/old.dat", "only in version 1");
  memory.add_file("/vx/game2/data/new.dat", "only in version 2");
}

// The version picks the game folder, so 2 publishes "/vx/game2" as version 2 into the same
// "/vx/release".
PublishOptions version_options(std::uint32_t version) {
  PublishOptions options = small_options("/vx/game" + std::to_string(version), "/vx/release");
  options.version = version;
  options.version_files = {"version.txt"};
  options.chunker = ChunkerParams{65'536, 131'072, 524'288};  // small read buffers keep the many publishes quick
  return options;
}

// A power cut at any call of a publish leaves a release root that verifies, and a pointer that is the old one
// byte for byte or a whole new one, never one that names a missing or damaged object. Publishing again completes.
TEST(ReleaseWriter, APowerCutAtEveryCallLeavesAReleaseThatVerifies) {
  const SigningKey key = test_key();
  // Trusts the test key's public key under ID 1, the key every publish here signs with.
  const std::array<format::TrustedKey, 1> trusted = {format::TrustedKey{1, key.public_key()}};
  const auto check = [&](MemoryFileSystem& memory) {
    return check_release(memory, "/vx/release", "live", trusted, k_now);
  };
  std::size_t cuts = 0;
  // Each round starts afresh, publishes version 1 without faults, then cuts the power at call k of
  // the version 2 publish; once k passes the last call, the power is never cut, the publish
  // completes and the loop ends.
  for (std::size_t k = 1;; ++k) {
    MemoryFileSystem memory;
    add_two_versions(memory);
    ASSERT_TRUE(publish_release(memory, version_options(1), key, {}).ok());
    const std::optional<std::string> old_pointer = memory.file_text("/vx/release/ch/live.json");

    FaultyFileSystem faulty(memory);
    faulty.cut_power_at(k);
    const auto published = publish_release(faulty, version_options(2), key, {});
    // A publish that finished before call k must be a complete version 2 with its five files:
    // "game.exe", "menu.dat", "a.ogg", "version.txt" and "new.dat".
    if (!faulty.power_is_cut()) {
      ASSERT_TRUE(published.ok()) << published.failure().text();
      const auto release = check(memory);
      ASSERT_TRUE(release.ok()) << release.failure().text();
      EXPECT_TRUE(release->valid());
      EXPECT_EQ(release->version, 2U);
      EXPECT_EQ(release->files, 5U);
      break;
    }
    ++cuts;
    // Power comes back before the check, so the check reads the file system as the cut left it.
    faulty.restore_power();
    EXPECT_FALSE(published.ok()) << "cut at call " << k;

    const auto after_cut = check(memory);
    ASSERT_TRUE(after_cut.ok()) << "cut at call " << k << ": " << after_cut.failure().text();
    EXPECT_TRUE(after_cut->valid()) << "cut at call " << k << ": " << after_cut->problems.front();
    // Either the pointer was never replaced and must equal the saved text exactly, or it was
    // replaced whole and names version 2 at sequence 2.
    if (after_cut->version == 1) {
      EXPECT_EQ(memory.file_text("/vx/release/ch/live.json"), old_pointer) << "cut at call " << k;
    } else {
      EXPECT_EQ(after_cut->version, 2U) << "cut at call " << k;
      EXPECT_EQ(after_cut->seq, 2U) << "cut at call " << k;
    }

    // Publishing again, without faults, must finish over whatever the cut left behind.
    const auto again = publish_release(memory, version_options(2), key, {});
    ASSERT_TRUE(again.ok()) << "cut at call " << k << ": " << again.failure().text();
    const auto republished = check(memory);
    ASSERT_TRUE(republished.ok()) << "cut at call " << k << ": " << republished.failure().text();
    EXPECT_TRUE(republished->valid()) << "cut at call " << k;
    EXPECT_EQ(republished->version, 2U) << "cut at call " << k;
    EXPECT_EQ(republished->files, 5U) << "cut at call " << k;
  }
  // More than 20 cuts show that the cut points covered the publish well beyond its first few
  // calls.
  EXPECT_GT(cuts, 20U) << "the cuts went through every step of the publish";
}

TEST(ReleaseWriter, AFailedPublishRemovesTheReleaseFolderItMade) {
  const TempDir work;
  write_file(work / "game/bin/game.exe", 3000, 1);
  write_file(work / "game/rez/a.pak", 300'000, 2);
  const SigningKey key = test_key();
  // Each case fails one step of a publish into "new/deeper/release", none of whose folders exist
  // beforehand, so the publish must create all of them.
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
    const auto published = publish_release(faulty, small_options(work / "game", work / "new/deeper/release"), key, {});
    EXPECT_FALSE(published.ok()) << c.what;
    // A failure at any step must remove every folder the publish created, up to and including
    // "new".
    EXPECT_FALSE(std::filesystem::exists(work / "new")) << c.what;
    // The folders went through the file-system seam, not some other path.
    EXPECT_FALSE(faulty.paths(FsCall::remove_folder).empty()) << c.what;
  }

  // A release folder that was there before keeps what it held; the new blobs it received are harmless.
  ASSERT_TRUE(publish_release(platform::local_file_system(), small_options(work / "game", work / "release"), key, {}));
  FaultyFileSystem faulty(platform::local_file_system());
  faulty.fail_path(FsCall::rename, "/ch/live.json", core::store::k_error_access_denied);
  PublishOptions second = small_options(work / "game", work / "release");
  second.version = 2;
  // Only the rename that would put the new pointer in place fails, after the version 2 blobs were
  // written.
  EXPECT_FALSE(publish_release(faulty, second, key, {}).ok());
  // The pointer and the lock from the first publish stay where they were.
  EXPECT_TRUE(std::filesystem::exists(work / "release/ch/live.json"));
  EXPECT_TRUE(std::filesystem::exists(work / "release/.publish.lock"));
  // No folder is removed, because the release folder existed before this publish began.
  EXPECT_TRUE(faulty.paths(FsCall::remove_folder).empty());
}

}  // namespace
}  // namespace vx::publish
