// The derived index of a download plan: for every item (the i-th selected position of the fetch sequence) its
// blob, stored size and target extents; the byte offset of every extent; the part bounds and the files each part
// writes. It is computed by the same routine that validates a plan against its manifest, whether the plan was
// just built or read back from a plan file, so a plan is never used without both.
//
// Also here: the part states and the download cursor that every journal record carries, computed from the index
// and the files' written state.
//
// Pure functions; any thread. A PlanIndex is a plain value, immutable once derived, and belongs with the manifest
// and plan it was derived from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/plan/file_bits.h"
#include "format/journal.h"
#include "format/manifest.h"
#include "format/plan.h"

namespace vx::core::plan {

// item_of_position of a position that the plan does not select.
inline constexpr std::uint32_t k_no_item = 0xFFFFFFFF;

// One extent that an item's blob feeds: extent `extent` of file `file`.
struct ItemTarget {
  std::uint32_t file = 0;
  std::uint32_t extent = 0;

  friend bool operator==(const ItemTarget&, const ItemTarget&) = default;
};

struct PlanIndex {
  // Per item, in item order.
  std::vector<std::uint32_t> item_positions;  // its position in the fetch sequence
  std::vector<std::uint32_t> item_blobs;      // its blob (an index into Manifest::blobs)
  std::vector<std::uint32_t> item_stored;     // its blob's stored size
  std::uint64_t bytes_to_fetch = 0;           // the sum of item_stored

  // Per position of the fetch sequence: the item that selects it, or k_no_item.
  std::vector<std::uint32_t> item_of_position;

  // item_targets as one flat list: item i's targets are targets[target_offsets[i] .. target_offsets[i + 1]), in
  // file order and then extent order, counting only files whose write mode is not `skip`.
  std::vector<std::uint32_t> target_offsets;
  std::vector<ItemTarget> targets;

  // The position of every extent of every file, and its byte offset in its file (the lengths of the file's
  // earlier extents added up), both indexed through extent_positions.file_offsets.
  format::ExtentPositions extent_positions;
  std::vector<std::uint64_t> extent_offsets;

  // [0, cuts..., item count], or [0] when there are no items. Part k (counted from 0 here) is the item range
  // [part_bounds[k], part_bounds[k + 1]).
  std::vector<std::uint32_t> part_bounds;
  std::uint32_t core_parts = 0;
  // part_files as one flat list: part k writes the sorted distinct files
  // part_file_list[part_file_offsets[k] .. part_file_offsets[k + 1]).
  std::vector<std::uint32_t> part_file_offsets;
  std::vector<std::uint32_t> part_file_list;

  std::vector<format::WriteMode> write_modes;  // a copy of the plan's

  [[nodiscard]] std::size_t item_count() const { return item_positions.size(); }
  [[nodiscard]] std::size_t part_count() const { return part_bounds.size() - 1; }
  [[nodiscard]] std::span<const ItemTarget> item_targets(std::size_t item) const {
    return std::span<const ItemTarget>(targets).subspan(target_offsets[item],
                                                        target_offsets[item + 1] - target_offsets[item]);
  }
  [[nodiscard]] std::span<const std::uint32_t> part_files(std::size_t part) const {
    return std::span<const std::uint32_t>(part_file_list)
        .subspan(part_file_offsets[part], part_file_offsets[part + 1] - part_file_offsets[part]);
  }
  // The part (counted from 0) that holds `item`; `item` must be below item_count.
  [[nodiscard]] std::size_t part_of_item(std::size_t item) const;
  [[nodiscard]] std::uint64_t extent_offset(std::size_t file, std::size_t extent) const {
    return extent_offsets[extent_positions.file_offsets[file] + extent];
  }
  // True when the plan writes the file (its mode is not `skip`).
  [[nodiscard]] bool writes(std::size_t file) const { return write_modes[file] != format::WriteMode::skip; }
};

// Checks `plan` against `manifest` and the store's fetch sequence `sequence` (which must have been built from the
// manifest), then derives its index. The checks, in this order, each failing with "VX-UPD-004",
// "Plan file: <reason>":
//   order_id is not "group-class-path-v1"                                 "unknown order id"
//   the positions recomputed from the manifest differ from `sequence`'s   "the fetch sequence does not match the
//                                                                          manifest"
//   not one write mode per manifest file                                  "write modes do not match the manifest"
//   a listed selection that is not strictly increasing, or has an entry   "bad S' positions"
//   at or past the sequence's end; or a selection listed with `full`
//   sources neither empty nor one per item                                "bad sources"
//   an extent of a file whose mode is not `skip` uses an unselected      "a target extent is not part of S'"
//   position
//   cuts not strictly increasing inside (0, item count)                   "bad part cuts"
//   core_parts above the number of parts                                  "bad core part count"
// A full plan with a listed selection cannot come from a plan file (its reader refuses one) and would be written
// without its list, so it is refused rather than read either way. Cost: linear in positions, extents and files,
// plus a sort of each part's files.
[[nodiscard]] format::Result<PlanIndex> validate_plan(const format::Plan& plan, const format::Manifest& manifest,
                                                      const format::FetchSequence& sequence);

// What every journal record carries about the plan's progress.
struct PartStates {
  std::vector<std::uint8_t> states;  // per part: 0 not started, 1 started, 2 complete
  std::uint32_t cursor = 0;          // the first item with a target that is not written; item count when none
};

inline constexpr std::uint8_t k_part_not_started = 0;
inline constexpr std::uint8_t k_part_started = 1;
inline constexpr std::uint8_t k_part_complete = 2;

// The part states and the cursor of `index`. A target (file f, extent j) is written when f is in `done`, or f has
// an ACTIVE record in `active` and j is below its K (every extent when the record's state is 1). Part k is
// complete when every file it writes is done; else started when any of its files is done or has an ACTIVE
// record, or when the cursor has reached its first item; else not started. Records of files outside the index's
// manifest are ignored; of several records for one file the first counts.
[[nodiscard]] PartStates part_states_and_cursor(const PlanIndex& index, const FileBits& done,
                                                std::span<const format::JournalActive> active);

// Per blob of the manifest (`blob_count` of them): whether some item of the plan that fetches it still has a
// target that is not written (written as for part_states_and_cursor). The part files of other blobs can go.
[[nodiscard]] std::vector<bool> blobs_still_needed(const PlanIndex& index, const FileBits& done,
                                                   std::span<const format::JournalActive> active,
                                                   std::size_t blob_count);

}  // namespace vx::core::plan
