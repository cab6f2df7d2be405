#include "core/store/part_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error_codes.h"
#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;

const std::filesystem::path k_install = "/games/vx";
constexpr std::uint32_t k_blob = 7;
const std::string k_out_of_order = "VX-APP-099: A checkpoint write is out of order.";
const std::string k_drive_gone = "VX-DISK-005: The install drive is not available. Reconnect it to continue.";

format::ContentKey key_of(std::uint8_t seed) {
  format::ContentKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

const format::ContentKey k_key = key_of(0xA0);

// Seeded bytes that stand for a blob's compressed body.
std::vector<std::uint8_t> blob_bytes(std::size_t size, std::uint32_t seed = 42) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const std::uint8_t> piece(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
  return std::span<const std::uint8_t>(bytes).subspan(offset, size);
}

template <class T>
std::string outcome(const format::Result<T>& result) {
  return result.ok() ? "ok" : result.failure().text();
}

std::string part_path() { return blob_part_path(k_install, k_key).native(); }

class PartFileTest : public ::testing::Test {
 protected:
  PartFileTest() { memory_.add_folder(k_install); }

  // A part file whose file already holds `on_disk` bytes of the blob, of which a durable record counts
  // `committed`.
  std::shared_ptr<PartFile> open(std::uint32_t stored_size, std::size_t on_disk, std::uint64_t committed) {
    if (on_disk > 0) memory_.add_file(part_path(), text_of(piece(blob_, 0, on_disk)));
    auto part = open_part_file(memory_, folders_, k_install, k_blob, k_key, stored_size, committed);
    EXPECT_TRUE(part.ok()) << outcome(part);
    return part.ok() ? *part : nullptr;
  }

  MemoryFileSystem memory_;
  VerifiedFolders folders_;
  std::vector<std::uint8_t> blob_ = blob_bytes(4000);
};

TEST(BlobPartPath, NamesTheFileByTheKeysHex) {
  EXPECT_EQ(blob_part_path(k_install, k_key).native(),
            "/games/vx/.vxupdate/parts/a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf.part");
}

TEST(StoreFileNames, SitBesideTheGameFile) {
  EXPECT_EQ(class_a_part_path("/games/vx/bin/game.exe").native(), "/games/vx/bin/game.exe.vxpart");
  EXPECT_EQ(damaged_file_path("/games/vx/bin/game.exe").native(), "/games/vx/bin/game.exe.vxbad");
}

// A write must continue the file: it may start anywhere up to the end (overwriting what a restarted transfer
// sends again) but never leave a gap, and never end past the blob's stored size.
TEST_F(PartFileTest, WritesContinueTheFileWithinTheStoredSize) {
  const struct {
    std::uint32_t stored_size;
    std::uint64_t offset;
    std::size_t length;
    std::string expected;
    std::uint64_t size_after;
    const char* comment;
  } cases[] = {
      {2000, 900, 100, "ok", 1000, "at the end"},
      {2000, 1000, 10, k_out_of_order, 900, "a gap of 100 bytes"},
      {2000, 901, 1, k_out_of_order, 900, "a gap of one byte"},
      {2000, 500, 100, "ok", 900, "an overwrite keeps the larger end"},
      {2000, 500, 600, "ok", 1100, "an overwrite that runs past the end"},
      {2000, 0, 0, "ok", 900, "nothing to write"},
      {1000, 900, 100, "ok", 1000, "ends exactly at the stored size"},
      {1000, 900, 101, k_out_of_order, 900, "ends one byte past the stored size"},
      {900, 900, 1, k_out_of_order, 900, "the file is full"},
      {2000, ~std::uint64_t{0} - 2, 4, k_out_of_order, 900, "an offset whose end would wrap"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.add_file(part_path(), text_of(piece(blob_, 0, 900)));
    auto part = open_part_file(fs, folders_, k_install, k_blob, k_key, c.stored_size, 900);
    ASSERT_TRUE(part.ok()) << c.comment;
    // The blob's own bytes where it has them, so that an overwrite leaves the file's text as the blob's prefix.
    std::vector<std::uint8_t> bytes(c.length, 0xEE);
    for (std::size_t i = 0; i < c.length && c.offset + i < blob_.size(); ++i) bytes[i] = blob_[c.offset + i];
    EXPECT_EQ(outcome((*part)->write(c.offset, bytes)), c.expected) << c.comment;
    EXPECT_EQ((*part)->state().size, c.size_after) << c.comment;
    EXPECT_EQ(fs.file_text(part_path()), text_of(piece(blob_, 0, c.size_after))) << c.comment;
    EXPECT_EQ((*part)->state().committed, 900U) << c.comment << ": a write commits nothing";
  }
}

TEST_F(PartFileTest, AFailedWriteLeavesTheSizeAndReportsTheDiskFailure) {
  FaultyFileSystem fs(memory_);
  auto part = open_part_file(fs, folders_, k_install, k_blob, k_key, 4000, 0);
  ASSERT_TRUE(part.ok());
  ASSERT_TRUE((*part)->write(0, piece(blob_, 0, 100)).ok());
  fs.fail_call(FsCall::file_write, 1, k_error_disk_full);
  EXPECT_EQ(outcome((*part)->write(100, piece(blob_, 100, 100))),
            "VX-DISK-002: Cannot write \"" + part_path() + "\": There is not enough space on the disk. (0x00000070)");
  EXPECT_EQ((*part)->state().size, 100U);
  EXPECT_TRUE((*part)->write(100, piece(blob_, 100, 100)).ok()) << "the same write later goes on at the end";
}

// The fault this guards against: a part file resumed after a restart that counted none of its bytes as
// committed, or trusted bytes that no durable record counted.
TEST_F(PartFileTest, OpeningKeepsExactlyTheBytesADurableRecordCounts) {
  const struct {
    std::size_t on_disk;  // 0: no file
    std::uint32_t stored_size;
    std::uint64_t committed;
    std::uint64_t kept;
    bool flushed;  // the cut was made durable
    const char* comment;
  } cases[] = {
      {1500, 4000, 900, 900, true, "bytes past the record's count are cut"},
      {900, 4000, 900, 900, false, "the file is exactly what the record counts"},
      {700, 4000, 900, 700, false, "a file shorter than the count keeps what it has"},
      {3000, 2000, 4000, 2000, true, "never more than the stored size"},
      {900, 4000, 0, 0, true, "no durable record counts the blob: nothing is trusted"},
      {0, 4000, 900, 0, false, "a missing file starts empty"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.add_folder(k_install);
    if (c.on_disk > 0) fs.add_file(part_path(), text_of(piece(blob_, 0, c.on_disk)));
    VerifiedFolders folders;
    auto part = open_part_file(fs, folders, k_install, k_blob, k_key, c.stored_size, c.committed);
    ASSERT_TRUE(part.ok()) << c.comment << ": " << outcome(part);
    EXPECT_EQ((*part)->state(), (PartFile::State{c.kept, c.kept, 0, 0, true})) << c.comment;
    EXPECT_EQ(fs.file_text(part_path()), text_of(piece(blob_, 0, c.kept))) << c.comment;
    EXPECT_EQ(fs.flushes().size(), c.flushed ? 1U : 0U) << c.comment;
    fs.cut_power();
    if (c.on_disk > 0) {
      EXPECT_EQ(fs.file_text(part_path()), text_of(piece(blob_, 0, c.kept))) << c.comment << ": after a power cut";
    }
  }
}

TEST_F(PartFileTest, ARestartResumesBehindTheCommittedPrefix) {
  auto part = open(4000, 0, 0);
  ASSERT_TRUE(part->write(0, piece(blob_, 0, 900)).ok());
  const PartFile::Sample sampled = part->sample();
  ASSERT_TRUE(part->flush().ok());
  part->mark_committed(sampled);  // the record counting 900 bytes is durable
  ASSERT_TRUE(part->write(900, piece(blob_, 900, 300)).ok());
  ASSERT_TRUE(part->flush().ok());  // durable, but no record counts it
  memory_.cut_power();

  VerifiedFolders folders;
  auto resumed = open_part_file(memory_, folders, k_install, k_blob, k_key, 4000, sampled.size);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ((*resumed)->state(), (PartFile::State{900, 900, 0, 0, true}));
  auto data = (*resumed)->read(0, 4000);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, std::vector<std::uint8_t>(blob_.begin(), blob_.begin() + 900));
  EXPECT_TRUE((*resumed)->write(900, piece(blob_, 900, 3100)).ok());
  EXPECT_EQ(memory_.file_text(part_path()), text_of(blob_));
}

TEST_F(PartFileTest, ResetEmptiesTheFileAndForgetsTheCommittedBytes) {
  auto part = open(4000, 900, 900);
  ASSERT_TRUE(part->write(900, piece(blob_, 900, 100)).ok());
  ASSERT_TRUE(part->reset().ok());
  EXPECT_EQ(part->state(), (PartFile::State{0, 0, 1, 1, true}));
  EXPECT_EQ(memory_.file_text(part_path()), "");
  EXPECT_EQ(outcome(part->write(10, piece(blob_, 10, 10))), k_out_of_order) << "after a reset the file starts at 0";
  EXPECT_TRUE(part->write(0, piece(blob_, 0, 10)).ok());
}

TEST_F(PartFileTest, ACommitCountsOnlyWhatItSampledOfTheSameGeneration) {
  const struct {
    bool reset_before_mark;
    PartFile::State after;
    const char* comment;
  } cases[] = {
      {false, {1200, 1000, 0, 0, true}, "the sampled size becomes committed, not the later end"},
      {true, {200, 0, 1, 1, true}, "a reset between sample and mark leaves committed at 0"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.add_file(part_path(), text_of(piece(blob_, 0, 1000)));
    auto part = open_part_file(fs, folders_, k_install, k_blob, k_key, 4000, 400);
    ASSERT_TRUE(part.ok());
    const PartFile::Sample sampled = (*part)->sample();
    EXPECT_EQ(sampled, (PartFile::Sample{400, 0}));
    ASSERT_TRUE((*part)->write(400, piece(blob_, 400, 600)).ok());
    const PartFile::Sample second = (*part)->sample();
    if (c.reset_before_mark) {
      ASSERT_TRUE((*part)->reset().ok());
    }
    ASSERT_TRUE((*part)->write(c.reset_before_mark ? 0 : 1000, piece(blob_, c.reset_before_mark ? 0 : 1000, 200)).ok());
    (*part)->mark_committed(second);
    EXPECT_EQ((*part)->state(), c.after) << c.comment;
  }
}

TEST_F(PartFileTest, ReadsGiveWhatTheFileHolds) {
  auto part = open(1000, 600, 600);
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t expected_size;
    const char* comment;
  } cases[] = {
      {0, 600, 600, "the committed prefix"},
      {100, 200, 200, "a piece of it"},
      {500, 400, 100, "a shorter file gives a shorter result"},
      {700, 100, 0, "past the end"},
      {0, ~std::uint64_t{0}, 600, "a huge length allocates no more than the stored size"},
      {5000, 10, 0, "past the stored size"},
  };
  for (const auto& c : cases) {
    auto data = part->read(c.offset, c.length);
    ASSERT_TRUE(data.ok()) << c.comment;
    EXPECT_EQ(data->size(), c.expected_size) << c.comment;
    if (c.expected_size > 0) {
      EXPECT_EQ(text_of(*data), text_of(piece(blob_, c.offset, c.expected_size))) << c.comment;
    }
  }
}

TEST_F(PartFileTest, EveryOperationOnAClosedPartFileIsADriveGoneFailure) {
  auto part = open(1000, 600, 600);
  part->close();
  EXPECT_EQ(outcome(part->write(600, piece(blob_, 600, 1))), k_drive_gone);
  EXPECT_EQ(outcome(part->reset()), k_drive_gone);
  EXPECT_EQ(outcome(part->read(0, 10)), k_drive_gone);
  EXPECT_EQ(outcome(part->flush()), k_drive_gone);
  EXPECT_FALSE(part->state().open);
  EXPECT_EQ(part->state().committed, 600U);
  EXPECT_EQ(memory_.file_text(part_path()), text_of(piece(blob_, 0, 600))) << "closing keeps the file";
}

TEST_F(PartFileTest, FailuresAreConvertedAndLeaveTheBookkeeping) {
  FaultyFileSystem fs(memory_);
  auto part = open_part_file(fs, folders_, k_install, k_blob, k_key, 4000, 0);
  ASSERT_TRUE(part.ok());
  ASSERT_TRUE((*part)->write(0, piece(blob_, 0, 100)).ok());
  fs.fail_call(FsCall::file_flush, 1, k_error_device_not_connected);
  EXPECT_EQ(outcome((*part)->flush()),
            "VX-DISK-005: Cannot flush \"" + part_path() + "\": The device is not connected. (0x0000048F)");
  fs.fail_call(FsCall::file_read, 1, k_error_io_device);
  EXPECT_EQ(outcome((*part)->read(0, 10)).substr(0, 12), "VX-DISK-006:");
  fs.fail_call(FsCall::file_set_size, 1, k_error_access_denied);
  EXPECT_EQ(outcome((*part)->reset()).substr(0, 12), "VX-FILE-003:");
  EXPECT_EQ((*part)->state(), (PartFile::State{100, 0, 1, 1, true})) << "the size stays; the generation moved on";
}

// Opening creates I/.vxupdate/parts below the install folder, but never through a link.
TEST(PartFileLinks, LinksOnTheWayOrInPlaceAreRefused) {
  const struct {
    std::filesystem::path link;
    const char* comment;
  } cases[] = {
      {k_install / ".vxupdate", "the working folder"},
      {k_install / ".vxupdate/parts", "the parts folder"},
      {blob_part_path(k_install, k_key), "the part file itself"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.add_folder(k_install);
    fs.add_link(c.link);
    const std::string refused =
        "VX-FILE-003: \"" + c.link.native() + "\" is a junction or symbolic link; refusing to follow it.";
    VerifiedFolders folders;
    EXPECT_EQ(outcome(open_part_file(fs, folders, k_install, k_blob, k_key, 100, 0)), refused) << c.comment;
    EXPECT_EQ(outcome(trim_part_file(fs, folders, k_install, k_key, 100, 0)), refused) << c.comment;
    EXPECT_EQ(outcome(remove_part_file(fs, folders, k_install, k_key)), refused) << c.comment;
    EXPECT_TRUE(fs.exists(c.link)) << c.comment << ": the link is left alone";
    EXPECT_TRUE(fs.writes().empty()) << c.comment;
  }
}

TEST(PartFileSweep, CutsOrDeletesEachFileToWhatARecordCounts) {
  const auto blob = blob_bytes(3000);
  const struct {
    std::size_t on_disk;  // 0: no file
    std::uint32_t stored_size;
    std::uint64_t committed;
    std::uint64_t kept;
    bool exists_after;
    const char* comment;
  } cases[] = {
      {2000, 3000, 1200, 1200, true, "cut to the record's count"},
      {2000, 1500, 1800, 1500, true, "cut to the stored size"},
      {1000, 3000, 1200, 1000, true, "shorter than the count: kept whole"},
      {2000, 3000, 0, 0, false, "not in the record: deleted"},
      {0, 3000, 1200, 0, false, "missing stays missing"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.add_folder(k_install);
    if (c.on_disk > 0) fs.add_file(part_path(), text_of(piece(blob, 0, c.on_disk)));
    VerifiedFolders folders;
    auto kept = trim_part_file(fs, folders, k_install, k_key, c.stored_size, c.committed);
    ASSERT_TRUE(kept.ok()) << c.comment << ": " << outcome(kept);
    EXPECT_EQ(*kept, c.kept) << c.comment;
    EXPECT_EQ(fs.exists(part_path()), c.exists_after) << c.comment;
    // A cut must survive a power cut; a lost delete is harmless, the next sweep deletes the file again.
    fs.cut_power();
    if (c.exists_after) {
      EXPECT_EQ(fs.file_text(part_path()), text_of(piece(blob, 0, c.kept))) << c.comment;
    }
  }
}

TEST(PartFileSweep, RemovingAFileThatIsGoneSucceeds) {
  MemoryFileSystem fs;
  fs.add_folder(k_install);
  VerifiedFolders folders;
  EXPECT_TRUE(remove_part_file(fs, folders, k_install, k_key).ok());
  fs.add_file(part_path(), "abc");
  EXPECT_TRUE(remove_part_file(fs, folders, k_install, k_key).ok());
  EXPECT_FALSE(fs.exists(part_path()));
}

// The checkpoint cycle as the store runs it: write, sample, flush, write the record (here a small stand-in
// record written atomically, as the journal is), mark committed. Whatever call the power goes off at, the next
// start finds a record and a part file whose counted prefix is the blob's own bytes, and at least as long as
// the last count the cycle had confirmed; the download then completes the blob from there.
TEST(PartFilePowerCut, TheCommittedPrefixSurvivesACutAtEveryCall) {
  constexpr std::uint32_t k_stored = 10000;
  const auto blob = blob_bytes(k_stored, 7);
  const std::filesystem::path record = k_install / ".vxupdate/record";

  const auto read_record = [&](IFileSystem& fs) -> std::uint64_t {
    const auto bytes = read_whole_file(fs, record, 64);
    return bytes.ok() ? std::stoull(std::string(bytes->begin(), bytes->end())) : 0;
  };
  // One session: resumes from the record, writes the rest in pieces (once going back to an earlier offset, as
  // a restarted transfer does) and commits after every second piece. Returns the last confirmed count.
  const auto session = [&](IFileSystem& fs) -> std::uint64_t {
    std::uint64_t confirmed = read_record(fs);
    VerifiedFolders folders;
    auto part = open_part_file(fs, folders, k_install, k_blob, k_key, k_stored, confirmed);
    if (!part.ok()) return confirmed;
    std::uint64_t offset = (*part)->state().size;
    bool went_back = false;
    for (int round = 1; offset < k_stored; ++round) {
      const std::size_t length = std::min<std::uint64_t>(1500, k_stored - offset);
      if (!(*part)->write(offset, piece(blob, offset, length)).ok()) return confirmed;
      offset += length;
      if (!went_back && offset > 4000) {
        offset -= 1000;
        went_back = true;
      }
      if (round % 2 != 0 && offset < k_stored) continue;
      const PartFile::Sample sampled = (*part)->sample();
      if (!(*part)->flush().ok()) return confirmed;
      const std::string text = std::to_string(sampled.size);
      if (!write_file_atomically(fs, record, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
               .ok()) {
        return confirmed;
      }
      (*part)->mark_committed(sampled);
      confirmed = (*part)->state().committed;
    }
    return confirmed;
  };

  std::size_t total_calls = 0;
  {
    MemoryFileSystem memory;
    memory.add_folder(k_install);
    FaultyFileSystem fs(memory);
    EXPECT_EQ(session(fs), k_stored);
    EXPECT_EQ(memory.file_text(part_path()), text_of(blob));
    total_calls = fs.calls();
  }
  ASSERT_GT(total_calls, 20U);
  for (std::size_t cut = 1; cut <= total_calls; ++cut) {
    MemoryFileSystem memory;
    memory.add_folder(k_install);
    FaultyFileSystem fs(memory);
    fs.cut_power_at(cut);
    const std::uint64_t confirmed = session(fs);
    ASSERT_TRUE(fs.power_is_cut()) << cut;
    fs.restore_power();

    const std::uint64_t counted = read_record(memory);
    EXPECT_GE(counted, confirmed) << "cut at call " << cut << ": a confirmed count was lost";
    VerifiedFolders folders;
    auto part = open_part_file(memory, folders, k_install, k_blob, k_key, k_stored, counted);
    ASSERT_TRUE(part.ok()) << cut;
    const PartFile::State state = (*part)->state();
    EXPECT_EQ(state.committed, state.size) << cut;
    EXPECT_GE(state.committed, confirmed) << "cut at call " << cut << ": the committed prefix did not survive";
    EXPECT_EQ(memory.file_text(part_path()), text_of(piece(blob, 0, state.size))) << cut;
    (*part)->close();
    EXPECT_EQ(session(memory), k_stored) << cut << ": the next session completes the blob";
    EXPECT_EQ(memory.file_text(part_path()), text_of(blob)) << cut;
  }
}

// Checkpoint writes and resets on one thread, commits on another: a commit never counts bytes of a generation
// that a reset ended, and committed never exceeds the file of its own generation.
TEST(PartFileThreads, CommitsAndWritesInterleave) {
  MemoryFileSystem memory;
  memory.add_folder(k_install);
  VerifiedFolders folders;
  const auto blob = blob_bytes(64000, 3);
  auto opened = open_part_file(memory, folders, k_install, k_blob, k_key, 64000, 0);
  ASSERT_TRUE(opened.ok());
  const std::shared_ptr<PartFile> part = *opened;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int pass = 0; pass < 3; ++pass) {
      for (std::uint64_t offset = 0; offset < 64000; offset += 1000) {
        EXPECT_TRUE(part->write(offset, piece(blob, offset, 1000)).ok());
      }
      if (pass < 2) {
        EXPECT_TRUE(part->reset().ok());
      }
    }
    done = true;
  });
  std::uint64_t commits = 0;
  while (!done || commits == 0) {
    const PartFile::Sample sampled = part->sample();
    EXPECT_TRUE(part->flush().ok());
    part->mark_committed(sampled);
    const PartFile::State state = part->state();
    if (state.committed_generation == state.generation) {
      EXPECT_LE(state.committed, state.size);
    }
    EXPECT_LE(state.committed_generation, state.generation);
    ++commits;
  }
  writer.join();
  const PartFile::Sample last = part->sample();
  part->mark_committed(last);
  EXPECT_EQ(part->state(), (PartFile::State{64000, 64000, 2, 2, true}));
}

}  // namespace
}  // namespace vx::core::store
