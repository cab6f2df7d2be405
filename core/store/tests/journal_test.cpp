/*
 * Tests the update journal under ".vxupdate": a fixed-size file holding two record slots followed
 * by a fence value. Creation writes a whole image to "journal.bin.new" and renames it over the
 * journal; each commit then writes the fence and the record into the slot chosen by the parity of
 * seq. Reading picks the newest intact record that lies in the slot its seq names and reports the
 * highest seq seen anywhere. A writer remembers its first failure and refuses later commits. Most
 * tests use an in-memory file system, some through a FaultyFileSystem that fails chosen calls,
 * records them in order, or cuts power at the n-th call.
 */
#include "core/store/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

namespace fs = std::filesystem;
using format::JournalRecord;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;
using Bytes = std::vector<std::uint8_t>;

// Paths exist only inside the in-memory file system; the journal lives in the install folder's
// working folder.
const fs::path k_install = "/games/vx";
const fs::path k_journal = "/games/vx/.vxupdate/journal.bin";

// A record told apart from others by its cursor; seq is set by whoever writes it.
JournalRecord record_with(std::uint32_t cursor, std::uint32_t partial_bytes = 0) {
  JournalRecord record;
  record.file_count = 10;
  record.files_done = {0x03, 0x00};
  // The cursor is what tells records apart; the remaining fields are fixed so records with the
  // same cursor and seq compare equal.
  record.cursor = cursor;
  record.header = format::JournalHeader{};
  record.header->version = 12;
  // A nonzero partial_bytes adds one partial entry; the power-cut test compares its size with the
  // part file's durable length.
  if (partial_bytes != 0) record.partial = {{4, partial_bytes}};
  return record;
}

JournalRecord with_seq(JournalRecord record, std::uint64_t seq) {
  record.seq = seq;
  return record;
}

template <class T>
std::string outcome(const format::Result<T>& result) {
  return result.ok() ? "ok" : result.failure().text();
}

// The encoded record in slot `slot` of a 528384-byte image.
void put_in_slot(Bytes& image, std::uint64_t slot, const JournalRecord& record) {
  // The record is encoded and copied at slot * k_journal_slot_bytes, so the image must already be
  // full size.
  const format::Result<Bytes> bytes = format::encode_record(record);
  ASSERT_TRUE(bytes.ok());
  std::copy(bytes.value().begin(), bytes.value().end(),
            image.begin() + static_cast<std::ptrdiff_t>(slot * format::k_journal_slot_bytes));
}

// The encoded record in the slot its seq names.
void place(Bytes& image, const JournalRecord& record) { put_in_slot(image, record.seq % 2, record); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An absent file gives empty bytes.
Bytes bytes_of(const std::optional<std::string>& text) { return text ? Bytes(text->begin(), text->end()) : Bytes(); }

// Reads a little-endian 64-bit value, used to inspect the fence after the two slots.
std::uint64_t u64_at(const Bytes& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

class JournalTest : public ::testing::Test {
 protected:
  // The working folder exists in memory from the start; faulty_ wraps the same memory_, so writes
  // through either land in one store.
  JournalTest() { memory_.add_folder(k_install / ".vxupdate"); }

  // A failed read fails the test and returns a default JournalRead, letting the test continue.
  JournalRead read() {
    format::Result<JournalRead> read = read_journal(memory_, k_install);
    EXPECT_TRUE(read.ok()) << outcome(read);
    return read.ok() ? read.value() : JournalRead{};
  }

  // The seq of the record read_journal resumes, or 0.
  std::uint64_t resumed_seq() {
    const JournalRead journal = read();
    return journal.record ? journal.record->seq : 0;
  }

  Bytes journal_bytes() const { return bytes_of(memory_.file_text(k_journal)); }

  MemoryFileSystem memory_;
  FaultyFileSystem faulty_{memory_};
};

TEST_F(JournalTest, MissingJournalDoesNotExist) {
  const JournalRead journal = read();
  EXPECT_FALSE(journal.exists);
  EXPECT_FALSE(journal.record);
  EXPECT_EQ(journal.max_seq, 0U);
  // Without the working folder either.
  const format::Result<JournalRead> elsewhere = read_journal(memory_, "/nowhere");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(elsewhere.value().exists);
}

TEST_F(JournalTest, CreateWritesTheWholeImageThroughTheNewFile) {
  // A leftover ".new" file from an interrupted creation is overwritten and is gone once creation
  // succeeds.
  memory_.add_file("/games/vx/.vxupdate/journal.bin.new", "left over by an interrupted creation");
  // Passing 0 here gives a writer at seq 1.
  format::Result<JournalWriter> writer = create_journal(faulty_, k_install, record_with(1), 0, {});
  ASSERT_TRUE(writer.ok()) << outcome(writer);
  EXPECT_EQ(writer.value().seq(), 1U);
  EXPECT_TRUE(writer.value().is_open());

  // seq 1 lives in slot 1; slot 0 and the fence are zero.
  const Bytes image = journal_bytes();
  ASSERT_EQ(image.size(), format::k_journal_file_bytes);
  // Slot 0 is all zeros and the record in slot 1 begins with the bytes "VXJ2".
  EXPECT_TRUE(
      std::all_of(image.begin(), image.begin() + format::k_journal_slot_bytes, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(
      text_of(Bytes(image.begin() + format::k_journal_slot_bytes, image.begin() + format::k_journal_slot_bytes + 4)),
      "VXJ2");
  EXPECT_FALSE(memory_.exists("/games/vx/.vxupdate/journal.bin.new"));

  // Written, flushed and closed as ".new", then renamed with write-through, then opened for commits.
  std::vector<std::string> calls;
  for (const FaultyFileSystem::Record& r : faulty_.records()) {
    if (r.call == FsCall::rename) {
      calls.push_back("rename " + r.path.filename().string() + " -> " + r.to.filename().string() +
                      (r.write_through ? " write-through" : ""));
    } else if (r.call == FsCall::open || r.call == FsCall::file_write || r.call == FsCall::file_flush) {
      const char* what = r.call == FsCall::open ? "open " : r.call == FsCall::file_write ? "write " : "flush ";
      calls.push_back(what + r.path.filename().string());
    }
  }
  EXPECT_EQ(calls,
            (std::vector<std::string>{"open journal.bin.new", "write journal.bin.new", "flush journal.bin.new",
                                      "rename journal.bin.new -> journal.bin write-through", "open journal.bin"}));

  const JournalRead journal = read();
  EXPECT_TRUE(journal.exists);
  ASSERT_TRUE(journal.record);
  EXPECT_EQ(*journal.record, with_seq(record_with(1), 1));
  EXPECT_EQ(journal.max_seq, 1U);
}

TEST_F(JournalTest, CommitsAlternateSlotsBehindTheFence) {
  format::Result<JournalWriter> created = create_journal(memory_, k_install, record_with(1), 7, {});
  ASSERT_TRUE(created.ok());
  // The writer is moved out so the test can commit through it directly.
  JournalWriter writer = std::move(created).value();
  // A snapshot of the created image, used to show the slot holding seq 7 is left untouched by the
  // commit.
  const Bytes after_create = journal_bytes();

  ASSERT_EQ(outcome(writer.commit(record_with(2), {})), "ok");
  EXPECT_EQ(writer.seq(), 8U);
  Bytes image = journal_bytes();
  // seq 8 went to slot 0; slot 1 (seq 7) is untouched; the fence holds fence writes (0) + seq (7) + 1.
  EXPECT_TRUE(std::equal(image.begin() + format::k_journal_slot_bytes, image.begin() + 2 * format::k_journal_slot_bytes,
                         after_create.begin() + format::k_journal_slot_bytes));
  // The fence holds 0 + 7 + 1 = 8 after the first commit.
  EXPECT_EQ(u64_at(image, 2 * format::k_journal_slot_bytes), 8U);
  EXPECT_EQ(*read().record, with_seq(record_with(2), 8));

  ASSERT_EQ(outcome(writer.commit(record_with(3), {})), "ok");
  image = journal_bytes();
  EXPECT_EQ(writer.seq(), 9U);
  EXPECT_EQ(writer.fence_writes(), 2U);
  // Before the second commit fence_writes was 1 and the seq 8, so the fence now holds 1 + 8 + 1 =
  // 10.
  EXPECT_EQ(u64_at(image, 2 * format::k_journal_slot_bytes), 1U + 8U + 1U);
  EXPECT_EQ(image.size(), format::k_journal_file_bytes);
  const JournalRead journal = read();
  EXPECT_EQ(*journal.record, with_seq(record_with(3), 9));
  EXPECT_EQ(journal.max_seq, 9U);
}

TEST_F(JournalTest, DataFilesAreFlushedBeforeTheRecord) {
  memory_.add_file("/games/vx/.vxupdate/parts/a.part", "");
  OpenOptions options;
  options.write = true;
  // The part file is opened through faulty_, so its flushes show up in the same call record as the
  // journal's writes.
  IoResult<std::unique_ptr<IFile>> part = faulty_.open("/games/vx/.vxupdate/parts/a.part", options);
  ASSERT_TRUE(part.ok());
  IFile* const files[] = {part.value().get()};
  format::Result<JournalWriter> writer = create_journal(faulty_, k_install, record_with(1), 1, files);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value().commit(record_with(2), files).ok());

  // Each time the part file's flush comes before any write of the journal.
  std::vector<std::string> order;
  for (const FaultyFileSystem::Record& r : faulty_.records()) {
    if (r.call == FsCall::file_flush && r.path.extension() == ".part") order.push_back("part flushed");
    if (r.call == FsCall::file_write) order.push_back("write " + r.path.filename().string());
  }
  // Creation writes the ".new" image once; each commit writes journal.bin twice, the fence and
  // then the record, and the part file is flushed before each of these groups.
  EXPECT_EQ(order, (std::vector<std::string>{"part flushed", "write journal.bin.new", "part flushed",
                                             "write journal.bin", "write journal.bin"}));
}

TEST_F(JournalTest, NewestIntactSlotInItsOwnSlotIsResumed) {
  struct Case {
    const char* why;
    // Nullopt leaves the slot all zeros.
    std::optional<std::uint64_t> slot0;  // seq of the record in slot 0
    std::optional<std::uint64_t> slot1;
    bool damage_slot0_body;
    bool damage_slot1_body;
    std::uint64_t resumed;  // 0: none
    std::uint64_t max_seq;
  };
  const std::vector<Case> cases = {
      {"slot 0 holds 8, slot 1 holds 7", 8, 7, false, false, 8, 8},
      {"slot 0 holding 7 and slot 1 holding 8 are both misplaced", 7, 8, false, false, 0, 8},
      {"slot 0 holds 8 with a torn body", 8, 7, true, false, 7, 8},
      {"slot 1 holds 9, slot 0 holds 8", 8, 9, false, false, 9, 9},
      {"slot 1 holds 9 with a torn body", 8, 9, false, true, 8, 9},
      {"an odd seq in slot 0 is ignored", 7, std::nullopt, false, false, 0, 7},
      {"an even seq in slot 1 is ignored", 6, 8, false, false, 6, 8},
      {"seq 0 is never resumed", 0, std::nullopt, false, false, 0, 0},
      {"both torn", 8, 7, true, true, 0, 8},
      {"both empty", std::nullopt, std::nullopt, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes image(format::k_journal_file_bytes, 0);
    // Records in slot 0 carry cursor 100 and those in slot 1 cursor 101, so the cursor shows which
    // slot was resumed.
    if (c.slot0) put_in_slot(image, 0, with_seq(record_with(100), *c.slot0));
    if (c.slot1) put_in_slot(image, 1, with_seq(record_with(101), *c.slot1));
    // Flips one byte just past the slot's header, tearing the body while the header stays
    // readable.
    if (c.damage_slot0_body) image[format::k_journal_header_bytes + 10] ^= 0xFF;
    if (c.damage_slot1_body) image[format::k_journal_slot_bytes + format::k_journal_header_bytes + 10] ^= 0xFF;
    // add_file replaces the journal for each case.
    memory_.add_file(k_journal, text_of(image));

    const JournalRead journal = read();
    EXPECT_TRUE(journal.exists) << c.why;
    EXPECT_EQ(journal.record ? journal.record->seq : 0, c.resumed) << c.why;
    // Misplaced and torn records are not resumed, but their seqs still count toward max_seq; seq 0
    // counts as nothing.
    EXPECT_EQ(journal.max_seq, c.max_seq) << c.why;
    if (journal.record) {
      EXPECT_EQ(journal.record->cursor, journal.record->seq % 2 == 0 ? 100U : 101U) << c.why;
    }
  }
}

TEST_F(JournalTest, ShortFileReadsAsZerosBeyondItsEnd) {
  Bytes image(format::k_journal_file_bytes, 0);
  place(image, with_seq(record_with(5), 4));
  const format::Result<Bytes> record = format::encode_record(with_seq(record_with(5), 4));
  ASSERT_TRUE(record.ok());
  // The file is cut to the length of the encoded record in slot 0 (seq 4 goes to slot 0); the
  // missing rest reads as zeros.
  image.resize(record.value().size());
  memory_.add_file(k_journal, text_of(image));
  EXPECT_EQ(resumed_seq(), 4U);

  // An empty file exists but holds no record.
  memory_.add_file(k_journal, "");
  const JournalRead empty = read();
  EXPECT_TRUE(empty.exists);
  EXPECT_FALSE(empty.record);
}

TEST_F(JournalTest, ResumingAfterATornNewerSlotKeepsTheIntactRecord) {
  // Slot 1 holds 7; slot 0 holds a newer 8 whose header is intact but whose body was torn.
  Bytes image(format::k_journal_file_bytes, 0);
  place(image, with_seq(record_with(7), 7));
  place(image, with_seq(record_with(8), 8));
  // Tears slot 0's body, so seq 8 is not resumed but still raises max_seq to 8.
  image[format::k_journal_header_bytes + 20] ^= 0xFF;
  memory_.add_file(k_journal, text_of(image));

  const JournalRead journal = read();
  ASSERT_TRUE(journal.record);
  ASSERT_EQ(journal.record->seq, 7U);
  ASSERT_EQ(journal.max_seq, 8U);
  // A copy of slot 1, which must survive every interrupted commit unchanged.
  const Bytes intact(image.begin() + format::k_journal_slot_bytes, image.begin() + 2 * format::k_journal_slot_bytes);

  // A power cut at any call of the next commit still leaves 7 or the new 8; the intact slot is never written.
  for (std::size_t cut = 1;; ++cut) {
    // Each pass starts from the same image with power on, then opens a writer at seq 7 and cuts
    // power at call cut of the next commit.
    memory_.add_file(k_journal, text_of(image));
    faulty_.restore_power();
    // From seq 7 the next commit becomes seq 8 and goes to slot 0, overwriting the torn record
    // rather than the intact one.
    format::Result<JournalWriter> writer = open_journal(faulty_, k_install, journal.record->seq);
    ASSERT_TRUE(writer.ok()) << outcome(writer);
    faulty_.cut_power_at(cut);
    const bool committed = writer.value().commit(record_with(9), {}).ok();
    writer.value().close();
    faulty_.restore_power();

    const Bytes after = journal_bytes();
    EXPECT_TRUE(std::equal(intact.begin(), intact.end(), after.begin() + format::k_journal_slot_bytes))
        << "cut " << cut;
    const JournalRead again = read();
    ASSERT_TRUE(again.record) << "cut " << cut;
    if (committed) {
      EXPECT_EQ(*again.record, with_seq(record_with(9), 8));
      // The first cut the commit never reaches ends the loop.
      break;
    }
    EXPECT_TRUE(*again.record == with_seq(record_with(7), 7) || *again.record == with_seq(record_with(9), 8))
        << "cut " << cut;
  }
}

TEST_F(JournalTest, FailedCommitIsRememberedByItsWriterOnly) {
  ASSERT_TRUE(create_journal(faulty_, k_install, record_with(1), 1, {}).ok());
  format::Result<JournalWriter> opened = open_journal(faulty_, k_install, resumed_seq());
  ASSERT_TRUE(opened.ok());
  JournalWriter writer = std::move(opened).value();

  // The disk is full: the record's write fails.
  faulty_.fail_path(FsCall::file_write, "journal.bin", k_error_disk_full, /*pass=*/1);
  const format::Result<void> failed = writer.commit(record_with(2), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, "VX-DISK-002");
  // A failed commit leaves the writer's seq at 1.
  EXPECT_EQ(writer.seq(), 1U);
  ASSERT_TRUE(writer.failure());

  // Space is freed: this writer still fails the same way, without touching the disk.
  faulty_.clear_rules();
  // The call count shows the second commit returns the remembered failure without any file-system
  // call.
  const std::size_t calls = faulty_.calls();
  const format::Result<void> again = writer.commit(record_with(3), {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.failure(), failed.failure());
  EXPECT_EQ(faulty_.calls(), calls);
  // The durable record is still the one with cursor 1.
  EXPECT_EQ(read().record->cursor, 1U);

  // The store reopens: a new writer from the resumed record commits again.
  writer.close();
  // A new writer opened from the resumed seq 1 has no remembered failure and commits seq 2.
  format::Result<JournalWriter> reopened = open_journal(faulty_, k_install, resumed_seq());
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE(reopened.value().failure());
  ASSERT_EQ(outcome(reopened.value().commit(record_with(4), {})), "ok");
  EXPECT_EQ(*read().record, with_seq(record_with(4), 2));
}

TEST_F(JournalTest, EveryCommitStepFailsAndIsRemembered) {
  memory_.add_file("/games/vx/.vxupdate/parts/a.part", "");
  struct Case {
    const char* why;
    FsCall call;
    const char* suffix;
    std::size_t pass;
    std::uint32_t code;
    std::string expected_code;
  };
  const std::vector<Case> cases = {
      {"the data file's flush", FsCall::file_flush, "a.part", 0, k_error_io_device, "VX-DISK-006"},
      {"the fence write", FsCall::file_write, "journal.bin", 0, k_error_disk_full, "VX-DISK-002"},
      {"the fence flush", FsCall::file_flush, "journal.bin", 0, k_error_io_device, "VX-DISK-006"},
      {"the record write", FsCall::file_write, "journal.bin", 1, k_error_not_ready, "VX-DISK-005"},
      {"the record flush", FsCall::file_flush, "journal.bin", 1, k_error_io_device, "VX-DISK-006"},
  };
  for (const Case& c : cases) {
    faulty_.clear_rules();
    // Each case recreates the journal over the previous one with a fresh writer at seq 1.
    ASSERT_TRUE(create_journal(faulty_, k_install, record_with(1), 1, {}).ok());
    OpenOptions options;
    options.write = true;
    IoResult<std::unique_ptr<IFile>> part = faulty_.open("/games/vx/.vxupdate/parts/a.part", options);
    ASSERT_TRUE(part.ok());
    IFile* const files[] = {part.value().get()};
    format::Result<JournalWriter> writer = open_journal(faulty_, k_install, 1);
    ASSERT_TRUE(writer.ok());

    faulty_.fail_path(c.call, c.suffix, c.code, c.pass);
    const format::Result<void> failed = writer.value().commit(record_with(2), files);
    ASSERT_FALSE(failed.ok()) << c.why;
    EXPECT_EQ(failed.failure().code, c.expected_code) << c.why;
    EXPECT_EQ(writer.value().seq(), 1U) << c.why;
    faulty_.clear_rules();
    // After the rules are cleared, the next commit still returns the same failure.
    EXPECT_EQ(writer.value().commit(record_with(3), files).failure(), failed.failure()) << c.why;
    // What is durable is the record before the failed commit.
    memory_.cut_power();
    EXPECT_EQ(*read().record, with_seq(record_with(1), 1)) << c.why;
  }
}

TEST_F(JournalTest, UnencodableRecordIsRememberedToo) {
  format::Result<JournalWriter> writer = create_journal(memory_, k_install, record_with(1), 1, {});
  ASSERT_TRUE(writer.ok());
  JournalRecord huge = record_with(2);
  // 65536 part states are more than a slot can encode, so the commit fails before writing, and the
  // failure is remembered like any other.
  huge.part_states.assign(65536, 1);
  EXPECT_EQ(outcome(writer.value().commit(huge, {})), "VX-APP-099: Journal slot: too many stages");
  EXPECT_EQ(outcome(writer.value().commit(record_with(3), {})), "VX-APP-099: Journal slot: too many stages");
  // Nothing reached the slot.
  EXPECT_EQ(*read().record, with_seq(record_with(1), 1));

  // Creation refuses the same record.
  EXPECT_EQ(outcome(create_journal(memory_, k_install, huge, 1, {})), "VX-APP-099: Journal slot: too many stages");
}

TEST_F(JournalTest, ClosedAndFailedWritersRefuseCommits) {
  JournalWriter never_opened;
  // A default writer was never opened and refuses commits as closed.
  EXPECT_EQ(outcome(never_opened.commit(record_with(1), {})), "VX-APP-099: The journal is closed.");

  format::Result<JournalWriter> created = create_journal(memory_, k_install, record_with(1), 1, {});
  ASSERT_TRUE(created.ok());
  JournalWriter writer = std::move(created).value();
  writer.remember_failure(format::make_failure("VX-DISK-006", "Cannot flush \"a.part\""));
  // Only the first remembered failure is kept, so the later one is ignored.
  writer.remember_failure(format::make_failure("VX-DISK-005", "later"));
  EXPECT_EQ(outcome(writer.commit(record_with(2), {})), "VX-DISK-006: Cannot flush \"a.part\"");
  writer.close();
  EXPECT_FALSE(writer.is_open());
  // After close, a commit returns the remembered failure rather than the closed message.
  EXPECT_EQ(outcome(writer.commit(record_with(2), {})), "VX-DISK-006: Cannot flush \"a.part\"");
}

TEST_F(JournalTest, OpenGrowsAShortFileAndFailsWithoutOne) {
  // A five-byte journal is grown to full size when opened; the writer at seq 3 commits seq 4 into
  // slot 0.
  memory_.add_file(k_journal, "short");
  format::Result<JournalWriter> writer = open_journal(memory_, k_install, 3);
  ASSERT_TRUE(writer.ok()) << outcome(writer);
  EXPECT_EQ(journal_bytes().size(), format::k_journal_file_bytes);
  ASSERT_TRUE(writer.value().commit(record_with(4), {}).ok());
  EXPECT_EQ(*read().record, with_seq(record_with(4), 4));

  // With no journal file at all, opening fails with VX-DISK-006.
  const format::Result<JournalWriter> missing = open_journal(memory_, "/elsewhere", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().code, "VX-DISK-006");
}

TEST_F(JournalTest, ReadFailuresAreConverted) {
  ASSERT_TRUE(create_journal(memory_, k_install, record_with(1), 1, {}).ok());
  // The first open fails with access denied, giving VX-FILE-003.
  faulty_.fail_call(FsCall::open, 1, k_error_access_denied);
  EXPECT_EQ(read_journal(faulty_, k_install).failure().code, "VX-FILE-003");
  faulty_.clear_rules();
  // The first read fails with an I/O device error, giving VX-DISK-006 with a detail naming the
  // journal.
  faulty_.fail_call(FsCall::file_read, 1, k_error_io_device);
  const format::Result<JournalRead> failed = read_journal(faulty_, k_install);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, "VX-DISK-006");
  EXPECT_TRUE(failed.failure().detail.starts_with("Cannot read \"/games/vx/.vxupdate/journal.bin\""))
      << outcome(failed);
}

TEST_F(JournalTest, DeleteRemovesBothFiles) {
  ASSERT_TRUE(create_journal(memory_, k_install, record_with(1), 1, {}).ok());
  memory_.add_file("/games/vx/.vxupdate/journal.bin.new", "left over");
  ASSERT_EQ(outcome(delete_journal(memory_, k_install)), "ok");
  EXPECT_FALSE(memory_.exists(k_journal));
  EXPECT_FALSE(memory_.exists("/games/vx/.vxupdate/journal.bin.new"));
  EXPECT_FALSE(read().exists);
  // Nothing to delete is not a failure.
  EXPECT_EQ(outcome(delete_journal(memory_, k_install)), "ok");

  // A failure on the journal is returned; the ".new" file is still removed.
  memory_.add_file(k_journal, "x");
  memory_.add_file("/games/vx/.vxupdate/journal.bin.new", "y");
  // Removing journal.bin fails with access denied; the failure is returned, yet the ".new" file is
  // still removed.
  faulty_.fail_path(FsCall::remove_file, "journal.bin", k_error_access_denied);
  EXPECT_EQ(delete_journal(faulty_, k_install).failure().code, "VX-FILE-003");
  EXPECT_FALSE(memory_.exists("/games/vx/.vxupdate/journal.bin.new"));
}

// Declared here so the test below can call it before its definition.
void power_cuts_over(const fs::path& part_path, bool old_journal);

// The power goes off at every call of a creation (over an older journal, or none) followed by three commits, each
// commit counting more bytes of a part file. After the cut the journal holds the last acknowledged record or the one
// being written, never anything else, and the part file holds every byte the readable record counts.
TEST_F(JournalTest, PowerCutAtEveryCallLeavesTheLastOrTheNextRecord) {
  const fs::path part_path = "/games/vx/.vxupdate/parts/a.part";
  for (const bool old_journal : {true, false}) {
    SCOPED_TRACE(old_journal ? "over an older journal" : "without a journal");
    power_cuts_over(part_path, old_journal);
  }
}

// Each pass builds a fresh store, cuts power at call cut of the update, then checks what was left
// durable; a pass that finishes with power on ends the loop.
void power_cuts_over(const fs::path& part_path, bool old_journal) {
  for (std::size_t cut = 1;; ++cut) {
    MemoryFileSystem memory;
    memory.add_folder(k_install / ".vxupdate/parts");
    memory.add_file(part_path, "");
    std::optional<JournalRecord> acknowledged;
    // The older journal holds seq 6 in slot 0, which counts as acknowledged from the start.
    if (old_journal) {
      Bytes old_image(format::k_journal_file_bytes, 0);
      place(old_image, with_seq(record_with(50), 6));
      memory.add_file(k_journal, text_of(old_image));
      acknowledged = with_seq(record_with(50), 6);
    }
    FaultyFileSystem faulty(memory);

    OpenOptions options;
    options.write = true;
    IoResult<std::unique_ptr<IFile>> part = faulty.open(part_path, options);
    ASSERT_TRUE(part.ok());
    IFile* const files[] = {part.value().get()};
    // The cut is set after setup, so only the update's own calls are counted.
    faulty.cut_power_at(cut);

    std::optional<JournalRecord> attempted = with_seq(record_with(1, 100), 1);
    std::uint32_t part_bytes = 100;
    bool done = false;
    // The part file gets 100 bytes of value 1 before creation records 100 bytes at seq 1.
    if (part.value()->write_at(0, Bytes(100, 1)).ok()) {
      format::Result<JournalWriter> writer = create_journal(faulty, k_install, record_with(1, 100), 0, files);
      if (writer.ok()) {
        acknowledged = attempted;
        done = true;
        // Steps 2 to 4 each append 100 bytes and then commit a record counting them; e.g. step 3
        // writes bytes 200 to 299 and records 300 at seq 3.
        for (std::uint32_t step = 2; step <= 4 && done; ++step) {
          part_bytes += 100;
          attempted = with_seq(record_with(step, part_bytes), step);
          done = part.value()->write_at(part_bytes - 100, Bytes(100, static_cast<std::uint8_t>(step))).ok() &&
                 writer.value().commit(record_with(step, part_bytes), files).ok();
          if (done) acknowledged = attempted;
        }
      }
    }
    // The part file is closed before the durable state is read.
    part.value().reset();
    const bool power_was_cut = faulty.power_is_cut();
    faulty.restore_power();

    const format::Result<JournalRead> journal = read_journal(memory, k_install);
    ASSERT_TRUE(journal.ok()) << "cut " << cut;
    // A missing record is only possible with no old journal and nothing acknowledged, and then the
    // journal file must not exist.
    if (!journal.value().record) {
      // Only before anything was acknowledged, and then there is no journal at all.
      EXPECT_FALSE(acknowledged) << "cut " << cut;
      EXPECT_FALSE(journal.value().exists) << "cut " << cut;
      continue;
    }
    const JournalRecord& found = *journal.value().record;
    EXPECT_TRUE(found == acknowledged || found == attempted) << "cut " << cut << ": cursor " << *found.cursor;
    const std::size_t durable = memory.file_text(part_path).value_or("").size();
    const std::size_t counted = found.partial.empty() ? 0 : found.partial[0].size;
    // The part file must hold at least as many durable bytes as the found record counts, which
    // holds only if the part flush came before the record.
    EXPECT_GE(durable, counted) << "cut " << cut;
    if (!power_was_cut) {
      EXPECT_TRUE(done);
      // An uncut run ends with seq 4 counting 400 bytes.
      EXPECT_EQ(found, with_seq(record_with(4, 400), 4));
      break;
    }
  }
}

TEST(JournalRealFileTest, CreateCommitReadOnDisk) {
  vx::testing::TempDir dir;
  const fs::path install = dir / "game";
  fs::create_directories(install / ".vxupdate");
  IFileSystem& local = platform::local_file_system();
  // On the real disk, creation passing 1 gives seq 1 and the commit gives seq 2; afterwards the
  // file is full size and no ".new" file remains.
  format::Result<JournalWriter> writer = create_journal(local, install, record_with(1), 1, {});
  ASSERT_TRUE(writer.ok()) << outcome(writer);
  ASSERT_TRUE(writer.value().commit(record_with(2), {}).ok());
  writer.value().close();
  EXPECT_EQ(fs::file_size(journal_path(install)), format::k_journal_file_bytes);
  EXPECT_FALSE(fs::exists(new_journal_path(install)));

  const format::Result<JournalRead> journal = read_journal(local, install);
  ASSERT_TRUE(journal.ok()) << outcome(journal);
  ASSERT_TRUE(journal.value().record);
  EXPECT_EQ(*journal.value().record, with_seq(record_with(2), 2));

  // Reopening from the resumed seq 2 commits seq 3, and deletion removes the journal.
  format::Result<JournalWriter> reopened = open_journal(local, install, journal.value().record->seq);
  ASSERT_TRUE(reopened.ok()) << outcome(reopened);
  ASSERT_TRUE(reopened.value().commit(record_with(3), {}).ok());
  reopened.value().close();
  EXPECT_EQ(*read_journal(local, install).value().record, with_seq(record_with(3), 3));
  ASSERT_TRUE(delete_journal(local, install).ok());
  EXPECT_FALSE(fs::exists(journal_path(install)));
}

}  // namespace
}  // namespace vx::core::store
