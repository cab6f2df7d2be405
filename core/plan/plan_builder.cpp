/*
 * Builds download plans from a manifest and its fetch sequence, and carries progress from a
 * previous manifest to a new one. choose_write_modes turns per-file facts into write modes, and
 * build_plan selects positions and cuts parts from those modes. make_plan runs both and then
 * validate_plan, returning the record together with its derived index. carry_over stands apart
 * from these: it matches old and new files by path and returns done bits, partial ACTIVE records
 * and a verification queue, all indexed by the new manifest.
 */
#include "core/plan/plan_builder.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vx::core::plan {
namespace {

// carried_to of an old file that is not carried as done.
constexpr std::uint32_t k_no_file = 0xFFFFFFFF;

bool has_keep_flag(const format::FileEntry& file) { return (file.flags & format::k_file_flag_keep) != 0; }

// Uses the blob's stored size, raised to 1 so that no position weighs zero.
std::uint32_t weight_of(const format::Manifest& manifest, std::uint32_t blob) {
  return std::max<std::uint32_t>(1, manifest.blobs[blob].stored);
}

// The first `count` extents of both files name the same bytes: same blob key, offset and length.
bool same_leading_extents(const format::Manifest& old_manifest, const format::FileEntry& old_file,
                          const format::Manifest& new_manifest, const format::FileEntry& new_file,
                          std::uint32_t count) {
  // A count beyond either extent list cannot match, so the prefix is refused rather than compared
  // in part.
  if (count > old_file.extents.size() || count > new_file.extents.size()) return false;
  for (std::uint32_t j = 0; j < count; ++j) {
    const format::Extent& a = old_file.extents[j];
    const format::Extent& b = new_file.extents[j];
    if (a.offset != b.offset || a.length != b.length) return false;
    // Blob indexes are local to each manifest, so equality goes through the blob keys. An index
    // outside its manifest's table refuses the match instead of reading past it.
    if (a.blob >= old_manifest.blobs.size() || b.blob >= new_manifest.blobs.size()) return false;
    if (old_manifest.blobs[a.blob].key != new_manifest.blobs[b.blob].key) return false;
  }
  return true;
}

}  // namespace

bool is_class_b(const format::FileEntry& file, std::uint64_t class_b_limit) {
  // A file with no extents qualifies by extent count alone. Example: a 5 MB file in one extent is
  // class-B; the same file in two extents is not.
  return file.extents.size() <= 1 && file.size <= class_b_limit;
}

std::vector<format::WriteMode> choose_write_modes(format::PlanKind kind, const format::Manifest& manifest,
                                                  std::span<const FileFacts> facts, std::uint64_t class_b_limit) {
  std::vector<format::WriteMode> modes;
  if (facts.size() != manifest.files.size()) return modes;
  modes.reserve(facts.size());
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const format::FileEntry& file = manifest.files[i];
    // A repair plan marks done files `skip`, and build_plan's repair branch and validate_plan's
    // target pass both leave skipped files out. Done files in an install plan stay `staged`.
    if (facts[i].done) {
      modes.push_back(kind == format::PlanKind::install ? format::WriteMode::staged : format::WriteMode::skip);
    } else if (is_class_b(file, class_b_limit) && !has_keep_flag(file)) {
      // Example: an unfinished 1 MB single-extent file without the keep flag becomes `direct` when
      // its path is free, and `staged` when a file, folder or link is there.
      modes.push_back(facts[i].path_exists ? format::WriteMode::staged : format::WriteMode::direct);
    } else {
      modes.push_back(format::WriteMode::staged);
    }
  }
  return modes;
}

format::PlanLayout plan_layout(const format::Manifest& manifest) {
  return format::PlanLayout{manifest.stage_target, manifest.snap, manifest.band_pct};
}

format::Plan build_plan(format::PlanKind kind, const format::ContentKey& manifest_b3, const format::Manifest& manifest,
                        const format::FetchSequence& sequence, std::vector<format::WriteMode> write_modes,
                        const format::PlanLayout& layout) {
  format::Plan plan;
  plan.kind = kind;
  plan.manifest_b3 = manifest_b3;

  // An install plan is full: every position is an item, so its selection stays empty and
  // validate_plan treats item i as position i.
  if (kind == format::PlanKind::install) {
    plan.full = true;
    // Each stage after the first begins a part, so its first sequence position becomes a cut; in a
    // full plan positions equal items. Example: stages starting at 0, 40 and 90 with core_end 50
    // give cuts {40, 90} and core_parts 2.
    if (!manifest.stages.empty()) {
      for (std::size_t k = 0; k < manifest.stages.size(); ++k) {
        const std::uint32_t first = manifest.stages[k].seq_range.first;
        if (k > 0) plan.cuts.push_back(first);
        if (first < sequence.core_end) ++plan.core_parts;
      }
    } else {
      std::vector<std::uint32_t> weights;
      weights.reserve(sequence.positions.size());
      for (const std::uint32_t blob : sequence.positions) weights.push_back(weight_of(manifest, blob));
      // Passing file start positions as snap points and core_end as the core item count is correct
      // only because item and position coincide here.
      const format::PartCut cut = format::cut_parts(weights, sequence.file_start_positions, sequence.core_end, layout);
      plan.cuts = cut.cuts();
      plan.core_parts = cut.core_parts;
    }
  } else {
    plan.full = false;
    const std::size_t position_count = sequence.positions.size();
    // Marks the positions used by each non-skipped file and which of them begin a file's range.
    // Files with no extents are passed over, since they need no bytes.
    std::vector<bool> needed(position_count, false);
    std::vector<bool> file_start(position_count, false);
    for (std::size_t i = 0; i < manifest.files.size() && i < write_modes.size(); ++i) {
      if (write_modes[i] == format::WriteMode::skip || manifest.files[i].extents.empty()) continue;
      // Every position of a file's range holds the blob of one of its extents.
      const format::U32Range range = sequence.file_ranges[i];
      for (std::uint32_t p = range.first; p < range.end && p < position_count; ++p) needed[p] = true;
      if (range.first < position_count) file_start[range.first] = true;
    }
    std::vector<std::uint32_t> weights;
    std::vector<std::uint32_t> snaps;
    std::uint32_t core_items = 0;
    // Walks positions in ascending order, so the selection is strictly increasing, as
    // validate_plan demands. Snap points and the core count are translated from positions to item
    // numbers. Example: selected positions {2, 3, 7, 8} with core_end 5 give core_items 2, and if
    // position 7 starts a file, its item 2 becomes a snap point.
    for (std::uint32_t p = 0; p < position_count; ++p) {
      if (!needed[p]) continue;
      const auto item = static_cast<std::uint32_t>(plan.selection.size());
      if (file_start[p]) snaps.push_back(item);
      if (p < sequence.core_end) ++core_items;
      plan.selection.push_back(p);
      weights.push_back(weight_of(manifest, sequence.positions[p]));
    }
    const format::PartCut cut = format::cut_parts(weights, snaps, core_items, layout);
    plan.cuts = cut.cuts();
    plan.core_parts = cut.core_parts;
  }

  // The modes are moved in last, after the repair branch has finished reading them.
  plan.write_modes = std::move(write_modes);
  return plan;
}

bool keeps_active_plan(bool plan_active, const format::ContentKey& current_manifest_b3, format::PlanKind active_kind,
                       bool rebuild_needed, const PlanRequest& request) {
  return plan_active && request.manifest_b3 == current_manifest_b3 && request.kind == active_kind && !rebuild_needed &&
         !request.force_new;
}

format::Result<BuiltPlan> make_plan(format::PlanKind kind, const format::ContentKey& manifest_b3,
                                    const format::Manifest& manifest, const format::FetchSequence& sequence,
                                    std::span<const FileFacts> facts, const format::PlanLayout& layout,
                                    std::uint64_t class_b_limit) {
  BuiltPlan built;
  // The modes are built inline and moved into the plan, so the record and the index derived from
  // it carry the same modes.
  built.plan = build_plan(kind, manifest_b3, manifest, sequence,
                          choose_write_modes(kind, manifest, facts, class_b_limit), layout);
  // validate_plan both checks the record and derives its index; when it fails, make_plan fails
  // with that failure and no partial BuiltPlan is returned.
  VX_TRY_ASSIGN(built.index, validate_plan(built.plan, manifest, sequence));
  return built;
}

std::string plan_summary(format::PlanKind kind, std::uint32_t version, std::uint64_t elapsed_ms,
                         const PlanIndex& index) {
  return std::string("plan: ") + (kind == format::PlanKind::install ? "install" : "repair") + " for version " +
         std::to_string(version) + " (" + std::to_string(elapsed_ms) + " ms): " + std::to_string(index.item_count()) +
         " positions, " + std::to_string(index.part_count()) + " parts, " + std::to_string(index.bytes_to_fetch) +
         " bytes to fetch";
}

CarryOver carry_over(const PreviousProgress& previous, const format::Manifest& manifest,
                     std::span<const std::uint8_t> file_hints, std::uint32_t running_hasher_identity) {
  const format::Manifest& old_manifest = previous.manifest;
  const std::size_t old_count = old_manifest.files.size();
  const std::size_t new_count = manifest.files.size();
  // Hints count only when exactly one byte per new file is given; otherwise every file is treated
  // as unhinted.
  const bool hints_apply = file_hints.size() == new_count;

  CarryOver result;
  result.done = FileBits(new_count);

  // The keys are views into the old manifest's paths and stay valid for the call. emplace keeps
  // the first index when two old files share a path.
  std::unordered_map<std::string_view, std::uint32_t> old_by_path;
  old_by_path.reserve(old_count);
  for (std::size_t j = 0; j < old_count; ++j) {
    old_by_path.emplace(old_manifest.files[j].path, static_cast<std::uint32_t>(j));
  }
  // The first ACTIVE record of each old file.
  std::unordered_map<std::uint32_t, const format::JournalActive*> old_active;
  // emplace keeps only the first record of each file; indexes read from a journal that lie outside
  // the old manifest are dropped.
  for (const format::JournalActive& record : previous.active) {
    if (record.file < old_count) old_active.emplace(record.file, &record);
  }

  // Old file index -> new file index, for the files carried as done.
  std::vector<std::uint32_t> carried_to(old_count, k_no_file);
  for (std::size_t i = 0; i < new_count; ++i) {
    const format::FileEntry& file = manifest.files[i];
    const auto match = old_by_path.find(file.path);
    if (match == old_by_path.end()) continue;
    const std::uint32_t j = match->second;
    const format::FileEntry& old_file = old_manifest.files[j];
    // A size change rules out both carrying the file as done and carrying a partial record.
    if (old_file.size != file.size) continue;

    const bool hinted_different = hints_apply && file_hints[i] == static_cast<std::uint8_t>(FileHint::differs);
    const bool content_unchecked = has_keep_flag(old_file) && !has_keep_flag(file);
    if (previous.done.test(j) && old_file.hash == file.hash && !hinted_different && !content_unchecked) {
      result.done.set(i);
      // Only files carried as done get a carried_to entry, so only they can move into the
      // verification queue.
      carried_to[j] = static_cast<std::uint32_t>(i);
      continue;
    }

    const auto record = old_active.find(j);
    // Only a record in state 0 carries; in any other state the new file starts over.
    if (record == old_active.end() || record->second->state != 0) continue;
    const format::JournalActive& old_record = *record->second;
    // extents_written is the K that both extent prefixes must share.
    if (!same_leading_extents(old_manifest, old_file, manifest, file, old_record.extents_written)) continue;
    format::JournalActive carried = old_record;
    carried.file = static_cast<std::uint32_t>(i);
    // The copy starts with no open writer. Its hasher state survives only when the identity
    // matches, and either way the record is restamped with the running identity.
    carried.writer_open = false;
    if (carried.hasher_identity != running_hasher_identity) carried.hasher_state.clear();
    carried.hasher_identity = running_hasher_identity;
    result.active.push_back(std::move(carried));
  }

  if (previous.reverify) {
    const format::JournalReverify& queue = *previous.reverify;
    format::JournalReverify carried;
    // An all-files queue restarts whole for the new manifest, but only if some file was carried as
    // done.
    if (queue.all_files) {
      carried.all_files = true;
      if (result.done.count() > 0) result.reverify = std::move(carried);
    } else {
      // Entries before `progress` were already handled and are not carried; later entries for
      // files not carried as done drop out. Example: files {4, 9, 12} with progress 1, where 9 is
      // carried to 7 and 12 is not carried, give {7}.
      for (std::size_t k = queue.progress; k < queue.files.size(); ++k) {
        const std::uint32_t j = queue.files[k];
        if (j < old_count && carried_to[j] != k_no_file) carried.files.push_back(carried_to[j]);
      }
      if (!carried.files.empty()) result.reverify = std::move(carried);
    }
  }
  return result;
}

}  // namespace vx::core::plan
