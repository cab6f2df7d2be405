/*
 * Tests check_journal_record with a table of single-field changes. fitting_record places each
 * field at the edge that small_manifest and small_plan allow, so each case pushes exactly one
 * check over its limit. The expected text is the reason with the shared code prefix, or "ok" for
 * edge values that must still pass. Two more tests show that a partial plan's item count comes
 * from its selection, and that a plan whose write modes don't match the manifest is refused before
 * any section is examined.
 */
#include "format/journal_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::format {
namespace {

// Three files (10 bytes in 2 extents, 0 bytes, 20 bytes in 1 extent) over three blobs; the plan skips file 1 and
// has two parts over five items.
Manifest small_manifest() {
  Manifest manifest;
  // Blob 0's stored size of 50 is the limit the PARTIAL size cases probe: 50 passes and 51 fails.
  manifest.blobs = {{ContentKey{}, 100, 50}, {ContentKey{}, 100, 60}, {ContentKey{}, 100, 70}};
  manifest.files = {
      {"a.bin", 10, ContentKey{}, {{0, 0, 5}, {1, 0, 5}}, 0},
      {"b.bin", 0, ContentKey{}, {}, 0},
      {"c.bin", 20, ContentKey{}, {{2, 0, 20}}, 0},
  };
  // The item count of a full plan, so cursor 5 is the largest value accepted.
  manifest.seq_count = 5;
  return manifest;
}

Plan small_plan() {
  Plan plan;
  // Only the first byte is set, so a case can point a HEADER at another manifest by changing that
  // byte alone.
  plan.manifest_b3.bytes[0] = 9;
  plan.cuts = {3};
  // File 1 is skipped, so an ACTIVE entry for it fails even though its index is in range.
  plan.write_modes = {WriteMode::staged, WriteMode::skip, WriteMode::staged};
  return plan;
}

// Passed as part_count. It must agree with the two part states in fitting_record.
constexpr std::uint32_t k_parts = 2;

JournalRecord fitting_record() {
  JournalRecord record;
  record.seq = 4;
  JournalHeader header;
  header.manifest_b3 = small_plan().manifest_b3;
  record.header = header;
  // One state per part, at the top value 2 and a middle value 1.
  record.part_states = {2, 1};
  record.file_count = 3;
  // Bit 1 marks the skipped file 1 as done and leaves files 0 and 2 open for their ACTIVE entries.
  // Setting bit 0 makes entry 0 fail, and bit 3 lies beyond the 3 files.
  record.files_done = {0b010};
  // Files 0 and 2 in ascending order. Each is at its file's limits: 2 extents and 10 bytes, then 1
  // extent and 20 bytes, as the K and byte cases show by going one past them.
  record.active = {{0, 0, 2, 10, 0, {}, false}, {2, 1, 1, 20, 0, {}, false}};
  // Blob 0 sits exactly at its stored size of 50.
  record.partial = {{0, 50}, {2, 1}};
  record.parked = {{1, 2, 0, 0}};
  record.cursor = 5;
  // Repeats file 1, which is accepted because RECENT is checked for range only.
  record.recent = {1, 1, 2};
  // Progress 3 with all_files set equals the file count of 3, which is the largest value accepted.
  record.reverify = JournalReverify{3, true, {}};
  return record;
}

TEST(JournalCheckTest, RecordAgainstManifestAndPlan) {
  struct Case {
    const char* why;
    void (*change)(JournalRecord&);
    std::string expected;  // "ok" or the reason
  };
  const std::vector<Case> cases = {
      {"every field at its limit", [](JournalRecord&) {}, "ok"},
      {"no HEADER, no cursor, no queue",
       [](JournalRecord& r) {
         r.header.reset();
         r.cursor.reset();
         r.reverify.reset();
       },
       "ok"},
      {"a HEADER for another manifest", [](JournalRecord& r) { r.header->manifest_b3.bytes[0] = 8; },
       "it names another manifest"},
      {"FILES_DONE for four files", [](JournalRecord& r) { r.file_count = 4; },
       "FILES_DONE does not match the manifest's files"},
      {"FILES_DONE without its byte", [](JournalRecord& r) { r.files_done.clear(); },
       "FILES_DONE does not match the manifest's files"},
      {"FILES_DONE with a bit beyond the files", [](JournalRecord& r) { r.files_done[0] |= 0x08; },
       "FILES_DONE does not match the manifest's files"},
      {"one part state for two parts", [](JournalRecord& r) { r.part_states.pop_back(); },
       "the part states do not match the plan's parts"},
      {"no part states for two parts", [](JournalRecord& r) { r.part_states.clear(); },
       "the part states do not match the plan's parts"},
      {"a part state 3", [](JournalRecord& r) { r.part_states[0] = 3; },
       "the part states do not match the plan's parts"},
      {"ACTIVE file 3 of 3", [](JournalRecord& r) { r.active[1].file = 3; },
       "an ACTIVE file is out of range or out of order"},
      {"ACTIVE file far out of range", [](JournalRecord& r) { r.active[1].file = 0xFFFFFFFF; },
       "an ACTIVE file is out of range or out of order"},
      {"ACTIVE files descending", [](JournalRecord& r) { std::swap(r.active[0], r.active[1]); },
       "an ACTIVE file is out of range or out of order"},
      {"ACTIVE file twice", [](JournalRecord& r) { r.active[1].file = 0; },
       "an ACTIVE file is out of range or out of order"},
      {"ACTIVE K above the extent count", [](JournalRecord& r) { r.active[0].extents_written = 3; },
       "an ACTIVE record does not match its file"},
      {"ACTIVE bytes above the file size", [](JournalRecord& r) { r.active[1].bytes_written = 21; },
       "an ACTIVE record does not match its file"},
      {"ACTIVE state 2", [](JournalRecord& r) { r.active[0].state = 2; }, "an ACTIVE record does not match its file"},
      {"ACTIVE for a done file", [](JournalRecord& r) { r.files_done[0] |= 0b001; },
       "an ACTIVE record does not match its file"},
      {"ACTIVE for a skipped file", [](JournalRecord& r) { r.active[0].file = 1; },
       "an ACTIVE record does not match its file"},
      {"PARTIAL blob 3 of 3", [](JournalRecord& r) { r.partial[1].blob = 3; }, "a PARTIAL blob is out of range"},
      {"PARTIAL blob twice", [](JournalRecord& r) { r.partial[1].blob = 0; }, "a PARTIAL blob is out of range"},
      {"PARTIAL size above the stored size", [](JournalRecord& r) { r.partial[0].size = 51; },
       "a PARTIAL size exceeds its blob"},
      {"PARKED blob out of range", [](JournalRecord& r) { r.parked[0].blob = 7; }, "a PARKED blob is out of range"},
      {"PARKED blob twice", [](JournalRecord& r) { r.parked.push_back(r.parked[0]); }, "a PARKED blob is out of range"},
      {"cursor past the items", [](JournalRecord& r) { r.cursor = 6; }, "the cursor is beyond the plan's items"},
      {"RECENT file out of range", [](JournalRecord& r) { r.recent.push_back(3); }, "a RECENT file is out of range"},
      {"REVERIFY file out of range",
       [](JournalRecord& r) {
         // File 3 is one past the last index, although file 0 before it is valid.
         r.reverify->files = {0, 3};
       },
       "the REVERIFY queue does not match the manifest's files"},
      {"REVERIFY progress past every file", [](JournalRecord& r) { r.reverify->progress = 4; },
       "the REVERIFY queue does not match the manifest's files"},
      {"REVERIFY progress past its list",
       [](JournalRecord& r) {
         // With all_files false the bound is the list length of 1, so progress 2 fails even though
         // 2 is below the file count.
         r.reverify = JournalReverify{2, false, {0}};
       },
       "the REVERIFY queue does not match the manifest's files"},
      {"REVERIFY progress at the end of its list",
       [](JournalRecord& r) {
         // Progress equal to the list length is the largest value accepted.
         r.reverify = JournalReverify{1, false, {0}};
       },
       "ok"},
  };
  // Each case starts from a fresh fitting record, so changes never carry over from one case to the
  // next.
  for (const Case& c : cases) {
    JournalRecord record = fitting_record();
    c.change(record);
    const Result<void> result = check_journal_record(record, small_manifest(), small_plan(), k_parts);
    // Compares the full failure text, so both the code and the exact reason wording are checked.
    EXPECT_EQ(result.ok() ? "ok" : result.failure().text(),
              c.expected == "ok" ? "ok" : "VX-APP-099: Journal record: " + c.expected)
        << c.why;
  }
}

TEST(JournalCheckTest, ItemCountFollowsTheSelection) {
  Plan plan = small_plan();
  plan.full = false;
  // Two selected items, so the bound is 2 rather than seq_count 5: cursor 2 passes and 3 fails.
  plan.selection = {1, 4};
  JournalRecord record = fitting_record();
  record.cursor = 2;
  EXPECT_TRUE(check_journal_record(record, small_manifest(), plan, k_parts).ok());
  record.cursor = 3;
  EXPECT_FALSE(check_journal_record(record, small_manifest(), plan, k_parts).ok());
}

TEST(JournalCheckTest, PlanForAnotherManifestIsRefused) {
  Plan plan = small_plan();
  // Leaves two modes for three files. The check fails here even though every record field fits.
  plan.write_modes.pop_back();
  const Result<void> result = check_journal_record(fitting_record(), small_manifest(), plan, k_parts);
  ASSERT_FALSE(result.ok());
  // detail holds the reason without the code prefix that text() adds.
  EXPECT_EQ(result.failure().detail, "Journal record: the plan does not match the manifest");
}

}  // namespace
}  // namespace vx::format
