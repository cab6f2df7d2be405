/*
 * Checks a plan record against its manifest and fetch sequence, and derives the PlanIndex the
 * download works from. For each item the index records its position, blob and stored size and the
 * file extents it fills; it also holds the part boundaries and the files each part touches.
 * Per-item targets and per-part file lists are flat arrays sliced by target_offsets and
 * part_file_offsets. blobs_still_needed and part_states_and_cursor combine an index with done bits
 * and ACTIVE records to tell which blobs remain and how far each part has got.
 */
#include "core/plan/plan_index.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace vx::core::plan {
namespace {

format::Failure refused(const char* reason) {
  return format::make_failure("VX-UPD-004", std::string("Plan file: ") + reason);
}

// Example with first_allowed 1 and end 10: {3, 7} passes; {0} fails, since a cut at 0 would leave
// the first part empty; {7, 7} and {10} fail. The 64-bit lowest keeps value + 1 from wrapping.
bool strictly_increasing_below(std::span<const std::uint32_t> values, std::uint64_t first_allowed, std::uint64_t end) {
  std::uint64_t lowest = first_allowed;
  for (const std::uint32_t value : values) {
    if (value < lowest || value >= end) return false;
    lowest = std::uint64_t{value} + 1;
  }
  return true;
}

}  // namespace

std::size_t PlanIndex::part_of_item(std::size_t item) const {
  // The last bound at or below the item: part_bounds[0] is 0, so there is always one.
  const auto bound = std::upper_bound(part_bounds.begin(), part_bounds.end() - 1, item);
  return static_cast<std::size_t>(bound - part_bounds.begin()) - 1;
}

format::Result<PlanIndex> validate_plan(const format::Plan& plan, const format::Manifest& manifest,
                                        const format::FetchSequence& sequence) {
  if (plan.order_id != format::k_plan_order_id) return refused("unknown order id");

  format::ExtentPositionsBuild built = format::build_extent_positions(manifest);
  // Rebuilding the sequence from the manifest and comparing it whole refuses a sequence taken from
  // another manifest before any index is built.
  if (built.sequence != sequence.positions) return refused("the fetch sequence does not match the manifest");
  const std::size_t position_count = sequence.positions.size();
  const std::size_t file_count = manifest.files.size();

  if (plan.write_modes.size() != file_count) return refused("write modes do not match the manifest");

  // A full plan must carry no selection. A partial one must list positions that are strictly
  // increasing and in range, which also rules out duplicates.
  if (plan.full ? !plan.selection.empty() : !strictly_increasing_below(plan.selection, 0, position_count)) {
    return refused("bad S' positions");
  }
  const std::size_t item_count = plan.full ? position_count : plan.selection.size();

  // Sources are optional, but when present there must be exactly one per item.
  if (!plan.sources.empty() && plan.sources.size() != item_count) return refused("bad sources");

  PlanIndex index;
  index.extent_positions = std::move(built.extent_positions);
  const format::ExtentPositions& extents = index.extent_positions;
  // Positions outside the plan keep k_no_item, which the counting pass uses to catch extents the
  // plan does not fetch.
  index.item_of_position.assign(position_count, k_no_item);
  index.item_positions.resize(item_count);
  for (std::size_t item = 0; item < item_count; ++item) {
    const std::uint32_t position = plan.full ? static_cast<std::uint32_t>(item) : plan.selection[item];
    index.item_positions[item] = position;
    index.item_of_position[position] = static_cast<std::uint32_t>(item);
  }

  // Count each item's targets, then fill them in the same file and extent order.
  index.target_offsets.assign(item_count + 1, 0);
  // Counting pass: each target adds one to the slot after its item, so after the prefix sum item
  // i's targets run from target_offsets[i] to target_offsets[i + 1].
  for (std::size_t file = 0; file < file_count; ++file) {
    if (plan.write_modes[file] == format::WriteMode::skip) continue;
    for (const std::uint32_t position : extents.of_file(file)) {
      const std::uint32_t item = index.item_of_position[position];
      if (item == k_no_item) return refused("a target extent is not part of S'");
      ++index.target_offsets[item + 1];
    }
  }

  // Cuts are item numbers, each at least 1 and below item_count, so no part is empty. With zero
  // items, any cut fails the range check and part_count is 0.
  if (!strictly_increasing_below(plan.cuts, 1, item_count)) return refused("bad part cuts");
  const std::size_t part_count = item_count == 0 ? 0 : plan.cuts.size() + 1;
  if (plan.core_parts > part_count) return refused("bad core part count");

  for (std::size_t item = 0; item < item_count; ++item) {
    index.target_offsets[item + 1] += index.target_offsets[item];
  }
  index.targets.resize(index.target_offsets[item_count]);
  // fill advances through each item's slot. Files and extents are visited in the same order as in
  // the counting pass, so each item's targets end up in file-then-extent order.
  std::vector<std::uint32_t> fill(index.target_offsets.begin(), index.target_offsets.end() - 1);
  index.extent_offsets.resize(extents.positions.size());
  for (std::size_t file = 0; file < file_count; ++file) {
    const std::span<const std::uint32_t> positions = extents.of_file(file);
    const std::uint32_t first_extent = extents.file_offsets[file];
    // Each extent's byte offset within its file is the sum of the earlier extent lengths, filled
    // for skipped files too. Example: lengths 100, 50 and 70 give offsets 0, 100 and 150.
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < positions.size(); ++j) {
      index.extent_offsets[first_extent + j] = offset;
      offset += manifest.files[file].extents[j].length;
      if (plan.write_modes[file] == format::WriteMode::skip) continue;
      const std::uint32_t item = index.item_of_position[positions[j]];
      index.targets[fill[item]++] = ItemTarget{static_cast<std::uint32_t>(file), static_cast<std::uint32_t>(j)};
    }
  }

  index.item_blobs.resize(item_count);
  index.item_stored.resize(item_count);
  // Adds every item's stored size, so a blob at two selected positions counts twice.
  for (std::size_t item = 0; item < item_count; ++item) {
    const std::uint32_t blob = sequence.positions[index.item_positions[item]];
    index.item_blobs[item] = blob;
    index.item_stored[item] = manifest.blobs[blob].stored;
    index.bytes_to_fetch += manifest.blobs[blob].stored;
  }

  index.part_bounds.reserve(part_count + 1);
  index.part_bounds.push_back(0);
  // With no items part_bounds is just {0}, matching part_count 0.
  if (item_count > 0) {
    index.part_bounds.insert(index.part_bounds.end(), plan.cuts.begin(), plan.cuts.end());
    index.part_bounds.push_back(static_cast<std::uint32_t>(item_count));
  }
  index.core_parts = plan.core_parts;

  index.part_file_offsets.assign(part_count + 1, 0);
  // Each part's file list gathers the files of every target in its item range, then sorts and
  // deduplicates them in place at the tail of part_file_list.
  for (std::size_t part = 0; part < part_count; ++part) {
    const std::size_t first = index.part_file_list.size();
    for (std::size_t t = index.target_offsets[index.part_bounds[part]];
         t < index.target_offsets[index.part_bounds[part + 1]]; ++t) {
      index.part_file_list.push_back(index.targets[t].file);
    }
    const auto begin = index.part_file_list.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, index.part_file_list.end());
    index.part_file_list.erase(std::unique(begin, index.part_file_list.end()), index.part_file_list.end());
    index.part_file_offsets[part + 1] = static_cast<std::uint32_t>(index.part_file_list.size());
  }

  index.write_modes = plan.write_modes;
  return index;
}

namespace {

constexpr std::uint32_t k_every_extent = std::numeric_limits<std::uint32_t>::max();

// Per file: how many leading extents are written (k_every_extent when all are), and whether it was begun at all.
struct WrittenState {
  // Leading extents written per file; k_every_extent exceeds any extent index, so written() holds
  // for every extent of a finished file.
  std::vector<std::uint32_t> extents;
  std::vector<bool> begun;

  [[nodiscard]] bool written(const ItemTarget& target) const { return target.extent < extents[target.file]; }
};

WrittenState written_state(std::size_t file_count, const FileBits& done,
                           std::span<const format::JournalActive> active) {
  WrittenState state{std::vector<std::uint32_t>(file_count, 0), std::vector<bool>(file_count, false)};
  for (std::size_t file = 0; file < file_count; ++file) {
    // Done files count as fully written and begun, whatever the ACTIVE records say.
    if (done.test(file)) {
      state.extents[file] = k_every_extent;
      state.begun[file] = true;
    }
  }
  std::vector<bool> recorded(file_count, false);
  for (const format::JournalActive& record : active) {
    // Only the first record of each file counts; later records and out-of-range files are skipped.
    // State 1 counts as every extent written, and any other state as its extents_written prefix.
    if (record.file >= file_count || recorded[record.file]) continue;
    recorded[record.file] = true;
    state.begun[record.file] = true;
    if (state.extents[record.file] != k_every_extent) {
      state.extents[record.file] = record.state == 1 ? k_every_extent : record.extents_written;
    }
  }
  return state;
}

bool item_written(const PlanIndex& index, const WrittenState& state, std::size_t item) {
  const std::span<const ItemTarget> targets = index.item_targets(item);
  // An item with no targets counts as written, since all_of over nothing is true.
  return std::all_of(targets.begin(), targets.end(), [&](const ItemTarget& t) { return state.written(t); });
}

}  // namespace

std::vector<bool> blobs_still_needed(const PlanIndex& index, const FileBits& done,
                                     std::span<const format::JournalActive> active, std::size_t blob_count) {
  const WrittenState state = written_state(index.write_modes.size(), done, active);
  std::vector<bool> needed(blob_count, false);
  for (std::size_t item = 0; item < index.item_count(); ++item) {
    // A blob stays needed while any item holding it has an unwritten target; blob indexes at or
    // beyond blob_count are ignored.
    if (index.item_blobs[item] < blob_count && !item_written(index, state, item)) needed[index.item_blobs[item]] = true;
  }
  return needed;
}

PartStates part_states_and_cursor(const PlanIndex& index, const FileBits& done,
                                  std::span<const format::JournalActive> active) {
  const WrittenState state = written_state(index.write_modes.size(), done, active);
  const std::vector<bool>& begun = state.begun;

  PartStates result;
  // The cursor is the first item not fully written, or item_count when all of them are.
  result.cursor = static_cast<std::uint32_t>(index.item_count());
  for (std::size_t item = 0; item < index.item_count(); ++item) {
    if (!item_written(index, state, item)) {
      result.cursor = static_cast<std::uint32_t>(item);
      break;
    }
  }

  result.states.resize(index.part_count(), k_part_not_started);
  for (std::size_t part = 0; part < index.part_count(); ++part) {
    const std::span<const std::uint32_t> files = index.part_files(part);
    // A part is complete only when every one of its files is done, and a part with no files counts
    // as complete. Otherwise it is started when any of its files has begun or the cursor has
    // reached its first item.
    const bool all_done = std::all_of(files.begin(), files.end(), [&](std::uint32_t f) { return done.test(f); });
    const bool any_begun = std::any_of(files.begin(), files.end(), [&](std::uint32_t f) { return begun[f]; });
    if (all_done) {
      result.states[part] = k_part_complete;
    } else if (any_begun || result.cursor >= index.part_bounds[part]) {
      result.states[part] = k_part_started;
    }
  }
  return result;
}

}  // namespace vx::core::plan
