/*
 * Validates a decoded journal record against the manifest and plan it would be resumed with,
 * returning at the first mismatch. check_journal_record walks the record's sections in a fixed
 * order, and every refusal goes through bad_record, so all failures share one code and the
 * "Journal record: " prefix. Two anonymous helpers share the list checks: one checks that blob
 * indexes are in range and not repeated, the other checks only that file indexes are in range. The
 * plan-to-manifest check comes first because later steps index plan.write_modes by manifest file
 * index.
 */
#include "format/journal_check.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vx::format {
namespace {

// Wraps a reason in the single failure code used by every refusal here, so callers and tests tell
// failures apart by the reason text alone.
Failure bad_record(std::string_view reason) {
  return make_failure("VX-APP-099", "Journal record: " + std::string(reason));
}

// Whether every blob in `blobs` is below `blob_count` and none appears twice.
template <class Entry>
bool blobs_valid(const std::vector<Entry>& entries, std::size_t blob_count) {
  // Copies the indexes out so that sorting leaves the caller's entries in their order. The range
  // test runs during the copy and returns at the first index at or above blob_count.
  std::vector<std::uint32_t> blobs;
  blobs.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (entry.blob >= blob_count) return false;
    blobs.push_back(entry.blob);
  }
  // Sorting puts equal indexes next to each other, so adjacent_find finds any repeat: {2, 0, 2}
  // sorts to {0, 2, 2} and fails.
  std::sort(blobs.begin(), blobs.end());
  return std::adjacent_find(blobs.begin(), blobs.end()) == blobs.end();
}

// True for an empty list. Checks range only, not order or repeats, so RECENT may name a file more
// than once.
bool files_below(const std::vector<std::uint32_t>& files, std::size_t file_count) {
  return std::all_of(files.begin(), files.end(), [&](std::uint32_t file) { return file < file_count; });
}

}  // namespace

Result<void> check_journal_record(const JournalRecord& record, const Manifest& manifest, const Plan& plan,
                                  std::uint32_t part_count) {
  const std::size_t file_count = manifest.files.size();
  // Must come before the ACTIVE loop, which reads write_modes at each file index; a plan with
  // fewer modes than files would otherwise be read past its end.
  if (plan.write_modes.size() != file_count) return bad_record("the plan does not match the manifest");
  // A record without HEADER passes this step; only a HEADER that is present must carry the plan's
  // manifest hash.
  if (record.header && record.header->manifest_b3 != plan.manifest_b3) {
    return bad_record("it names another manifest");
  }

  // Example: 11 files need (11 + 7) / 8 = 2 bytes, and 11 % 8 = 3, so bits 3 to 7 of the last byte
  // must be zero. With a count that is a multiple of 8 the last byte is used whole. A count of 0
  // requires an empty vector, and back() is never reached then.
  if (record.file_count != file_count || record.files_done.size() != (std::size_t{record.file_count} + 7) / 8 ||
      (record.file_count % 8 != 0 && (record.files_done.back() >> (record.file_count % 8)) != 0)) {
    return bad_record("FILES_DONE does not match the manifest's files");
  }

  // Each state must be 0, 1 or 2. An empty list passes only when part_count is 0.
  if (record.part_states.size() != part_count ||
      std::any_of(record.part_states.begin(), record.part_states.end(), [](std::uint8_t s) { return s > 2; })) {
    return bad_record("the part states do not match the plan's parts");
  }

  for (std::size_t i = 0; i < record.active.size(); ++i) {
    const JournalActive& active = record.active[i];
    // Strictly ascending order also rules out duplicates, so comparing each entry with the one
    // before it replaces a separate duplicate search.
    if (active.file >= file_count || (i > 0 && active.file <= record.active[i - 1].file)) {
      return bad_record("an ACTIVE file is out of range or out of order");
    }
    // The index is in range because the previous check already returned for any file at or above
    // file_count.
    const FileEntry& file = manifest.files[active.file];
    // An ACTIVE entry belongs to a file still being written, so done files and skipped files
    // cannot have one. extents_written and bytes_written may equal the file's extent count and
    // size, but not exceed them.
    if (record.file_done(active.file) || plan.write_modes[active.file] == WriteMode::skip || active.state > 1 ||
        active.extents_written > file.extents.size() || active.bytes_written > file.size) {
      return bad_record("an ACTIVE record does not match its file");
    }
  }

  // Both an out-of-range index and a repeated one are reported with this same reason. The size
  // loop below runs only after this check, so manifest.blobs[partial.blob] is in range.
  if (!blobs_valid(record.partial, manifest.blobs.size())) return bad_record("a PARTIAL blob is out of range");
  for (const JournalPartial& partial : record.partial) {
    if (partial.size > manifest.blobs[partial.blob].stored) return bad_record("a PARTIAL size exceeds its blob");
  }
  if (!blobs_valid(record.parked, manifest.blobs.size())) return bad_record("a PARKED blob is out of range");

  // A full plan covers all manifest.seq_count items; otherwise only the selection's items count.
  // The cursor may equal the count: with 5 items, 5 passes and 6 fails.
  const std::uint64_t item_count = plan.full ? manifest.seq_count : plan.selection.size();
  if (record.cursor && *record.cursor > item_count) return bad_record("the cursor is beyond the plan's items");

  if (!files_below(record.recent, file_count)) return bad_record("a RECENT file is out of range");
  if (record.reverify) {
    const JournalReverify& reverify = *record.reverify;
    // With all_files set, the walk covers every manifest file and the list length does not bound
    // progress. Progress may equal the walk length, for example 3 of 3 files.
    const std::size_t walked = reverify.all_files ? file_count : reverify.files.size();
    if (!files_below(reverify.files, file_count) || reverify.progress > walked) {
      return bad_record("the REVERIFY queue does not match the manifest's files");
    }
  }
  return {};
}

}  // namespace vx::format
