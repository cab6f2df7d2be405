// The check of a decoded journal record against the manifest and the plan it is resumed with. A slot that
// decodes is only well formed: its indexes, counts and sizes are outside input until this check passes, and the
// store resumes nothing from a record that fails it (it opens without a plan).
//
// A pure function; any thread.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "format/journal.h"
#include "format/manifest.h"
#include "format/plan.h"

namespace vx::format {

// Whether every index, count and size in `record` fits `manifest` (a validated one) and `plan` (validated against
// it), which has `part_count` parts. Checks, in this order, each failing with "VX-APP-099", "Journal record:
// <reason>":
// - the plan writes one mode per manifest file, and the HEADER section, when present, names the plan's manifest;
// - FILES_DONE counts exactly the manifest's files, in ceil(count / 8) bytes without bits beyond the count;
// - exactly one part state per part, each 0, 1 or 2;
// - ACTIVE: files in strictly ascending order, each below the file count, not done, written by the plan (not
//   skipped), state 0 or 1, K at most the file's extent count and the bytes written at most its size;
// - PARTIAL and PARKED: blobs below the blob count, each at most once; a PARTIAL size at most the blob's stored
//   size;
// - the cursor at most the plan's item count;
// - RECENT and REVERIFY files below the file count, and the REVERIFY progress at most the length of what it
//   walks: its list, or every file when its scope is all files.
[[nodiscard]] Result<void> check_journal_record(const JournalRecord& record, const Manifest& manifest, const Plan& plan,
                                                std::uint32_t part_count);

}  // namespace vx::format
