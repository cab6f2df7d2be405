/*
 * Tests run VerifyPass over files written to a temporary install folder and compare its per-task
 * results, counters and messages with what the manifest predicts. small_release builds a manifest
 * by hand with whole-blob extents and one slice of a blob, while many_files builds larger sets cut
 * into 4096-byte blobs. FaultyFileSystem makes opens and reads fail on chosen paths.
 * ReadHookFileSystem runs a callback before each read so a stop can arrive in the middle of a
 * file. Each pass is started and then waited on with a timeout before its results are read;
 * verify_readers is tested on its own.
 */
#include "core/session/verify_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "testing/manifest_fixture.h"
#include "testing/memory_file_system.h"
#include "testing/release_fixture.h"
#include "testing/temp_dir.h"

namespace vx::core::session {
namespace {

using store::FileId;
using store::FileInfo;
using store::FileTime;
using store::IFile;
using store::IFileSystem;
using store::IoResult;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::ManifestBuilder;
using vx::testing::ReleaseFile;
using vx::testing::seeded_bytes;

// Timeout in ms for each wait; every wait is asserted to return true.
constexpr std::int64_t k_wait_ms = 120000;
constexpr VerifyOutcome k_good = VerifyOutcome::good;
constexpr VerifyOutcome k_damaged = VerifyOutcome::damaged;

// Views the string's bytes without copying; the view is valid only while the string lives
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Works on its own copy and XORs one byte with a non-zero mask, so the result differs from the
// input at exactly that position; at must be below the size.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

// Linear search by path. An unknown path records a test failure and returns 0, so the test goes on
// with file 0.
std::uint32_t index_of(const format::Manifest& manifest, std::string_view path) {
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (manifest.files[i].path == path) return static_cast<std::uint32_t>(i);
  }
  ADD_FAILURE() << "no file " << path;
  return 0;
}

// Two release files with real keys and hashes:
//   "five.pak": 4000 bytes, five extents that are whole blobs of 1000, 700, 1200, 300 and 800 bytes;
//   "slice.txt": 500 bytes, one extent: bytes 100..600 of a 2000-byte blob.
struct SmallRelease {
  // Exact contents of each file, for writing good or altered copies.
  std::string five;
  std::string slice;
  format::Manifest manifest;
};

SmallRelease small_release() {
  SmallRelease release;
  ManifestBuilder builder;
  std::vector<format::Extent> extents;
  std::uint32_t seed = 1;
  for (const std::uint32_t size : {1000U, 700U, 1200U, 300U, 800U}) {
    const std::string blob = seeded_bytes(size, seed++);
    // Each extent covers a whole blob: offset 0 and the blob's full size.
    extents.push_back({builder.add_blob(format::blake3(bytes_of(blob)), size, size), 0, size});
    release.five += blob;
  }
  builder.add_file("five.pak", release.five.size(), format::blake3(bytes_of(release.five)), extents);
  const std::string slice_blob = seeded_bytes(2000, seed++);
  release.slice = slice_blob.substr(100, 500);
  const std::uint32_t blob = builder.add_blob(format::blake3(bytes_of(slice_blob)), 2000, 2000);
  // One extent: the blob, offset 100, length 500.
  builder.add_file("slice.txt", 500, format::blake3(bytes_of(release.slice)), {{blob, 100, 500}});
  release.manifest = builder.build();
  return release;
}

// `count` files "f/<i>.bin" of different sizes (1 byte to about 20 KB), cut into whole blobs of 4096 bytes.
vx::testing::Release many_files(std::size_t count) {
  // Sizes are 1 + (i × 7919) mod 20000: 1 byte for i = 0, 7920 for i = 1 and 15,839 for i = 2.
  // Seeds start at 100.
  std::vector<ReleaseFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(
        {"f/" + std::to_string(i) + ".bin", seeded_bytes(1 + (i * 7919) % 20000, static_cast<std::uint32_t>(100 + i))});
  }
  return vx::testing::make_release(files, 4096);
}

// Passes everything to an inner file system and calls `on_read` before every read of an open file.
class ReadHookFileSystem final : public IFileSystem {
 public:
  using Hook = std::function<void(const std::filesystem::path&)>;
  // Keeps only a reference, so the inner file system must outlive this wrapper.
  explicit ReadHookFileSystem(IFileSystem& inner) : inner_(inner) {}
  // Also changes the hook for files already open, since each File refers to this member.
  void on_read(Hook hook) { hook_ = std::move(hook); }

  IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& path, const store::OpenOptions& options) override {
    IoResult<std::unique_ptr<IFile>> opened = inner_.open(path, options);
    if (!opened.ok()) return opened;
    return std::unique_ptr<IFile>(std::make_unique<File>(std::move(opened).value(), path, hook_));
  }
  IoResult<FileInfo> stat(const std::filesystem::path& path) override { return inner_.stat(path); }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, store::Replace replace,
                        store::WriteThrough write_through) override {
    return inner_.rename(from, to, replace, write_through);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override { return inner_.remove_file(path); }
  IoResult<void> create_folder(const std::filesystem::path& path) override { return inner_.create_folder(path); }
  IoResult<void> remove_folder(const std::filesystem::path& path) override { return inner_.remove_folder(path); }
  IoResult<std::vector<store::DirEntry>> list(const std::filesystem::path& folder) override {
    return inner_.list(folder);
  }
  IoResult<FileId> file_id(const std::filesystem::path& path) override { return inner_.file_id(path); }
  IoResult<void> sync_volume(const std::filesystem::path& path) override { return inner_.sync_volume(path); }
  IoResult<std::unique_ptr<store::IAppendFile>> open_append(const std::filesystem::path& path) override {
    return inner_.open_append(path);
  }

 private:
  class File final : public IFile {
   public:
    File(std::unique_ptr<IFile> inner, std::filesystem::path path, const Hook& hook)
        : inner_(std::move(inner)), path_(std::move(path)), hook_(hook) {}
    IoResult<std::uint64_t> size() override { return inner_->size(); }
    IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      return inner_->write_at(offset, bytes);
    }
    IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      // The hook runs before the inner read, so anything it does, such as requesting a stop, is in
      // place before the read returns.
      if (hook_) hook_(path_);
      return inner_->read_at(offset, buffer);
    }
    IoResult<void> set_size(std::uint64_t size) override { return inner_->set_size(size); }
    IoResult<void> reserve(std::uint64_t size) override { return inner_->reserve(size); }
    IoResult<void> flush() override { return inner_->flush(); }
    IoResult<FileId> file_id() override { return inner_->file_id(); }
    IoResult<FileTime> last_write() override { return inner_->last_write(); }
    [[nodiscard]] std::uint32_t alignment() const override { return inner_->alignment(); }

   private:
    std::unique_ptr<IFile> inner_;
    std::filesystem::path path_;
    // A reference to the owning file system's hook, not a copy, so files must not outlive that
    // file system.
    const Hook& hook_;
  };

  IFileSystem& inner_;
  Hook hook_;
};

class VerifyPassTest : public ::testing::Test {
 protected:
  // Writes content under the temporary install folder and returns the full path.
  std::filesystem::path put(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir_ / name;
    vx::testing::write_text_file(path, content);
    return path;
  }

  // Writes every file of `release` below the install folder and returns one task per file, in release order.
  std::vector<VerifyTask> put_all(const vx::testing::Release& release) {
    std::vector<VerifyTask> tasks;
    for (const auto& [path, content] : release.contents) {
      // Each task pairs the file's manifest index with its path on disk.
      tasks.push_back({index_of(release.manifest, path), put(path, content)});
    }
    return tasks;
  }

  // Sums manifest sizes, not sizes on disk; this is what total_bytes is compared with.
  static std::uint64_t sizes(const format::Manifest& manifest, const std::vector<VerifyTask>& tasks) {
    std::uint64_t total = 0;
    for (const VerifyTask& task : tasks) total += manifest.files[task.file].size;
    return total;
  }

  vx::testing::TempDir dir_;
  IFileSystem& local_ = platform::local_file_system();
  // Shared by every pass within one test.
  store::VerifiedFolders verified_;
};

// One row per task: how its file is created, which manifest file it is checked against, and the
// result expected, with good_prefix the leading bytes reported good.
struct FileCase {
  const char* comment;
  const char* name;  // below the install folder
  bool slice;        // checked against "slice.txt" instead of "five.pak"
  std::function<std::optional<std::string>(const SmallRelease&)> content;  // nothing: no file (or the link)
  VerifyOutcome outcome;
  std::uint64_t good_prefix;
  std::string (*message)(const std::filesystem::path&);  // null: no message
};

// There are thirteen tasks, 11 against five.pak and 2 against slice.txt. A damaged byte keeps the
// whole-blob extents before it. Byte 2300 lies in the third blob (1700 to 2900), so 1000 + 700 =
// 1700 is kept; byte 3999 lies in the last blob, keeping 3200. A wrong size keeps nothing, and so
// does damage in an extent that is only part of a blob.
TEST_F(VerifyPassTest, TellsEachFileGoodOrDamagedWithItsGoodPrefix) {
  using R = const SmallRelease&;
  const SmallRelease release = small_release();
  const FileCase cases[] = {
      {"exact content", "a/exact.pak", false, [](R r) { return r.five; }, k_good, 4000, nullptr},
      {"missing file: no message", "a/missing.pak", false, [](R) { return std::nullopt; }, k_damaged, 0, nullptr},
      {"missing folder: no message", "b/missing.pak", false, [](R) { return std::nullopt; }, k_damaged, 0, nullptr},
      {"one byte long", "a/long.pak", false, [](R r) { return r.five + "x"; }, k_damaged, 0, nullptr},
      {"one byte short", "a/short.pak", false, [](R r) { return r.five.substr(1); }, k_damaged, 0, nullptr},
      {"first of five extents damaged", "a/first.pak", false, [](R r) { return flipped(r.five, 0); }, k_damaged, 0,
       nullptr},
      {"third of five extents damaged: the first two are kept", "a/third.pak", false,
       [](R r) { return flipped(r.five, 1000 + 700 + 600); }, k_damaged, 1700, nullptr},
      {"the very last byte damaged", "a/last.pak", false, [](R r) { return flipped(r.five, 3999); }, k_damaged, 3200,
       nullptr},
      {"a slice of a blob, exact: the whole-file hash decides", "a/slice.txt", true, [](R r) { return r.slice; },
       k_good, 500, nullptr},
      {"a slice of a blob, damaged: no prefix", "a/slice-bad.txt", true, [](R r) { return flipped(r.slice, 499); },
       k_damaged, 0, nullptr},
      {"the open fails", "a/open-fails.pak", false, [](R r) { return r.five; }, k_damaged, 0,
       [](const std::filesystem::path& p) { return to_failure(io_error(5, store::IoOperation::open, p)).text(); }},
      {"a read fails", "a/read-fails.pak", false, [](R r) { return r.five; }, k_damaged, 0,
       [](const std::filesystem::path& p) { return to_failure(io_error(23, store::IoOperation::read, p)).text(); }},
      {"a link in place of the file", "a/link.pak", false, [](R) { return std::nullopt; }, k_damaged, 0,
       [](const std::filesystem::path& p) {
         return "VX-FILE-003: \"" + p.string() + "\" is a junction or symbolic link; refusing to follow it.";
       }},
  };
  std::vector<VerifyTask> tasks;
  std::vector<VerifyResult> expected;
  for (const FileCase& c : cases) {
    const std::filesystem::path path = dir_ / c.name;
    // A case without content writes no file, leaving the path missing or free for the symlink
    // below.
    if (const std::optional<std::string> content = c.content(release)) put(c.name, *content);
    tasks.push_back({index_of(release.manifest, c.slice ? "slice.txt" : "five.pak"), path});
    // The expected message is built from the path, since the failure texts contain it.
    expected.push_back({c.outcome, c.good_prefix, c.message != nullptr ? c.message(path) : std::string()});
  }
  // The link points at a good file, so its damaged result comes from refusing the link, not from
  // content.
  std::filesystem::create_symlink(dir_ / "a/exact.pak", dir_ / "a/link.pak");

  FaultyFileSystem faulty(local_);
  // Codes 5 and 23 match the ones the expected messages are built with.
  faulty.fail_path(FsCall::open, "a/open-fails.pak", 5);
  faulty.fail_path(FsCall::file_read, "a/read-fails.pak", 23);
  // The same expectations must hold for one or three readers and for both buffer settings.
  for (const std::uint32_t readers : {1U, 3U}) {
    for (const std::size_t buffer : {std::size_t{0}, std::size_t{97}}) {
      SCOPED_TRACE("readers " + std::to_string(readers) + ", buffer " + std::to_string(buffer));
      VerifyPass pass(faulty, verified_, dir_.path(), release.manifest, tasks, readers, buffer);
      pass.start();
      ASSERT_TRUE(pass.wait(k_wait_ms));
      EXPECT_EQ(pass.reader_threads(), readers);
      ASSERT_EQ(pass.results().size(), tasks.size());
      for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(pass.results()[i], expected[i]) << cases[i].comment;
      EXPECT_EQ(pass.tasks_done(), tasks.size());
      // 11 × 4000 + 2 × 500 = 45,000: manifest sizes, counted for missing and failing files too.
      EXPECT_EQ(pass.total_bytes(), 11 * 4000U + 2 * 500U);
      EXPECT_EQ(pass.bytes_processed(), pass.total_bytes()) << "every outcome counts the file's size";
    }
  }
}

TEST_F(VerifyPassTest, SeveralReadersGiveTheResultsOfOne) {
  const vx::testing::Release release = many_files(60);
  std::vector<VerifyTask> tasks = put_all(release);
  // Every fifth file missing, one in five damaged halfway, one in five a byte too long, the rest exact.
  std::vector<VerifyResult> expected;
  // Expected results follow the index mod 5; each file on disk is altered to match before any pass
  // runs.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string content = vx::testing::read_text_file(tasks[i].path);
    const std::uint64_t size = content.size();
    switch (i % 5) {
      case 0:
        std::filesystem::remove(tasks[i].path);
        expected.push_back({k_damaged, 0, {}});
        break;
      case 1: {
        const std::size_t at = content.size() / 2;
        put(release.manifest.files[tasks[i].file].path, flipped(content, at));
        // Whole blobs of 4096 bytes: the blobs before the damaged one are kept, unless the file has only one.
        expected.push_back({k_damaged, size > 4096 ? at / 4096 * 4096 : 0, {}});
        break;
      }
      case 2:
        put(release.manifest.files[tasks[i].file].path, content + "x");
        expected.push_back({k_damaged, 0, {}});
        break;
      default:
        expected.push_back({k_good, size, {}});
    }
  }
  // Requires more than three damaged expectations with a kept prefix.
  ASSERT_GT(std::count_if(expected.begin(), expected.end(),
                          [](const VerifyResult& r) { return r.outcome == k_damaged && r.good_prefix > 0; }),
            3);

  // One reader gives the reference results that four readers must equal.
  VerifyPass one(local_, verified_, dir_.path(), release.manifest, tasks, 1);
  one.start();
  ASSERT_TRUE(one.wait(k_wait_ms));
  EXPECT_EQ(one.results(), expected);
  EXPECT_EQ(one.total_bytes(), sizes(release.manifest, tasks));
  EXPECT_EQ(one.bytes_processed(), one.total_bytes());

  VerifyPass four(local_, verified_, dir_.path(), release.manifest, tasks, 4);
  four.start();
  ASSERT_TRUE(four.wait(k_wait_ms));
  EXPECT_EQ(four.reader_threads(), 4U);
  EXPECT_EQ(four.results(), one.results());
  EXPECT_EQ(four.tasks_done(), tasks.size());
  EXPECT_EQ(four.bytes_processed(), four.total_bytes());

  // A finished pass started again checks every file anew, counting from zero.
  four.start();
  ASSERT_TRUE(four.wait(k_wait_ms));
  EXPECT_EQ(four.results(), expected);
  EXPECT_EQ(four.tasks_done(), tasks.size());
  EXPECT_EQ(four.bytes_processed(), four.total_bytes());
}

// Five files of 12,388 bytes in 4096-byte blobs, checked by one reader with a 4096-byte buffer. s0
// is checked in full, and the stop arrives on s1's first read.
TEST_F(VerifyPassTest, StoppingMidwayLeavesTheFilesNotYetCheckedNotChecked) {
  std::vector<ReleaseFile> files;
  for (std::uint32_t i = 0; i < 5; ++i) files.push_back({"s" + std::to_string(i) + ".bin", seeded_bytes(12388, i)});
  const vx::testing::Release release = vx::testing::make_release(files, 4096);
  std::vector<VerifyTask> tasks = put_all(release);
  // s2 is missing and s3 damaged: neither may be reported damaged once the pass has stopped.
  std::filesystem::remove(tasks[2].path);
  put("s3.bin", flipped(release.contents.at("s3.bin"), 10));

  ReadHookFileSystem hooked(local_);
  VerifyPass pass(hooked, verified_, dir_.path(), release.manifest, tasks, 1, 4096);
  // Incremented on the reader thread and read here after the wait, hence atomic.
  std::atomic<int> s1_reads{0};
  hooked.on_read([&](const std::filesystem::path& path) {
    if (path.filename() != "s1.bin") return;
    // The stop arrives while s1 is being read: s1 must be given up after this piece.
    if (s1_reads.fetch_add(1) == 0) pass.request_stop();
  });
  pass.start();
  ASSERT_TRUE(pass.wait(k_wait_ms));
  EXPECT_EQ(s1_reads.load(), 1) << "the file being read is given up midway";
  // Default results mark files not checked: s1 given up, and s2 to s4 never taken, including the
  // missing s2 and the damaged s3.
  const std::vector<VerifyResult> expected = {{k_good, 12388, {}}, {}, {}, {}, {}};
  EXPECT_EQ(pass.results(), expected);
  // s0 and the given-up s1 count as done.
  EXPECT_EQ(pass.tasks_done(), 2U);
  EXPECT_EQ(pass.bytes_processed(), 2U * 12388) << "the file given up counts; the files never taken do not";
}

TEST_F(VerifyPassTest, AStopBeforeStartChecksNothing) {
  const vx::testing::Release release = many_files(12);
  std::vector<VerifyTask> tasks = put_all(release);
  std::filesystem::remove(tasks[0].path);
  put(release.manifest.files[tasks[1].file].path, "damaged");

  VerifyPass pass(local_, verified_, dir_.path(), release.manifest, tasks, 3);
  // A stop before start leaves every result default and no counter moved, even for the missing and
  // damaged files.
  pass.request_stop();
  pass.start();
  ASSERT_TRUE(pass.wait(k_wait_ms));
  EXPECT_EQ(pass.results(), std::vector<VerifyResult>(tasks.size()));
  EXPECT_EQ(pass.tasks_done(), 0U);
  EXPECT_EQ(pass.bytes_processed(), 0U);
}

TEST_F(VerifyPassTest, WithoutMemoryForAnyBufferEveryFileIsNotCheckedAndCounted) {
  const vx::testing::Release release = many_files(7);
  std::vector<VerifyTask> tasks = put_all(release);
  std::filesystem::remove(tasks[0].path);

  // A buffer size of SIZE_MAX leaves no file checked, yet every file counts as done with its full
  // size.
  VerifyPass pass(local_, verified_, dir_.path(), release.manifest, tasks, 2, std::numeric_limits<std::size_t>::max());
  pass.start();
  ASSERT_TRUE(pass.wait(k_wait_ms));
  EXPECT_EQ(pass.results(), std::vector<VerifyResult>(tasks.size()));
  EXPECT_EQ(pass.tasks_done(), tasks.size());
  EXPECT_EQ(pass.bytes_processed(), pass.total_bytes());
  EXPECT_EQ(pass.total_bytes(), sizes(release.manifest, tasks));
}

TEST_F(VerifyPassTest, StartsNoMoreReadersThanFiles) {
  const vx::testing::Release release = many_files(2);
  const std::vector<VerifyTask> tasks = put_all(release);
  VerifyPass two(local_, verified_, dir_.path(), release.manifest, tasks, 8);
  // A pass that has not been started is not finished.
  EXPECT_FALSE(two.finished()) << "not started";
  two.start();
  ASSERT_TRUE(two.wait(k_wait_ms));
  // Eight readers requested for two files give two threads.
  EXPECT_EQ(two.reader_threads(), 2U);
  EXPECT_EQ(two.results(), (std::vector<VerifyResult>{{k_good, release.manifest.files[tasks[0].file].size, {}},
                                                      {k_good, release.manifest.files[tasks[1].file].size, {}}}));

  // An empty task list needs no wait: the pass is finished right after start, with no threads.
  VerifyPass none(local_, verified_, dir_.path(), release.manifest, {}, 8);
  none.start();
  EXPECT_TRUE(none.finished()) << "a pass without files is finished at once";
  EXPECT_EQ(none.reader_threads(), 0U);
  EXPECT_TRUE(none.results().empty());
  EXPECT_EQ(none.total_bytes(), 0U);
}

TEST_F(VerifyPassTest, ATaskOutsideTheManifestIsDamagedAndCountsNothing) {
  const vx::testing::Release release = many_files(1);
  std::vector<VerifyTask> tasks = put_all(release);
  // Index 7 is past the one-file manifest. Its result carries a fixed message, and its size is
  // left out of total_bytes.
  tasks.push_back({7, dir_ / "f/7.bin"});
  VerifyPass pass(local_, verified_, dir_.path(), release.manifest, tasks, 1);
  pass.start();
  ASSERT_TRUE(pass.wait(k_wait_ms));
  EXPECT_EQ(pass.results()[0].outcome, k_good);
  EXPECT_EQ(pass.results()[1], (VerifyResult{k_damaged, 0, "VX-APP-099: A file to verify is not in the manifest."}));
  EXPECT_EQ(pass.total_bytes(), release.manifest.files[0].size);
  EXPECT_EQ(pass.bytes_processed(), pass.total_bytes());
}

TEST(VerifyReaders, OneOnAHardDiskElseTheDecodeWorkersAtLeastTwo) {
  struct Case {
    const char* comment;
    bool hdd;
    std::uint32_t decode_workers;
    std::uint32_t readers;
  };
  const Case cases[] = {
      {"hard disk, many decode workers", true, 8, 1},   {"hard disk, no decode workers", true, 0, 1},
      {"solid state, no decode workers", false, 0, 2},  {"solid state, one decode worker", false, 1, 2},
      {"solid state, two decode workers", false, 2, 2}, {"solid state, six decode workers", false, 6, 6},
  };
  // A hard disk gets one reader; otherwise the count is the decode workers, but never fewer than
  // two.
  for (const Case& c : cases) EXPECT_EQ(verify_readers(c.hdd, c.decode_workers), c.readers) << c.comment;
}

}  // namespace
}  // namespace vx::core::session
