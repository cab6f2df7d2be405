// Beginning a plan and reconciling what is on disk with what the store believes.
#include <algorithm>
#include <utility>

#include "base/error_codes.h"
#include "core/store/install_store.h"
#include "core/store/installed_store.h"
#include "core/store/plan_facts.h"
#include "core/store/plan_file_store.h"
#include "core/store/store_failures.h"
#include "core/store/volume_info.h"

namespace vx::core::store {
namespace {

// Tests the keep bit alone, so other flags on the entry do not affect the answer.
bool has_keep_flag(const format::FileEntry& file) { return (file.flags & format::k_file_flag_keep) != 0; }

// A regular file (not a folder, not a link) at a listed name.
bool is_file(const std::optional<DirEntry>& entry) { return entry && !entry->is_directory && !entry->is_reparse_point; }

}  // namespace

// Returns at once when a plan is active for the same manifest hash and kind and neither a rebuild
// nor force_new is asked. Otherwise it carries the old progress onto the new manifest, swaps the
// manifest in, and reconciles disk with the carried state. It then chooses write modes and builds,
// validates and writes the plan file. Last come the blob-part sweep, the empty files and a first
// journal commit. A failure between the swap and the final lock block leaves no plan active.
format::Result<void> InstallStore::begin_plan(const PlanRequest& request) {
  VX_TRY(check_drive());
  // check_drive runs first, and a null manifest is refused before anything touches disk.
  if (!request.manifest) return format::make_failure("VX-APP-099", "begin_plan needs a manifest.");
  const format::Manifest& manifest = *request.manifest;
  if (plan_active_ && manifest_ && manifest_b3_ == request.manifest_b3 && plan_.kind == request.kind &&
      !rebuild_needed_ && !request.force_new) {
    return {};
  }
  // Both checks run before any in-memory state changes, so a failure here leaves the old plan
  // intact. store_cached_manifest also refuses bytes whose hash differs from manifest_b3.
  VX_TRY(check_fat32(settings_.volume, manifest));
  VX_TRY(store_cached_manifest(services_.fs, root_, request.manifest_bytes, request.manifest_b3));

  // What the previous manifest leaves to the new one.
  plan::CarryOver carried;
  // The done set is the union of files_done_ and done_session_. It is copied under the mutex
  // together with the active records, so the snapshot is consistent. With no previous manifest,
  // every file starts not done, with one bit per file of the new manifest.
  if (manifest_) {
    std::vector<format::JournalActive> active;
    plan::FileBits done;
    {
      std::lock_guard lock(mutex_);
      done = files_done_;
      done |= done_session_;
      active = active_records_locked();
    }
    const plan::PreviousProgress previous{*manifest_, done, active, reverify_};
    carried = plan::carry_over(previous, manifest, request.file_hints, format::hasher_identity());
  } else {
    carried.done = plan::FileBits(manifest.files.size());
  }

  // From here on the store holds the new manifest; the old plan is gone whatever happens next.
  close_files();
  {
    std::lock_guard lock(mutex_);
    active_.clear();
    parked_.clear();
    recent_.clear();
    being_written_.clear();
  }
  plan_active_ = false;
  install_manifest(request.manifest, request.manifest_b3);
  files_done_ = std::move(carried.done);
  reverify_ = std::move(carried.reverify);
  // The flags are 0 without a reverify request. With one they hold the reverify bit, plus the
  // reverify-all bit when all_files is set.
  reverify_flags_ =
      !reverify_ ? 0U
                 : format::k_journal_flag_reverify | (reverify_->all_files ? format::k_journal_flag_reverify_all : 0U);
  // Hints are used only when there is exactly one byte per manifest file; any other length drops
  // them all.
  file_hints_ = request.file_hints.size() == manifest.files.size() ? request.file_hints : std::vector<std::uint8_t>{};
  // Every file counts as staged during reconciliation; the real modes come from the plan index
  // once it is validated.
  modes_.assign(manifest.files.size(), format::WriteMode::staged);

  ReconcileInput input;  // not unclean, checkpoints not trusted, not a reopen
  auto reconciled = reconcile(carried.active, input);
  // The hints are cleared before the result is checked, so they never outlive this reconciliation,
  // even when it failed.
  file_hints_.clear();
  VX_TRY(reconciled);

  // The done set is read again, because reconciliation may have marked files done or cleared them.
  plan::FileBits done;
  {
    std::lock_guard lock(mutex_);
    done = files_done_;
    done |= done_session_;
  }
  VX_TRY_ASSIGN(std::vector<plan::FileFacts> facts, gather_file_facts(*listings_, root_, manifest, done));
  std::vector<format::WriteMode> modes =
      plan::choose_write_modes(request.kind, manifest, facts, settings_.class_b_limit_bytes);
  format::Plan plan = plan::build_plan(request.kind, request.manifest_b3, manifest, sequence_, std::move(modes),
                                       plan::plan_layout(manifest));
  VX_TRY_ASSIGN(plan::PlanIndex index, plan::validate_plan(plan, manifest, sequence_));
  // The plan reaches disk before it becomes the in-memory plan, so a write failure leaves no plan
  // active.
  VX_TRY_ASSIGN(format::PlanId id, write_plan_file(services_.fs, root_, plan));
  {
    // Plan, index, id, modes and the active flag change together under the mutex, so a reader
    // holding the lock sees all of them or none. The blob items are rebuilt from the new index in
    // the same section.
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    index_ = std::move(index);
    plan_id_ = id;
    modes_ = index_.write_modes;
    plan_active_ = true;
    rebuild_blob_items();
  }
  // This must follow the rebuild of the blob items, because sweep_parts decides what to keep
  // through blob_needed_locked over blob_items_. create_empty_files must follow the assignment of
  // modes_, because it skips skip-mode files.
  VX_TRY(sweep_parts());
  VX_TRY(create_empty_files());
  take_hash_counters();

  // A fresh header carries the new manifest's pointer sequence, version and hash.
  // first_commit_pending_ is set before the commit that writes it.
  header_ = format::JournalHeader{};
  header_.pointer_seq = request.pointer_seq;
  header_.version = manifest.version;
  header_.manifest_b3 = request.manifest_b3;
  first_commit_pending_ = true;
  VX_TRY(commit(false));
  recompute_part_states();
  // This is cleared only after every step succeeded, so a call that failed partway cannot let the
  // next identical call return early when a rebuild was due.
  rebuild_needed_ = false;
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Reconciliation

format::Result<bool> InstallStore::check_file(const std::filesystem::path& path, std::uint32_t file) {
  // Hints apply only to the file's final path, never to its part or damaged name. "matches"
  // returns true and "differs" returns false without reading the file. Any other hint value, or no
  // hints, falls through to a full check against the manifest.
  if (path == file_path(file) && file < file_hints_.size()) {
    if (file_hints_[file] == static_cast<std::uint8_t>(plan::FileHint::matches)) return true;
    if (file_hints_[file] == static_cast<std::uint8_t>(plan::FileHint::differs)) return false;
  }
  return checker_->check_file(path, manifest_->files[file], manifest_->blobs);
}

// A journal record is trusted only when trust is set, the hasher identity is the current one, and
// extents_written is within range. The restored hasher must also have hashed exactly bytes_written
// bytes, bytes_written must equal the sum of the first extents_written extent lengths, and it must
// fit in the part. Example: extents of 4 and 6 bytes, extents_written 2, bytes_written 10, part
// size 12: the record is adopted without reading. Otherwise the part is rescanned from its start
// for its good prefix.
format::Result<void> InstallStore::adopt_part(std::uint32_t file, std::uint64_t part_size,
                                              const format::JournalActive* record, bool trust) {
  const format::FileEntry& entry = manifest_->files[file];
  const std::filesystem::path part = class_a_part_path(file_path(file));
  ActiveFile adopted;
  bool taken = false;
  if (record != nullptr && trust && record->hasher_identity == format::hasher_identity() &&
      record->extents_written <= entry.extents.size()) {
    format::Hasher hasher;
    std::uint64_t extent_bytes = 0;
    for (std::uint32_t extent = 0; extent < record->extents_written; ++extent) {
      extent_bytes += entry.extents[extent].length;
    }
    if (format::expand_state(record->hasher_state, hasher) && hasher.bytes_hashed() == record->bytes_written &&
        extent_bytes == record->bytes_written && record->bytes_written <= part_size) {
      adopted.progress.written = record->bytes_written;
      adopted.progress.frontier = record->extents_written;
      adopted.progress.hasher = hasher;
      adopted.durable = true;  // a durable record counted these bytes
      taken = true;
    }
  }
  if (!taken) {
    VX_TRY_ASSIGN(GoodPrefix prefix, checker_->good_prefix(part, entry, manifest_->blobs, 0, 0, format::Hasher{}));
    // Rescanned bytes count as adopted only when no record was passed, so bytes a record already
    // counted are not counted again.
    if (record == nullptr) report_.bytes_adopted += prefix.bytes;
    adopted.progress.written = prefix.bytes;
    adopted.progress.frontier = prefix.extents;
    adopted.progress.hasher = prefix.hasher;
  }
  // A finished file goes straight to commit_part as recent, and nothing is left in active_.
  if (adopted.progress.written == entry.size && adopted.progress.hasher.finalize() == entry.hash) {
    // Every byte is there and the whole file checks out: it only needs its rename.
    return commit_part(file, true);
  }
  // Dropping to an empty ActiveFile makes the whole file be written again from byte zero.
  if (adopted.progress.written == entry.size) adopted = ActiveFile{};  // all extents good, yet the file is not
  // The adopted state replaces any earlier entry for the file, under the mutex.
  std::lock_guard lock(mutex_);
  active_[file] = std::move(adopted);
  return {};
}

// The part is opened for writing and flushed before the rename, so its bytes reach disk before its
// name changes. The opened handle goes out of scope before rename_into_place. The file then leaves
// active_ and is marked done, as recent only when it was not kept.
format::Result<void> InstallStore::commit_part(std::uint32_t file, bool recent) {
  const std::filesystem::path path = file_path(file);
  const std::filesystem::path part = class_a_part_path(path);
  {
    VX_TRY(check_no_links(services_.fs, folders_, root_, part));
    OpenOptions options;
    options.write = true;
    auto opened = services_.fs.open(part, options);
    if (!opened.ok()) return to_failure(opened.failure());
    if (auto flushed = opened.value()->flush(); !flushed.ok()) return to_failure(flushed.failure());
  }
  bool kept = false;
  VX_TRY(rename_into_place(part, file, kept));
  {
    std::lock_guard lock(mutex_);
    active_.erase(file);
  }
  mark_done(file, recent && !kept);
  return {};
}

// A keep-flagged target is renamed without replacing. When that rename meets an existing file, the
// existing file stays, kept is set, and the source is removed. volume_sync_needed_ is set whether
// or not the rename succeeded.
format::Result<void> InstallStore::rename_into_place(const std::filesystem::path& from, std::uint32_t file,
                                                     bool& kept) {
  const std::filesystem::path to = file_path(file);
  const bool keep = has_keep_flag(manifest_->files[file]);
  VX_TRY(check_no_links(services_.fs, folders_, root_, to));
  auto renamed = rename_with_retry(services_.fs, services_.clock, from, to, keep ? Replace::no : Replace::yes,
                                   WriteThrough::no, settings_.rename_retry);
  volume_sync_needed_.store(true);
  if (renamed.ok()) {
    kept = false;
    return {};
  }
  if (keep && renamed.failure().win32_code == k_error_already_exists) {
    kept = true;
    return remove_checked(from);
  }
  return to_failure(renamed.failure());
}

// The partials must be sorted by file number: the cursor only moves forward. Only the first record
// for a file is used, and records for numbers beyond the manifest are never read. The listing
// cache is cleared before the pass, so lookups see the current disk, and again after it.
format::Result<void> InstallStore::reconcile(std::span<const format::JournalActive> partials,
                                             const ReconcileInput& input) {
  listings_->clear();
  std::size_t next = 0;
  for (std::uint32_t file = 0; file < manifest_->files.size(); ++file) {
    while (next < partials.size() && partials[next].file < file) ++next;
    std::optional<format::JournalActive> partial;
    if (next < partials.size() && partials[next].file == file) partial = partials[next];
    VX_TRY(reconcile_file(file, std::move(partial), input));
  }
  listings_->clear();
  return {};
}

format::Result<void> InstallStore::reconcile_file(std::uint32_t file, std::optional<format::JournalActive> partial,
                                                  const ReconcileInput& input) {
  const format::FileEntry& entry = manifest_->files[file];
  const format::WriteMode mode = modes_[file];
  const bool done = is_done(file);
  // A file that is not done, has no record and is skipped needs no disk lookups at all.
  if (!done && !partial && mode == format::WriteMode::skip) return {};

  const std::filesystem::path path = file_path(file);
  const std::filesystem::path part = class_a_part_path(path);
  const std::filesystem::path bad = damaged_file_path(path);
  VX_TRY_ASSIGN(std::optional<DirEntry> at_path, listings_->lookup(path));
  VX_TRY_ASSIGN(std::optional<DirEntry> at_part, listings_->lookup(part));
  VX_TRY_ASSIGN(std::optional<DirEntry> at_bad, listings_->lookup(bad));
  const bool keep = has_keep_flag(entry);
  // The final file is right when it is a regular file and, unless keep-flagged, has exactly the
  // manifest size.
  const bool path_right = is_file(at_path) && (keep || at_path->size == entry.size);

  // For a done file, a right final file stays done and any leftover part or damaged file is
  // removed. With the final name absent, a full-size part that checks out is renamed into place.
  // Anything else clears the done bit and drops the record, falling through to the handling for
  // files not in progress.
  if (done) {
    if (is_file(at_path) && (keep || at_path->size == entry.size)) {
      if (at_part) VX_TRY(remove_checked(part));
      if (at_bad) VX_TRY(remove_checked(bad));
      return {};
    }
    if (!at_path && is_file(at_part) && at_part->size == entry.size) {
      VX_TRY_ASSIGN(bool good, check_file(part, file));
      if (good) {
        bool kept = false;
        return rename_into_place(part, file, kept);
      }
    }
    clear_done(file);
    partial.reset();
  }

  const bool part_present = is_file(at_part);
  if (partial) {
    // State 0 is handled as a file still being written; any other state takes the
    // waiting-for-rename path below.
    if (partial->state == 0) {
      // With no part, a right final file that checks out is adopted as done. On a reopen of an
      // install plan, a non-keep final file that fails the check is removed.
      if (!part_present) {
        if (path_right) {
          VX_TRY_ASSIGN(bool good, check_file(path, file));
          if (good) {
            ++report_.files_adopted;
            mark_done(file, false);
            return {};
          }
          if (input.reopen && plan_.kind == format::PlanKind::install && !keep) VX_TRY(remove_checked(path));
        }
        return {};
      }
      // The record is passed only when the part is at least as long as its byte count. Example:
      // bytes_written 10 with an 8-byte part passes no record, so the part is rescanned and its
      // prefix counts as adopted bytes.
      const bool holds_record = at_part->size >= partial->bytes_written;
      return adopt_part(file, at_part->size, holds_record ? &*partial : nullptr,
                        input.trust_checkpoints && holds_record);
    }
    // Written and verified, waiting for its rename.
    if (part_present && at_part->size == entry.size) {
      // After an unclean stop, or on an untrusted volume, the full-size part is checked again; one
      // that fails is rescanned rather than renamed.
      if (input.unclean || !settings_.volume.trusted) {
        VX_TRY_ASSIGN(bool good, check_file(part, file));
        if (!good) return adopt_part(file, at_part->size, nullptr, false);
      }
      return commit_part(file, true);
    }
    if (part_present) return adopt_part(file, at_part->size, nullptr, false);
    // When the part is gone but the final file is right, a trusted volume marks the file done at
    // once and queues it for background verification. Otherwise the file is checked now and stays
    // not done on a mismatch.
    if (path_right) {
      if (settings_.volume.trusted) {
        queue_for_verification(file);
      } else {
        VX_TRY_ASSIGN(bool good, check_file(path, file));
        if (!good) return {};
      }
      mark_done(file, true);
    }
    return {};
  }

  // Not done and nothing in progress.
  if (keep && at_path) {
    if (at_part) VX_TRY(remove_checked(part));
    if (input.reopen && input.unclean && mode != format::WriteMode::skip && is_file(at_path)) {
      VX_TRY_ASSIGN(bool good, check_file(path, file));
      if (!good) {
        VX_TRY(check_no_links(services_.fs, folders_, root_, bad));
        auto moved = services_.fs.rename(path, bad, Replace::yes, WriteThrough::no);
        if (!moved.ok()) return to_failure(moved.failure());
        volume_sync_needed_.store(true);
        return {};
      }
    }
    mark_done(file, false);
    return {};
  }
  // A zero-size file is done only when a zero-length regular file is already there; otherwise it
  // stays not done.
  if (entry.size == 0) {
    if (is_file(at_path) && at_path->size == 0) mark_done(file, false);
    return {};
  }
  const bool class_b = plan::is_class_b(entry, settings_.class_b_limit_bytes);
  // A class-A part is resumed. A full-size part that checks out is committed as recent, and any
  // other part is rescanned by adopt_part.
  if (!class_b) {
    if (part_present) {
      if (at_part->size == entry.size) {
        VX_TRY_ASSIGN(bool good, check_file(part, file));
        if (good) {
          ++report_.files_adopted;
          report_.bytes_adopted += entry.size;
          return commit_part(file, true);
        }
      }
      return adopt_part(file, at_part->size, nullptr, false);
    }
    if (path_right) {
      VX_TRY_ASSIGN(bool good, check_file(path, file));
      if (good) {
        ++report_.files_adopted;
        mark_done(file, false);
      }
    }
    return {};
  }
  // A class-B part is never resumed. It is committed, not as recent, only when it is full size and
  // checks out; otherwise it is removed.
  if (at_part) {
    if (part_present && at_part->size == entry.size) {
      VX_TRY_ASSIGN(bool good, check_file(part, file));
      if (good) {
        ++report_.files_adopted;
        report_.bytes_adopted += entry.size;
        return commit_part(file, false);
      }
    }
    VX_TRY(remove_checked(part));
  }
  if (at_path) {
    if (path_right) {
      VX_TRY_ASSIGN(bool good, check_file(path, file));
      if (good) {
        ++report_.files_adopted;
        report_.bytes_adopted += entry.size;
        mark_done(file, false);
        return {};
      }
    }
    // On a reopen, a direct-mode, non-keep regular file at the final name that failed its check is
    // removed.
    if (input.reopen && mode == format::WriteMode::direct && !keep && is_file(at_path)) VX_TRY(remove_checked(path));
  }
  return {};
}

// Creates the reverify request when there is none. When all_files is set, nothing is added, since
// every file is already covered. Otherwise the file is appended, the reverify flag is set and the
// report counts one more background check.
void InstallStore::queue_for_verification(std::uint32_t file) {
  std::lock_guard lock(mutex_);
  if (!reverify_) reverify_ = format::JournalReverify{};
  if (reverify_->all_files) return;
  reverify_->files.push_back(file);
  reverify_flags_ |= format::k_journal_flag_reverify;
  ++report_.background;
}

// The key-to-blob map and the set of needed blobs are built under the mutex. The folder listing
// and removals happen outside it. When two blobs share a key, emplace keeps the first index.
format::Result<void> InstallStore::sweep_parts() {
  std::unordered_map<format::ContentKey, std::uint32_t> blob_of_key;
  std::set<std::uint32_t> needed;
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t blob = 0; blob < manifest_->blobs.size(); ++blob)
      blob_of_key.emplace(manifest_->blobs[blob].key, blob);
    for (const auto& [blob, items] : blob_items_) {
      if (blob_needed_locked(blob)) needed.insert(blob);
    }
  }
  VX_TRY_ASSIGN(std::vector<DirEntry> entries, list_folder(blob_part_path(root_, format::ContentKey{}).parent_path()));
  for (const DirEntry& entry : entries) {
    // Only non-folder names of 64 hex characters followed by ".part" (69 characters) are
    // considered. Other names, and names whose hex does not parse, are left alone.
    if (entry.is_directory || entry.name.size() != 64 + 5 || !entry.name.ends_with(".part")) continue;
    const std::optional<format::ContentKey> key = format::parse_key_hex(std::string_view(entry.name).substr(0, 64));
    if (!key) continue;
    const auto blob = blob_of_key.find(*key);
    // A part for a key missing from the manifest, or for a blob no longer needed, is deleted along
    // with its committed length.
    if (blob == blob_of_key.end() || !needed.contains(blob->second)) {
      VX_TRY(remove_part_file(services_.fs, folders_, root_, *key));
      committed_partials_.erase(*key);
      continue;
    }
    // A part file that stays is cut back to what the last durable record counts of it.
    const auto committed = committed_partials_.find(*key);
    VX_TRY_ASSIGN(std::uint64_t kept,
                  trim_part_file(services_.fs, folders_, root_, *key, manifest_->blobs[blob->second].stored,
                                 committed == committed_partials_.end() ? 0 : committed->second));
    // The committed length used for trimming is 0 when none is recorded. A trim that keeps nothing
    // also drops the recorded length.
    if (kept == 0) committed_partials_.erase(*key);
  }
  return {};
}

}  // namespace vx::core::store
