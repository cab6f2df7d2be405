// The two ways a game file is written: a class-A file appended extent by extent in its part file, and a class-B
// file written in one piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "core/store/class_b_writer.h"
#include "core/store/part_writer.h"
#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;

// Byte i is seed + 7i modulo 256, so extents with different seeds differ and a misplaced extent
// shows in the content.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string outcome(const format::Result<void>& result) { return result.ok() ? "ok" : result.failure().text(); }

// A file of four extents of different lengths, each taken from its own blob.
struct ClassAFile {
  // Lengths 5, 9, 3 and 11 end at 5, 14, 17 and 28. Extent i uses blob i from offset 0, and
  // entry.hash covers all 28 bytes.
  ClassAFile() {
    const std::uint32_t lengths[] = {5, 9, 3, 11};
    for (std::uint32_t i = 0; i < 4; ++i) {
      extents.push_back(pattern(lengths[i], static_cast<std::uint8_t>(40 * i + 1)));
      entry.extents.push_back(format::Extent{i, 0, lengths[i]});
      content.insert(content.end(), extents.back().begin(), extents.back().end());
    }
    entry.path = "data/big.pak";
    entry.size = content.size();
    entry.hash = format::blake3(content);
  }
  format::FileEntry entry;
  std::vector<std::vector<std::uint8_t>> extents;
  std::vector<std::uint8_t> content;
};

class PartWriterTest : public ::testing::Test {
 protected:
  PartWriterTest() { memory_.add_folder("/i"); }

  // The part file is the target path plus .vxpart. The fixture creates only /i, so the writer
  // creates /i/data itself.
  PartWriter::Target target() const { return {"/i", "/i/data/big.pak", &file_.entry}; }

  // Marks the test failed and returns null when the open fails, so callers ASSERT_NE before use.
  std::unique_ptr<PartWriter> open(IFileSystem& fs, PartProgress progress = {},
                                   PartWriter::NewRecord fresh = PartWriter::NewRecord::yes) {
    auto writer = PartWriter::open(fs, folders_, target(), std::move(progress), fresh, budget_);
    EXPECT_TRUE(writer.ok()) << writer.failure().text();
    return writer.ok() ? std::move(writer).value() : nullptr;
  }

  MemoryFileSystem memory_;
  VerifiedFolders folders_;
  // 1024 bytes exceeds the whole 28-byte file, so held extents never run out here unless a test
  // uses its own budget.
  HeldBudget budget_{1024};
  ClassAFile file_;
};

TEST_F(PartWriterTest, ExtentsInAnyOrderBuildTheFileOnceInOrder) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  struct Step {
    std::uint32_t extent;
    PutOutcome expected;
    std::uint64_t written_after;
    const char* comment;
  };
  // The frontier is the next extent to write. Extent 0 writes 5 bytes and stops because 1 is
  // missing. Extent 1 then writes 9, and the held 2 and 3 follow: 5 + 9 + 3 + 11 = 28.
  const Step steps[] = {
      {3, PutOutcome::held, 0, "ahead of the frontier: held"},
      {2, PutOutcome::held, 0, "also held"},
      {3, PutOutcome::duplicate, 0, "already held"},
      {0, PutOutcome::written, 5, "the frontier: written, but 1 is still missing"},
      {0, PutOutcome::duplicate, 5, "below the frontier"},
      {1, PutOutcome::written, 28, "fills the gap: 2 and 3 follow in the same pass"},
      {2, PutOutcome::duplicate, 28, "written already"},
  };
  for (const Step& step : steps) {
    auto put = writer->put(step.extent, file_.extents[step.extent]);
    ASSERT_TRUE(put.ok()) << put.failure().text();
    EXPECT_EQ(put.value(), step.expected) << step.comment;
    EXPECT_EQ(writer->written(), step.written_after) << step.comment;
  }
  EXPECT_TRUE(writer->complete());
  EXPECT_EQ(writer->frontier(), 4U);
  EXPECT_EQ(writer->hasher().finalize(), file_.entry.hash);
  EXPECT_EQ(budget_.held_bytes(), 0U) << "every held byte went back to the budget";
  EXPECT_EQ(memory_.file_text("/i/data/big.pak.vxpart"), text_of(file_.content));
}

TEST_F(PartWriterTest, ExtentsThatDoNotMatchTheManifestChangeNothing) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  const std::vector<std::uint8_t> short_bytes(4, 0);
  // A 4-byte extent 0 where the manifest says 5, and index 4 in a file of four extents: both are
  // refused and nothing is written.
  for (const auto& [extent, bytes] : {std::pair{0U, short_bytes}, std::pair{4U, file_.extents[0]}}) {
    auto put = writer->put(extent, bytes);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.failure().text(), "VX-APP-099: An extent does not match the manifest.");
  }
  EXPECT_EQ(writer->written(), 0U);
}

TEST_F(PartWriterTest, TheHeldBudgetIsSharedByEveryWriterOfTheStore) {
  HeldBudget small(12);
  ClassAFile other;
  other.entry.path = "data/other.pak";
  // Both writers draw their held bytes from the same 12-byte HeldBudget.
  auto opened_first = PartWriter::open(memory_, folders_, target(), {}, PartWriter::NewRecord::yes, small);
  auto opened_second = PartWriter::open(memory_, folders_, {"/i", "/i/data/other.pak", &other.entry}, {},
                                        PartWriter::NewRecord::yes, small);
  ASSERT_TRUE(opened_first.ok() && opened_second.ok());
  std::unique_ptr<PartWriter> first = std::move(opened_first).value();
  std::unique_ptr<PartWriter> second = std::move(opened_second).value();
  EXPECT_EQ(first->put(1, file_.extents[1]).value(), PutOutcome::held);  // 9 of 12
  EXPECT_EQ(second->put(3, other.extents[3]).value(), PutOutcome::refused)
      << "11 more bytes would pass the store's budget, whichever writer asks";
  EXPECT_EQ(second->put(2, other.extents[2]).value(), PutOutcome::held);  // 12 of 12
  first.reset();                                                          // closing a writer gives its held bytes back
  // The 3 bytes left are second's held extent 2.
  EXPECT_EQ(small.held_bytes(), 3U);
  EXPECT_EQ(second->put(3, other.extents[3]).value(), PutOutcome::refused);  // 14 > 12
  EXPECT_EQ(second->put(1, other.extents[1]).value(), PutOutcome::held);     // 12
}

TEST_F(PartWriterTest, OpeningTrustsOnlyTheRecordedPrefix) {
  struct Case {
    std::optional<std::size_t> part_bytes;  // none: no part file yet
    std::uint64_t recorded;
    std::string expected;
    std::optional<std::string> part_after;
    const char* comment;
  };
  const std::string full = text_of(file_.content);
  const Case cases[] = {
      {std::nullopt, 0, "ok", "", "a new record starts an empty part file"},
      {14, 14, "ok", full.substr(0, 14), "exactly the recorded bytes"},
      {20, 14, "ok", full.substr(0, 14), "bytes no record counts are cut off"},
      {10, 14, "VX-DISK-005: The install drive is not available. Reconnect it to continue.", full.substr(0, 10),
       "a part file shorter than its record is not the file the record describes"},
  };
  // Extents 0 and 1 end at 14, so a 14-byte record has frontier 2 and a hasher over those 14
  // bytes, and extent 2 is next to write.
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    fs.add_folder("/i/data");
    if (c.part_bytes) fs.add_file("/i/data/big.pak.vxpart", full.substr(0, *c.part_bytes));
    PartProgress progress;
    progress.written = c.recorded;
    progress.frontier = c.recorded == 0 ? 0 : 2;
    progress.hasher.update(std::span(file_.content).first(c.recorded));
    VerifiedFolders folders;
    auto writer = PartWriter::open(fs, folders, target(), progress, PartWriter::NewRecord::no, budget_);
    EXPECT_EQ(writer.ok() ? "ok" : writer.failure().text(), c.expected) << c.comment;
    // A part file shorter than its record stays as found: 10 bytes, neither cut nor extended.
    EXPECT_EQ(fs.file_text("/i/data/big.pak.vxpart"), c.part_after) << c.comment;
    if (writer.ok() && c.recorded > 0) {
      EXPECT_EQ(writer.value()->put(2, file_.extents[2]).value(), PutOutcome::written) << c.comment;
    }
  }
}

TEST_F(PartWriterTest, ANewRecordReservesTheWholeFileAndAFullDiskFailsIt) {
  // One byte less than the 28-byte file, so reserving the whole file for a new record fails with
  // the disk-full code.
  memory_.set_capacity(file_.content.size() - 1);
  auto refused = PartWriter::open(memory_, folders_, target(), {}, PartWriter::NewRecord::yes, budget_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().code, "VX-DISK-002");
  auto resumed = PartWriter::open(memory_, folders_, target(), {}, PartWriter::NewRecord::no, budget_);
  EXPECT_TRUE(resumed.ok()) << "a resumed record reserved its space when it was new";
}

TEST_F(PartWriterTest, AFailedAppendLeavesTheFileAsTheWriterDescribesIt) {
  FaultyFileSystem fs(memory_);
  auto writer = open(fs);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->put(0, file_.extents[0]).value(), PutOutcome::written);
  ASSERT_EQ(writer->put(2, file_.extents[2]).value(), PutOutcome::held);
  // A file write fails as on a full disk. Count, frontier and file must stay as they were after
  // extent 0.
  fs.fail_call(FsCall::file_write, 1, k_error_disk_full);
  auto failed = writer->put(1, file_.extents[1]);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, "VX-DISK-002");
  EXPECT_EQ(writer->written(), 5U);
  EXPECT_EQ(writer->frontier(), 1U);
  EXPECT_EQ(memory_.file_text("/i/data/big.pak.vxpart"), text_of(file_.extents[0]));
  // Space came back: the same extent goes through and the held one follows it.
  ASSERT_EQ(writer->put(1, file_.extents[1]).value(), PutOutcome::written);
  EXPECT_EQ(writer->frontier(), 3U);
  ASSERT_EQ(writer->put(3, file_.extents[3]).value(), PutOutcome::written);
  EXPECT_EQ(writer->hasher().finalize(), file_.entry.hash);
}

TEST_F(PartWriterTest, APartFileChangedBehindTheWriterIsNotAppendedTo) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->put(0, file_.extents[0]).ok());
  OpenOptions options;
  options.write = true;
  // A second handle on the part file, opened for writing outside the writer.
  auto other = memory_.open("/i/data/big.pak.vxpart", options);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.value()->set_size(2).ok());  // another program cut the file
  auto put = writer->put(1, file_.extents[1]);
  ASSERT_FALSE(put.ok());
  // The file no longer matches the 5 bytes the writer counts, so the next append is refused with
  // the code that a too-short part file gets on opening.
  EXPECT_EQ(put.failure().code, "VX-DISK-005");
}

TEST_F(PartWriterTest, CuttingBackToAGoodPrefixDropsHeldExtents) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->put(0, file_.extents[0]).ok());
  ASSERT_TRUE(writer->put(1, file_.extents[1]).ok());
  // Extent 2 is missing, so extent 3 is held and its 11 bytes stay charged to the budget until the
  // cut.
  ASSERT_TRUE(writer->put(3, file_.extents[3]).ok());
  PartProgress prefix;
  prefix.written = 5;
  prefix.frontier = 1;
  prefix.hasher.update(file_.extents[0]);
  // Cutting back to 5 bytes and frontier 1 shortens the part file and drops held extent 3,
  // returning its bytes. The writer then goes on from extent 1.
  ASSERT_EQ(outcome(writer->cut_back(std::move(prefix))), "ok");
  EXPECT_EQ(budget_.held_bytes(), 0U);
  EXPECT_EQ(memory_.file_text("/i/data/big.pak.vxpart"), text_of(file_.extents[0]));
  for (std::uint32_t extent = 1; extent < 4; ++extent) {
    EXPECT_EQ(writer->put(extent, file_.extents[extent]).value(), PutOutcome::written);
  }
  EXPECT_EQ(writer->hasher().finalize(), file_.entry.hash);
}

TEST_F(PartWriterTest, ALinkOnTheWayIsRefused) {
  // The link is the folder the part file goes into, not the file.
  memory_.add_link("/i/data");
  auto writer = PartWriter::open(memory_, folders_, target(), {}, PartWriter::NewRecord::yes, budget_);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.failure().code, "VX-FILE-003");
}

// ---------------------------------------------------------------------------------------------------------------
// Staged writers: stage buffers of 8 KiB over the memory file system's 4 KiB alignment, and a file whose extents
// end short of, exactly at and across the buffers' edges (extent 2 crosses three of them).

class StagedPartWriterTest : public ::testing::Test {
 protected:
  // Twice the 4 KiB alignment, so buffer edges fall at multiples of 8192 and block edges at
  // multiples of 4096.
  static constexpr std::size_t k_buffer = 8192;

  StagedPartWriterTest() {
    memory_.add_folder("/i");
    // Extent ends: 5000, 8000, 25000, 25100, 29100 and 35100, the file size.
    const std::uint32_t lengths[] = {5000, 3000, 17000, 100, 4000, 6000};
    for (std::uint32_t i = 0; i < std::size(lengths); ++i) {
      extents_.push_back(pattern(lengths[i], static_cast<std::uint8_t>(30 * i + 7)));
      entry_.extents.push_back(format::Extent{i, 0, lengths[i]});
      content_.insert(content_.end(), extents_.back().begin(), extents_.back().end());
    }
    entry_.path = "data/big.pak";
    entry_.size = content_.size();
    entry_.hash = format::blake3(content_);
  }

  std::unique_ptr<PartWriter> open(IFileSystem& fs, PartProgress progress = {},
                                   PartWriter::NewRecord fresh = PartWriter::NewRecord::yes) {
    VerifiedFolders folders;
    auto writer = PartWriter::open(fs, folders, {"/i", "/i/data/big.pak", &entry_}, std::move(progress), fresh, budget_,
                                   &staging_);
    EXPECT_TRUE(writer.ok()) << writer.failure().text();
    return writer.ok() ? std::move(writer).value() : nullptr;
  }

  // The first length bytes of the expected content; the part file must always equal such a prefix.
  std::string prefix(std::uint64_t length) const { return text_of(content_).substr(0, length); }
  std::string part_text() const { return memory_.file_text("/i/data/big.pak.vxpart").value_or("<none>"); }

  MemoryFileSystem memory_;
  HeldBudget budget_{64 * 1024};
  // A first field of 0 lets a file of any size be staged (compare large_only below).
  Staging staging_{0, k_buffer, 2 * k_buffer};  // one writer's two buffers
  format::FileEntry entry_;
  std::vector<std::vector<std::uint8_t>> extents_;
  std::vector<std::uint8_t> content_;
};

TEST_F(StagedPartWriterTest, WholeAlignedBuffersGoOutAsTheyFillAndTheRestAtEachFlush) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->staged());
  // Opening takes both buffers at once: 16384 bytes, the whole staging budget.
  EXPECT_EQ(staging_.budget.held_bytes(), 2 * k_buffer);
  ASSERT_TRUE(writer->put(0, extents_[0]).ok());
  ASSERT_TRUE(writer->put(1, extents_[1]).ok());
  EXPECT_EQ(part_text(), "") << "nothing fills a buffer yet";
  // A flush writes the whole block among the staged bytes past the cache and the partial one through it.
  ASSERT_EQ(outcome(writer->flush()), "ok");
  // 8000 bytes is one whole 4096-byte block plus 3904 bytes of a partial one.
  EXPECT_EQ(part_text(), prefix(8000));
  ASSERT_TRUE(writer->put(2, extents_[2]).ok());
  EXPECT_EQ(writer->written(), 25000U);
  ASSERT_EQ(outcome(writer->flush()), "ok");
  // 25000 lies 424 bytes past the aligned offset 24576, so those 424 bytes begin the stage when
  // writing goes on.
  EXPECT_EQ(part_text(), prefix(25000));
  // The flush makes the bytes durable, not just visible: a copy keeping only durable state holds
  // them too.
  EXPECT_EQ(memory_.durable_copy()->file_text("/i/data/big.pak.vxpart"), prefix(25000)) << "durable";
  // Held extents follow through the stage too, and the buffer after the flush starts at its last aligned offset.
  EXPECT_EQ(writer->put(5, extents_[5]).value(), PutOutcome::held);
  EXPECT_EQ(writer->put(4, extents_[4]).value(), PutOutcome::held);
  EXPECT_EQ(writer->put(3, extents_[3]).value(), PutOutcome::written);
  EXPECT_TRUE(writer->complete());
  EXPECT_EQ(writer->hasher().finalize(), entry_.hash);
  ASSERT_EQ(outcome(writer->flush()), "ok");
  EXPECT_EQ(part_text(), text_of(content_));
  writer.reset();
  EXPECT_EQ(staging_.budget.held_bytes(), 0U) << "the buffers went back";

  std::size_t unaligned = 0;
  for (const auto& write : memory_.writes()) {
    EXPECT_TRUE(write.unbuffered) << "opened unbuffered";
    if (!write.aligned) ++unaligned;
  }
  // Three flushes give three partial writes; every other write covered whole aligned blocks.
  EXPECT_EQ(unaligned, 3U) << "only each flush writes a partial block";
}

TEST_F(StagedPartWriterTest, ClosingWritesTheStageOutAndAReopenedWriterGoesOnFromAnUnalignedEnd) {
  auto writer = open(memory_);
  ASSERT_NE(writer, nullptr);
  for (std::uint32_t extent = 0; extent < 4; ++extent) ASSERT_TRUE(writer->put(extent, extents_[extent]).ok());
  // The record a caller would keep: written 25100, frontier 4 and a hasher over those bytes.
  PartProgress progress{writer->written(), writer->frontier(), writer->hasher()};
  writer.reset();
  // 25100 ends 524 bytes past the aligned offset 24576; closing writes that partial block out too.
  EXPECT_EQ(part_text(), prefix(25100)) << "the staged bytes went to the file";
  // The next writer stages the partial block it finds at the end, and the buffers it writes begin with it.
  writer = open(memory_, progress, PartWriter::NewRecord::no);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->put(4, extents_[4]).ok());
  ASSERT_TRUE(writer->put(5, extents_[5]).ok());
  ASSERT_EQ(outcome(writer->flush()), "ok");
  EXPECT_EQ(part_text(), text_of(content_));
  EXPECT_EQ(writer->hasher().finalize(), entry_.hash);
}

TEST_F(StagedPartWriterTest, StagingNeedsALargeEnoughFileAndFreeBuffers) {
  auto first = open(memory_);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->staged());
  auto second = open(memory_, {}, PartWriter::NewRecord::no);
  ASSERT_NE(second, nullptr);
  // The second writer opens unstaged instead of failing when no buffers are left.
  EXPECT_FALSE(second->staged()) << "the budget holds one writer's buffers";
  second.reset();
  first.reset();
  // The threshold is one byte above the 35100-byte file, so this file is written unstaged and
  // takes no buffer.
  Staging large_only{content_.size() + 1, k_buffer, 2 * k_buffer};
  VerifiedFolders folders;
  auto small = PartWriter::open(memory_, folders, {"/i", "/i/data/big.pak", &entry_}, {}, PartWriter::NewRecord::no,
                                budget_, &large_only);
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(small.value()->staged());
  EXPECT_EQ(large_only.budget.held_bytes(), 0U);
}

// Each write of a staged file fails in turn, twice in a row (a full disk), so that a buffer written behind the
// writer's back fails again when it is written once more: after each failure the file holds a prefix of what the
// writer counts, the writer's count is unchanged, and the same call goes through once space is back.
TEST_F(StagedPartWriterTest, AFailedWriteAnywhereLeavesAWriterThatFinishesTheFile) {
  // Extent 4 comes before 3, so one put is held and goes out when 3 arrives.
  const std::uint32_t order[] = {0, 1, 2, 4, 3, 5};
  std::size_t writes = 0;
  std::size_t failures = 0;
  // The pass with nth == 1 runs without faults and counts the writes. Each later pass starts its
  // two failures at the nth write, so nth runs up to that count.
  for (std::size_t nth = 1; nth == 1 || nth <= writes; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    MemoryFileSystem memory;
    memory.add_folder("/i");
    FaultyFileSystem fs(memory);
    auto writer = open(fs);
    ASSERT_NE(writer, nullptr);
    if (writes > 0) fs.fail_calls(FsCall::file_write, nth, 2, k_error_disk_full);
    const auto part = [&] { return memory.file_text("/i/data/big.pak.vxpart").value_or(""); };
    // A flush goes through within three tries; after each failed one the file is still a prefix.
    const auto flush = [&] {
      auto flushed = writer->flush();
      for (int attempt = 0; !flushed.ok() && attempt < 2; ++attempt) {
        ++failures;
        EXPECT_EQ(part(), prefix(part().size()));
        flushed = writer->flush();
      }
      return outcome(flushed);
    };
    for (const std::uint32_t extent : order) {
      const std::uint64_t before = writer->written();
      auto put = writer->put(extent, extents_[extent]);
      for (int attempt = 0; !put.ok() && attempt < 2; ++attempt) {
        ++failures;
        EXPECT_EQ(put.failure().code, "VX-DISK-002");
        EXPECT_EQ(writer->written(), before);
        // Staged bytes need not be in the file yet, so the file may hold fewer bytes than counted,
        // never more.
        EXPECT_LE(part().size(), before);
        EXPECT_EQ(part(), prefix(part().size()));
        put = writer->put(extent, extents_[extent]);
      }
      ASSERT_TRUE(put.ok()) << put.failure().text();
      // Flushing after the ends 8000 and 25000 gives fault points on partial-block writes as well
      // as whole buffers.
      if (extent == 1 || extent == 2) {
        ASSERT_EQ(flush(), "ok");
        EXPECT_EQ(part(), prefix(writer->written()));
      }
    }
    ASSERT_EQ(flush(), "ok");
    EXPECT_EQ(part(), text_of(content_));
    EXPECT_EQ(writer->hasher().finalize(), entry_.hash);
    if (writes == 0) writes = fs.calls(FsCall::file_write);
  }
  EXPECT_GE(writes, 6U);
  EXPECT_GE(failures, writes);
}

TEST_F(StagedPartWriterTest, AStageThatCannotBeRefilledStopsTheWriterUntilItIsCutBack) {
  FaultyFileSystem fs(memory_);
  auto writer = open(fs);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->put(0, extents_[0]).ok());
  ASSERT_TRUE(writer->put(1, extents_[1]).ok());
  // Extent 2 writes its first two buffers itself: the second fails after the first went out, and refilling the
  // stage from the file fails too.
  fs.fail_call(FsCall::file_write, 2, k_error_disk_full);
  fs.fail_call(FsCall::file_read, 1, k_error_crc);
  EXPECT_EQ(writer->put(2, extents_[2]).failure().code, "VX-DISK-002");
  // Retrying finds that the stage could not be refilled. The writer refuses with VX-DISK-005, and
  // so does a flush, until cut_back.
  EXPECT_EQ(writer->put(2, extents_[2]).failure().code, "VX-DISK-005");
  EXPECT_EQ(writer->flush().failure().code, "VX-DISK-005");
  // Cut back to the 5000 bytes of extent 0, which went out with the first buffer; extent 1 onward
  // is put again.
  PartProgress progress{5000, 1, {}};
  progress.hasher.update(extents_[0]);
  ASSERT_EQ(outcome(writer->cut_back(progress)), "ok");
  for (std::uint32_t extent = 1; extent < 6; ++extent) ASSERT_TRUE(writer->put(extent, extents_[extent]).ok());
  ASSERT_EQ(outcome(writer->flush()), "ok");
  EXPECT_EQ(memory_.file_text("/i/data/big.pak.vxpart"), text_of(content_));
}

// ---------------------------------------------------------------------------------------------------------------

class ClassBWriterTest : public ::testing::Test {
 protected:
  // The exact-content rows create only /i, so the writer must create /i/cfg for small.ini.
  ClassBTarget target(ClassBMode mode, bool keep = false) const {
    ClassBTarget t;
    t.install_folder = "/i";
    t.file_path = "/i/cfg/small.ini";
    t.mode = mode;
    t.keep = keep;
    t.rename_retry = RenameRetry{50, 2000, 30000, 1};
    return t;
  }

  // Passed to every write_class_b_file call together with rename_retry.
  vx::testing::FakeClock clock_;
};

TEST_F(ClassBWriterTest, WritesTheExactContentWhateverItsLength) {
  struct Case {
    ClassBMode mode;
    bool keep;
    std::optional<std::string> existing;
    std::size_t length;
    ClassBOutcome expected;
    bool content_written;
    const char* comment;
  };
  const Case cases[] = {
      {ClassBMode::direct, false, std::nullopt, 0, ClassBOutcome::written, true, "an empty file"},
      {ClassBMode::direct, false, std::nullopt, 1, ClassBOutcome::written, true, "less than a sector"},
      {ClassBMode::direct, false, std::nullopt, 512, ClassBOutcome::written, true, "exactly a sector"},
      {ClassBMode::direct, false, std::nullopt, 262144 * 2 + 513, ClassBOutcome::written, true,
       "several buffers and a padded tail"},
      {ClassBMode::staged, false, "old content", 700, ClassBOutcome::written, true, "replaces what was there"},
      {ClassBMode::staged, true, "player's settings", 700, ClassBOutcome::kept, false,
       "a keep-flag file that exists keeps its content"},
      {ClassBMode::staged, true, std::nullopt, 700, ClassBOutcome::written, true, "a keep-flag file that is absent"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    fs.add_folder("/i");
    if (c.existing) fs.add_file("/i/cfg/small.ini", *c.existing);
    VerifiedFolders folders;
    const std::vector<std::uint8_t> content = pattern(c.length, 3);
    auto written = write_class_b_file(fs, folders, clock_, target(c.mode, c.keep), content);
    ASSERT_TRUE(written.ok()) << c.comment << ": " << written.failure().text();
    EXPECT_EQ(written.value(), c.expected) << c.comment;
    // In the kept row the file still holds the player's text.
    EXPECT_EQ(fs.file_text("/i/cfg/small.ini"), c.content_written ? text_of(content) : *c.existing) << c.comment;
    // Whatever the mode, no small.ini.vxpart may be left.
    EXPECT_FALSE(fs.file_text("/i/cfg/small.ini.vxpart")) << c.comment << ": no part file is left";
  }
}

// A staged file replaces a file that may be whole and in use: wherever the power goes off, the path holds the old
// content or the whole new content, never a partly written file.
TEST_F(ClassBWriterTest, APowerCutNeverLeavesAPartlyWrittenStagedFileInPlace) {
  const std::vector<std::uint8_t> content = pattern(262144 + 100, 9);
  std::size_t cuts = 0;
  // Each pass cuts the power one call later, until a pass finishes the write before its cut.
  for (std::size_t cut = 1;; ++cut) {
    MemoryFileSystem memory;
    memory.add_file("/i/cfg/small.ini", "old");
    FaultyFileSystem fs(memory);
    fs.cut_power_at(cut);
    VerifiedFolders folders;
    auto written = write_class_b_file(fs, folders, clock_, target(ClassBMode::staged), content);
    if (written.ok()) {
      // Any later sync of the folder (here a neighbour's first flush) makes the rename durable: the bytes it
      // put in place must be durable already.
      OpenOptions options;
      options.disposition = Disposition::create_new;
      options.write = true;
      auto neighbour = memory.open("/i/cfg/neighbour", options);
      ASSERT_TRUE(neighbour.ok() && neighbour.value()->flush().ok());
      neighbour.value().reset();
      // cut_power keeps only durable state, so what remains is what a restart would find.
      memory.cut_power();
      EXPECT_EQ(memory.file_text("/i/cfg/small.ini"), text_of(content));
      break;
    }
    ++cuts;
    memory.cut_power();
    // A cut at any call must leave either the old content or the whole new one.
    const std::optional<std::string> after = memory.file_text("/i/cfg/small.ini");
    EXPECT_TRUE(after == "old" || after == text_of(content)) << "power cut at call " << cut;
  }
  EXPECT_GE(cuts, 5U) << "every call of the write was a cut point";
}

TEST_F(ClassBWriterTest, ALinkInTheWayIsRefused) {
  MemoryFileSystem fs;
  fs.add_folder("/i");
  // The folder the file goes into is a link; direct mode must refuse it too.
  fs.add_link("/i/cfg");
  VerifiedFolders folders;
  auto written = write_class_b_file(fs, folders, clock_, target(ClassBMode::direct), pattern(10, 1));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.failure().code, "VX-FILE-003");
}

}  // namespace
}  // namespace vx::core::store
