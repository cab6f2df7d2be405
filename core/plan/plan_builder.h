// Building a download plan: which positions of the fetch sequence a run downloads, how they are cut into parts,
// and how each file is written; and the carry-over of progress from the previously planned release to a new one.
//
// These are the store-free steps of beginning a plan. The store supplies what it knows about each file (done,
// partly written, present on disk) as plain inputs and keeps the results; nothing here touches the disk.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/plan/file_bits.h"
#include "core/plan/plan_index.h"
#include "format/content_key.h"
#include "format/journal.h"
#include "format/manifest.h"
#include "format/part_cuts.h"
#include "format/plan.h"

namespace vx::core::plan {

// The largest class-B file: at most one extent and at most this size is written in one piece from one blob.
inline constexpr std::uint64_t k_class_b_limit_bytes = 8388608;

// True for a class-B file: at most one extent and a size of at most `class_b_limit` bytes. Every other file is
// class-A and is assembled extent by extent in its part file.
[[nodiscard]] bool is_class_b(const format::FileEntry& file, std::uint64_t class_b_limit = k_class_b_limit_bytes);

// The session's fast-check verdict on a file at its own path, one byte per file of the new manifest.
enum class FileHint : std::uint8_t {
  unknown = 0,
  matches = 1,  // known to hold the manifest's content
  differs = 2,  // known not to
};

// What the store knows about one file when it chooses the write modes.
struct FileFacts {
  bool done = false;         // in FILES_DONE or done in this session
  bool path_exists = false;  // the folder listing shows something (file, folder or link) at the file's path
};

// The write mode of every file of `manifest`:
//   done:                                      `staged` in an install plan, `skip` in a repair plan;
//   class-B without the keep flag:             `staged` when something exists at its path, else `direct`;
//   anything else:                             `staged`.
// `facts` holds one entry per file; when it does not, the result is empty, which validate_plan refuses as "write
// modes do not match the manifest" (unless the manifest has no files, for which empty is right).
[[nodiscard]] std::vector<format::WriteMode> choose_write_modes(format::PlanKind kind, const format::Manifest& manifest,
                                                                std::span<const FileFacts> facts,
                                                                std::uint64_t class_b_limit = k_class_b_limit_bytes);

// The manifest's cutting parameters: stage_target, snap and band_pct.
[[nodiscard]] format::PlanLayout plan_layout(const format::Manifest& manifest);

// The plan record for `manifest` with its fetch sequence `sequence` and the chosen `write_modes`:
// - install (kind 0): every position. With publisher stages the parts are the stages (core_parts: the stages
//   beginning below core_end); without, cut_parts over all positions, weighing each position's blob by its
//   stored size (at least 1), snapping to the file starts, with core_end items in the core region.
// - repair (any other kind): the positions used by the extents of the files whose mode is not `skip`, in
//   position order; the item of each such file's first position is a snap point; the core region is the items
//   below core_end; cut the same way. No such position: no items, no cuts, core_parts 0.
// order_id "group-class-path-v1", reserved zero, no sources. The record is not checked here: validate_plan
// checks it, and refuses write modes that are not one per file.
[[nodiscard]] format::Plan build_plan(format::PlanKind kind, const format::ContentKey& manifest_b3,
                                      const format::Manifest& manifest, const format::FetchSequence& sequence,
                                      std::vector<format::WriteMode> write_modes, const format::PlanLayout& layout);

// The store's request to begin a plan, as the session fills it.
struct PlanRequest {
  format::PlanKind kind = format::PlanKind::install;  // install for a first install, repair otherwise
  std::optional<format::Manifest> manifest;           // the verified manifest; absent is an error
  std::vector<std::uint8_t> manifest_bytes;           // its compressed document, to be cached
  format::ContentKey manifest_b3{};                   // BLAKE3 of manifest_bytes
  std::uint64_t pointer_seq = 0;                      // sequence of the announcing pointer; 0 when unknown
  format::PlanLayout layout;                          // the manifest's stage_target, snap and band_pct
  std::vector<std::uint8_t> file_hints;               // FileHint per file; used only when one per file
  bool force_new = false;                             // build a new plan even when the active one fits
};

// Whether begin_plan keeps the active plan and returns at once: a plan is active, the request names the manifest
// the store holds, asks for the active plan's kind, nothing asked for a rebuild, and no new plan is forced.
[[nodiscard]] bool keeps_active_plan(bool plan_active, const format::ContentKey& current_manifest_b3,
                                     format::PlanKind active_kind, bool rebuild_needed, const PlanRequest& request);

// A plan with its validated index.
struct BuiltPlan {
  format::Plan plan;
  PlanIndex index;
};

// The write modes (choose_write_modes), the record (build_plan) and its validation (validate_plan) in one step.
// Fails only as validate_plan does ("VX-UPD-004", "Plan file: <reason>"), for example when `facts` are not one
// per file.
[[nodiscard]] format::Result<BuiltPlan> make_plan(format::PlanKind kind, const format::ContentKey& manifest_b3,
                                                  const format::Manifest& manifest,
                                                  const format::FetchSequence& sequence,
                                                  std::span<const FileFacts> facts, const format::PlanLayout& layout,
                                                  std::uint64_t class_b_limit = k_class_b_limit_bytes);

// "plan: <install|repair> for version <version> (<elapsed_ms> ms): <items> positions, <parts> parts, <bytes>
// bytes to fetch", the line the session logs once a plan is ready.
[[nodiscard]] std::string plan_summary(format::PlanKind kind, std::uint32_t version, std::uint64_t elapsed_ms,
                                       const PlanIndex& index);

// What the store held for its previous manifest, as the carry-over reads it: views that must outlive the call.
// Without a previous manifest there is nothing to carry: every file of the new one starts from nothing.
struct PreviousProgress {
  const format::Manifest& manifest;                        // the previous manifest
  const FileBits& done;                                    // FILES_DONE merged with the done-in-this-session bits
  std::span<const format::JournalActive> active;           // ACTIVE records, by old file index
  const std::optional<format::JournalReverify>& reverify;  // the background-verification queue
};

// What a new manifest inherits.
struct CarryOver {
  FileBits done;                                    // new files carried as done (sized to the new file count)
  std::vector<format::JournalActive> active;        // carried partial records, new file indexes, ascending
  std::optional<format::JournalReverify> reverify;  // the queue in new file indexes, or none when nothing is left
};

// Matches the files of the previous and the new manifest by relative path (byte for byte) and carries over:
// - done: old file done, equal size, equal file hash, the hint (when `file_hints` has one byte per new file) not
//   `differs`, and not a file that the old release kept as the player left it (keep flag) while the new one
//   wants exact content (no keep flag): such a file's content was never checked against the hash;
// - otherwise a partial record: the old file's first ACTIVE record in state 0 (writing), equal size, and the first
//   K extents of both files identical (same blob key, offset and length; K within both extent lists). It keeps its
//   K, byte count and saved hasher state and is stamped with `running_hasher_identity`; a state saved by another
//   hasher build cannot be restored, so it is dropped (the store then re-reads the prefix).
// - the verification queue: in list mode the entries from its progress index on whose files are carried as done,
//   mapped to their new indexes, progress 0; in all-files mode the all-files queue from the start when any file
//   is carried as done (keep-flag files stay checked for existence only). None when nothing is left.
// Indexes that lie outside the previous manifest (records read from a journal) are ignored. Linear in the files
// and extents compared; only sizes, hashes and extent lists are compared, nothing is read from disk.
[[nodiscard]] CarryOver carry_over(const PreviousProgress& previous, const format::Manifest& manifest,
                                   std::span<const std::uint8_t> file_hints, std::uint32_t running_hasher_identity);

}  // namespace vx::core::plan
