/*
 * Tests FileChecker on an in-memory file system wrapped in a fault injector. It covers whole-file
 * verdicts with the longest run of good leading extents, and the good-prefix scan of a part file
 * that a resumed download can keep. It also covers buffer allocation and read options, and the
 * failures for links, paths outside the install folder, I/O errors, a stop request and a file
 * shorter than its reported size. The two tables run once with the default buffer and once with a
 * small one that splits extents over several reads. Every row uses a new checker on the same
 * fixture.
 */
#include "core/store/file_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <random>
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

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
std::string outcome(const format::Result<T>& result) {
  return result.ok() ? "ok" : result.failure().text();
}

// Two files with real keys and hashes:
//   files[0] "data/big.pak": 4000 bytes, five extents that are whole blobs of 1000, 700, 1200, 300 and 800 bytes;
//   files[1] "data/slice.txt": 500 bytes, one extent, bytes 100..600 of a 2000-byte blob.
struct Release {
  // The five blobs end to end: the exact content of data/big.pak.
  std::string big;
  // All 2000 bytes of the blob whose bytes 100..600 make up data/slice.txt.
  std::string slice_blob;
  format::Manifest manifest;

  [[nodiscard]] const format::FileEntry& big_file() const { return manifest.files[0]; }
  [[nodiscard]] const format::FileEntry& slice_file() const { return manifest.files[1]; }
  [[nodiscard]] std::string slice() const { return slice_blob.substr(100, 500); }
};

// Each byte is the low eight bits of one generator output, so the fixed seed gives the same
// content on every run.
std::string random_bytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFFU);
  return bytes;
}

// Builds the manifest described above. Each big.pak blob is registered with both sizes equal to
// its length and used whole from offset 0, so every big.pak extent is a whole blob.
Release make_release() {
  std::mt19937 random(20260101);
  Release release;
  ManifestBuilder builder;
  std::vector<format::Extent> extents;
  for (const std::uint32_t size : {1000U, 700U, 1200U, 300U, 800U}) {
    const std::string blob = random_bytes(random, size);
    extents.push_back({builder.add_blob(format::blake3(bytes_of(blob)), size, size), 0, size});
    release.big += blob;
  }
  builder.add_file("data/big.pak", release.big.size(), format::blake3(bytes_of(release.big)), extents);
  release.slice_blob = random_bytes(random, 2000);
  const std::uint32_t blob = builder.add_blob(format::blake3(bytes_of(release.slice_blob)), 2000, 2000);
  builder.add_file("data/slice.txt", 500, format::blake3(bytes_of(release.slice())), {{blob, 100, 500}});
  release.manifest = builder.build();
  return release;
}

// XOR with a nonzero mask always changes the byte at `at`, so the length stays the same while any
// hash over that byte differs.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

class FileCheckTest : public ::testing::Test {
 protected:
  // Files go under /g/data, which exists from the start; /g is the install root each checker gets.
  FileCheckTest() { memory_.add_folder("/g/data"); }

  // Each call builds a new checker over the shared fault injector, verified-folder cache and stop
  // flag. Its counters and buffer start empty, while fault rules and stop_ carry over.
  FileChecker checker(std::size_t buffer_bytes = k_check_buffer_bytes) {
    return FileChecker(fs_, verified_, "/g", &stop_, buffer_bytes);
  }

  Release release_ = make_release();
  MemoryFileSystem memory_;
  // Declared after memory_, so it wraps an object already constructed. Checkers read through it,
  // so fail_call rules reach them.
  FaultyFileSystem fs_{memory_};
  VerifiedFolders verified_;
  std::atomic<bool> stop_{false};
};

struct VerdictCase {
  const char* comment;
  bool slice;                                                         // check data/slice.txt instead of data/big.pak
  std::function<std::optional<std::string>(const Release&)> content;  // nothing: no file
  FileVerdict expected;
  bool hashed;  // counted as one file hashed
};

TEST_F(FileCheckTest, VerdictTable) {
  using R = const Release&;
  const VerdictCase cases[] = {
      {"exact content", false, [](R r) { return r.big; }, {true, 4000}, true},
      {"missing", false, [](R) { return std::nullopt; }, {false, 0}, false},
      {"one byte short", false, [](R r) { return r.big.substr(0, 3999); }, {false, 0}, false},
      {"one byte long", false, [](R r) { return r.big + "x"; }, {false, 0}, false},
      {"first extent damaged", false, [](R r) { return flipped(r.big, 10); }, {false, 0}, true},
      {"third of five extents damaged", false, [](R r) { return flipped(r.big, 1000 + 700 + 5); }, {false, 1700}, true},
      {"the very last byte damaged", false, [](R r) { return flipped(r.big, 3999); }, {false, 3200}, true},
      {"two extents swapped",
       false,
       [](R r) { return r.big.substr(1000, 700) + r.big.substr(0, 1000) + r.big.substr(1700); },
       {false, 0},
       true},
      {"a slice of a blob, exact", true, [](R r) { return r.slice(); }, {true, 500}, true},
      {"a slice of a blob, damaged: no prefix", true, [](R r) { return flipped(r.slice(), 499); }, {false, 0}, true},
      {"the whole blob instead of its slice", true, [](R r) { return r.slice_blob; }, {false, 0}, false},
  };
  // 97 is smaller than every extent and divides none of their lengths, so each extent takes
  // several reads and its last read is partial.
  for (const std::size_t buffer : {k_check_buffer_bytes, std::size_t{97}}) {
    for (const VerdictCase& c : cases) {
      const std::string path = c.slice ? "/g/data/slice.txt" : "/g/data/big.pak";
      const format::FileEntry& file = c.slice ? release_.slice_file() : release_.big_file();
      (void)memory_.remove_file(path);
      if (const std::optional<std::string> content = c.content(release_)) memory_.add_file(path, *content);
      FileChecker check = checker(buffer);
      const format::Result<FileVerdict> verdict = check.verify_file(path, file, release_.manifest.blobs);
      ASSERT_TRUE(verdict.ok()) << c.comment << ": " << verdict.failure().text();
      // Worked row: a flip at 1705 lies in the third extent (1700..2900), so the verdict keeps the
      // two whole extents before it, 1000 + 700 = 1700 bytes. A flip at 3999 keeps four, 3200.
      EXPECT_EQ(verdict.value(), c.expected) << c.comment << " (buffer " << buffer << ")";
      // Whenever the content is read, the counters show one file and its full size, even when the
      // first extent is already bad. A missing file or a wrong length is rejected without hashing
      // and counts nothing.
      EXPECT_EQ(check.counters(), c.hashed ? (HashCounters{1, file.size}) : HashCounters{}) << c.comment;
      // check_file gives only the good flag of the same verdict.
      EXPECT_EQ(outcome(check.check_file(path, file, release_.manifest.blobs)), "ok") << c.comment;
      EXPECT_EQ(check.check_file(path, file, release_.manifest.blobs).value(), c.expected.good) << c.comment;
    }
  }
}

TEST_F(FileCheckTest, AWholeFileHashThatDisagreesWithGoodExtents) {
  // Every extent matches its blob, but the manifest's file hash does not: the file is not good, and no prefix is
  // offered because nothing says which bytes are wrong.
  memory_.add_file("/g/data/big.pak", release_.big);
  format::FileEntry file = release_.big_file();
  // Only the whole-file hash changes; extents and blobs still match the bytes exactly.
  file.hash = ManifestBuilder::made_up_key(1, 2);
  FileChecker check = checker();
  EXPECT_EQ(check.verify_file("/g/data/big.pak", file, release_.manifest.blobs).value(), (FileVerdict{false, 0}));
}

TEST_F(FileCheckTest, ReadsSequentiallyThroughOneBufferAllocatedOnFirstUse) {
  memory_.add_file("/g/data/big.pak", release_.big);
  FileChecker check = checker();
  // A missing file is answered without reading, so no buffer is allocated yet.
  EXPECT_FALSE(check.check_file("/g/data/none.pak", release_.big_file(), release_.manifest.blobs).value());
  EXPECT_FALSE(check.holds_buffer()) << "nothing was read";
  // Drops earlier open records so that only the next check's opens are seen.
  memory_.clear_records();
  EXPECT_TRUE(
      check.check_file("/g/data/big.pak", release_.big_file(), release_.manifest.blobs, ReadPriority::low).value());
  EXPECT_TRUE(check.holds_buffer());
  ASSERT_EQ(memory_.opens().size(), 1U);
  EXPECT_TRUE(memory_.opens()[0].options.sequential);
  EXPECT_TRUE(memory_.opens()[0].options.low_priority);
  EXPECT_FALSE(memory_.opens()[0].options.write);
  // With the default buffer each extent of at most 1200 bytes fits one read.
  EXPECT_EQ(fs_.calls(FsCall::file_read), 5U) << "one read per extent";
}

TEST_F(FileCheckTest, AllocatesTheBufferOnRequestAndSaysWhenMemoryDoesNotAllowIt) {
  FileChecker check = checker();
  EXPECT_TRUE(check.allocate_buffer());
  EXPECT_TRUE(check.holds_buffer());
  EXPECT_TRUE(check.allocate_buffer()) << "a held buffer is kept";

  // A buffer of the largest size_t cannot be had: allocate_buffer returns false instead of
  // failing, and no buffer is held.
  FileChecker too_large = checker(std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(too_large.allocate_buffer());
  EXPECT_FALSE(too_large.holds_buffer());
}

// Reports every file as `extra` bytes longer than it is, as a file cut short by another program while it is read
// looks to its reader.
class ShrinkingFileSystem final : public IFileSystem {
 public:
  // inner must outlive the wrapper. Only opened files change; every other call is passed straight
  // through.
  ShrinkingFileSystem(IFileSystem& inner, std::uint64_t extra) : inner_(inner), extra_(extra) {}

  IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& path, const OpenOptions& options) override {
    IoResult<std::unique_ptr<IFile>> opened = inner_.open(path, options);
    if (!opened.ok()) return opened;
    // A failed open is returned as is. A successful one is wrapped so its size grows by extra.
    return std::unique_ptr<IFile>(std::make_unique<Shrinking>(std::move(opened).value(), extra_));
  }
  IoResult<FileInfo> stat(const std::filesystem::path& path) override { return inner_.stat(path); }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace,
                        WriteThrough write_through) override {
    return inner_.rename(from, to, replace, write_through);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override { return inner_.remove_file(path); }
  IoResult<void> create_folder(const std::filesystem::path& path) override { return inner_.create_folder(path); }
  IoResult<void> remove_folder(const std::filesystem::path& path) override { return inner_.remove_folder(path); }
  IoResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override { return inner_.list(folder); }
  IoResult<FileId> file_id(const std::filesystem::path& path) override { return inner_.file_id(path); }
  IoResult<void> sync_volume(const std::filesystem::path& path) override { return inner_.sync_volume(path); }
  IoResult<std::unique_ptr<IAppendFile>> open_append(const std::filesystem::path& path) override {
    return inner_.open_append(path);
  }

 private:
  class Shrinking final : public IFile {
   public:
    Shrinking(std::unique_ptr<IFile> inner, std::uint64_t extra) : inner_(std::move(inner)), extra_(extra) {}
    IoResult<std::uint64_t> size() override {
      IoResult<std::uint64_t> size = inner_->size();
      if (!size.ok()) return size;
      // Reads still go to the real file, so a reader that trusts this size meets the end of the
      // data first.
      return size.value() + extra_;
    }
    IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      return inner_->write_at(offset, bytes);
    }
    IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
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
    std::uint64_t extra_;
  };

  IFileSystem& inner_;
  std::uint64_t extra_;
};

TEST_F(FileCheckTest, Failures) {
  // Expected from both shortened files at the end of this test.
  const std::string ended_early = "VX-DISK-006: The file ended early while it was checked: " + windows_error_text(1117);
  memory_.add_file("/g/data/big.pak", release_.big);
  memory_.add_file("/g/data/slice.txt", release_.slice());
  // One link stands where a file is expected, another at a folder on the way.
  memory_.add_link("/g/data/linked.pak");
  memory_.add_link("/g/other");
  const std::span<const format::BlobEntry> blobs = release_.manifest.blobs;

  EXPECT_EQ(outcome(checker().check_file("/g/data/linked.pak", release_.big_file(), blobs)),
            "VX-FILE-003: \"/g/data/linked.pak\" is a junction or symbolic link; refusing to follow it.");
  EXPECT_EQ(outcome(checker().check_file("/g/other/big.pak", release_.big_file(), blobs)),
            "VX-FILE-003: \"/g/other\" is a junction or symbolic link; refusing to follow it.");
  EXPECT_EQ(outcome(checker().check_file("/elsewhere/big.pak", release_.big_file(), blobs)),
            "VX-APP-099: A path outside the install folder was used.");

  // Makes an open fail with error 5; the failure must carry that code, the operation and the path.
  fs_.fail_call(FsCall::open, 1, 5);
  EXPECT_EQ(outcome(checker().check_file("/g/data/big.pak", release_.big_file(), blobs)),
            to_failure(io_error(5, IoOperation::open, "/g/data/big.pak")).text());
  fs_.fail_call(FsCall::file_read, 2, 1117);
  EXPECT_EQ(outcome(checker().check_file("/g/data/big.pak", release_.big_file(), blobs)),
            to_failure(io_error(1117, IoOperation::read, "/g/data/big.pak")).text());
  // Rules stay on fs_ until cleared, and every later checker in this test reads through it.
  fs_.clear_rules();

  // Each checker reads stop_, so both the whole-file check and a prefix scan from extent 0 end
  // with the cancel failure.
  stop_ = true;
  EXPECT_EQ(outcome(checker().check_file("/g/data/big.pak", release_.big_file(), blobs)),
            "VX-INT-CANCEL: Stopped: the launcher is closing.");
  EXPECT_EQ(outcome(checker().good_prefix("/g/data/big.pak", release_.big_file(), blobs, 0, 0, {})),
            "VX-INT-CANCEL: Stopped: the launcher is closing.");
  stop_ = false;

  // The file turns out shorter than its size said: by extents, and whole.
  ShrinkingFileSystem shrinking(memory_, 1);
  format::FileEntry longer = release_.big_file();
  longer.size += 1;
  longer.extents.back().length += 1;
  format::Manifest manifest = release_.manifest;
  // The manifest claims one more byte in the last extent and in its blob, so the extent stays a
  // whole blob. The wrapper makes the opened file report that claimed size, so the size check
  // passes and the shortage is met only while reading.
  manifest.blobs[longer.extents.back().blob].raw += 1;
  FileChecker by_extent(shrinking, verified_, "/g");
  EXPECT_EQ(outcome(by_extent.check_file("/g/data/big.pak", longer, manifest.blobs)), ended_early);
  format::FileEntry slice = release_.slice_file();
  slice.size += 1;
  // The slice grows to bytes 100..601, still inside its 2000-byte blob, so only the file is short.
  slice.extents[0].length += 1;
  EXPECT_EQ(outcome(by_extent.check_file("/g/data/slice.txt", slice, blobs)), ended_early);
}

struct PrefixCase {
  const char* comment;
  std::function<std::optional<std::string>(const Release&)> content;  // nothing: no part file
  std::uint32_t start;                                                // extents known good before the call
  // The expected result: count of whole good extents from the start and their total bytes.
  std::uint32_t extents;
  std::uint64_t bytes;
};

TEST_F(FileCheckTest, GoodPrefixTable) {
  using R = const Release&;
  // Extent ends: 1000, 1700, 2900, 3200, 4000.
  const PrefixCase cases[] = {
      {"no part file", [](R) { return std::nullopt; }, 0, 0, 0},
      {"no part file, resumed", [](R) { return std::nullopt; }, 2, 2, 1700},
      {"empty", [](R) { return std::string(); }, 0, 0, 0},
      {"complete", [](R r) { return r.big; }, 0, 5, 4000},
      {"longer than the file: the rest is not looked at", [](R r) { return r.big + "tail"; }, 0, 5, 4000},
      {"three extents", [](R r) { return r.big.substr(0, 2900); }, 0, 3, 2900},
      {"three and a half extents", [](R r) { return r.big.substr(0, 3050); }, 0, 3, 2900},
      {"one byte short of the first extent", [](R r) { return r.big.substr(0, 999); }, 0, 0, 0},
      {"second extent damaged", [](R r) { return flipped(r.big, 1699); }, 0, 1, 1000},
      {"resumed after two extents", [](R r) { return r.big; }, 2, 5, 4000},
      {"resumed after two, third damaged", [](R r) { return flipped(r.big, 2000); }, 2, 2, 1700},
      {"resumed past the end of the part file", [](R r) { return r.big.substr(0, 1000); }, 2, 2, 1700},
  };
  // ends[k] is the offset after k whole extents, so a row starting at extent k passes ends[k]
  // bytes as already good.
  const std::uint64_t ends[] = {0, 1000, 1700, 2900, 3200, 4000};
  for (const std::size_t buffer : {k_check_buffer_bytes, std::size_t{256}}) {
    for (const PrefixCase& c : cases) {
      (void)memory_.remove_file("/g/data/big.pak.vxpart");
      if (const std::optional<std::string> content = c.content(release_)) {
        memory_.add_file("/g/data/big.pak.vxpart", *content);
      }
      // The caller hands in a hasher over the bytes it already trusts. The scan extends it, and
      // the returned hasher must cover exactly the good bytes.
      format::Hasher start;
      start.update(bytes_of(release_.big.substr(0, ends[c.start])));
      FileChecker check = checker(buffer);
      const format::Result<GoodPrefix> prefix = check.good_prefix(
          "/g/data/big.pak.vxpart", release_.big_file(), release_.manifest.blobs, c.start, ends[c.start], start);
      ASSERT_TRUE(prefix.ok()) << c.comment << ": " << prefix.failure().text();
      // Worked rows: 3050 bytes keep only three extents (2900), because a partial extent is not
      // good. A resumed scan at 2 over a 1000-byte part file keeps the given 2 extents and 1700
      // bytes instead of shrinking them.
      EXPECT_EQ(prefix.value().extents, c.extents) << c.comment;
      EXPECT_EQ(prefix.value().bytes, c.bytes) << c.comment;
      EXPECT_EQ(prefix.value().hasher.finalize(), format::blake3(bytes_of(release_.big.substr(0, c.bytes))))
          << c.comment << ": the hasher holds exactly the good bytes";
    }
  }
}

TEST_F(FileCheckTest, GoodPrefixStopsAtAnExtentThatIsNotAWholeBlob) {
  // Make the third extent a slice: the prefix cannot be judged past it, however right its bytes are.
  format::Manifest manifest = release_.manifest;
  format::FileEntry file = release_.big_file();
  // One more raw byte in its blob makes extent 2 a slice of a larger blob.
  manifest.blobs[file.extents[2].blob].raw += 1;
  memory_.add_file("/g/data/big.pak.vxpart", release_.big);
  FileChecker check = checker();
  const format::Result<GoodPrefix> prefix =
      check.good_prefix("/g/data/big.pak.vxpart", file, manifest.blobs, 0, 0, format::Hasher());
  ASSERT_TRUE(prefix.ok()) << prefix.failure().text();
  EXPECT_EQ(prefix.value().extents, 2U);
  EXPECT_EQ(prefix.value().bytes, 1700U);
  // Only the 1700 bytes hashed before the scan stopped are counted.
  EXPECT_EQ(check.counters(), (HashCounters{1, 1700}));
}

}  // namespace
}  // namespace vx::core::store
