/*
 * Keeps the on-disk state of one download plan in an install folder. It holds the folder's lock,
 * resumes a plan from the journal, tracks which files, extents and blob part files are written,
 * and writes journal records that count only bytes already made durable. open() is the only way
 * in: it creates the working folders, takes the lock, reads the installed record and the journal,
 * and resumes any plan the journal names. The maps and bitsets that writers and checkers share are
 * guarded by mutex_; commit() snapshots them under the lock but flushes and writes outside it.
 * finish() turns a fully written plan into an installed record; drive_lost() and close() stop all
 * file work.
 */
#include "core/store/install_store.h"

#include <algorithm>
#include <utility>

#include "base/error_codes.h"
#include "core/store/install_folder.h"
#include "core/store/install_lock.h"
#include "core/store/installed_store.h"
#include "core/store/plan_facts.h"
#include "core/store/plan_file_store.h"
#include "core/store/store_failures.h"
#include "core/store/volume_info.h"
#include "format/install_paths.h"
#include "format/journal_check.h"

namespace vx::core::store {
namespace {

format::Failure no_plan() { return format::make_failure("VX-APP-099", "No download plan is active."); }

// A failure with either code becomes sticky: make_sticky keeps the first one, and every later
// commit returns it.
bool is_sticky(const format::Failure& failure) {
  return failure.code == "VX-DISK-006" || failure.code == "VX-DISK-005";
}

// "plan-<32 hex digits>.bin"
bool is_plan_file_name(std::string_view name) {
  // 5 + 32 + 4 = 41 characters with the "plan-" prefix and ".bin" suffix. The 32 characters
  // between them are not checked to be hex.
  return name.size() == 5 + 32 + 4 && name.starts_with("plan-") && name.ends_with(".bin");
}

}  // namespace

// checker_ stops on the caller's cancel flag when one is given; otherwise it uses the store's own
// stopping_, which close() and drive_lost() set.
InstallStore::InstallStore(const Services& services, std::filesystem::path install_folder, StoreSettings settings)
    : services_(services),
      root_(std::move(install_folder)),
      settings_(settings),
      held_(settings.held_budget_bytes),
      staging_(settings.staged_file_min_bytes, settings.stage_buffer_bytes, settings.stage_budget_bytes),
      listings_(std::make_unique<FolderListings>(services.fs, folders_, root_)),
      checker_(std::make_unique<FileChecker>(services.fs, folders_, root_,
                                             settings_.cancel != nullptr ? settings_.cancel : &stopping_)) {}

// The destructor's close() also releases the install lock.
InstallStore::~InstallStore() { close(); }

format::Result<std::unique_ptr<InstallStore>> InstallStore::open(const Services& services,
                                                                 const std::filesystem::path& install_folder,
                                                                 StoreSettings settings) {
  // The store exists before the lock is taken. If any later step fails, the unique_ptr destroys it
  // and ~InstallStore closes whatever had already been opened.
  std::unique_ptr<InstallStore> store(new InstallStore(services, install_folder, settings));
  IFileSystem& fs = services.fs;
  // The working folders are created before the lock, which lives inside them.
  VX_TRY(ensure_working_folders(fs, install_folder));
  VX_TRY_ASSIGN(store->lock_,
                acquire_install_lock(fs, store->folders_, install_folder, services.clock, settings.lock_wait_ms));
  // The folder identity is written into every record header and is one of the inputs stop_kind
  // compares when the journal is resumed.
  VX_TRY_ASSIGN(store->folder_id_, folder_identity(fs, install_folder));
  if (settings.flush_ahead_bytes > 0) {
    store->flush_ahead_ = std::make_unique<FlushAhead>(fs, install_folder, settings.flush_ahead_bytes);
  }
  VX_TRY_ASSIGN(std::optional<format::InstalledRecord> installed, read_installed_record(fs, install_folder));
  // Remembering the installed manifest's key lets housekeeping keep that manifest in the cache
  // next to the active one.
  if (installed) store->installed_manifest_b3_ = installed->manifest_b3;

  VX_TRY_ASSIGN(JournalRead journal, read_journal(fs, install_folder));
  // Starting after the highest sequence seen, even when no record is usable, keeps a new journal
  // from reusing a number already on disk.
  store->next_seq_ = journal.max_seq + 1;
  if (journal.record) {
    store->report_.journal_found = true;
    // The sequence goes on from the record that is resumed; a torn newer slot is never continued from.
    store->next_seq_ = journal.record->seq + 1;
    VX_TRY(store->resume_from(*journal.record));
  }
  return store;
}

format::Result<void> InstallStore::resume_from(const format::JournalRecord& record) {
  IFileSystem& fs = services_.fs;
  // Each mismatch below returns success with no plan active: the store opens and simply resumes
  // nothing. Only errors from reopen() make open() fail.
  if (record.plan_id == format::PlanId{} || !record.header) return {};
  auto plan = read_plan_file(fs, root_, record.plan_id);
  if (!plan.ok()) return {};
  auto manifest = open_cached_manifest(fs, root_, record.header->manifest_b3);
  if (!manifest.ok()) {
    report_.missing_manifest = record.header->manifest_b3;
    return {};
  }
  // The plan must belong to this manifest, and the file count must match because files_done is
  // rebuilt from the record's bitmap of that size.
  if (plan.value().manifest_b3 != record.header->manifest_b3 || manifest.value().files.size() != record.file_count) {
    return {};
  }
  auto shared = std::make_shared<const format::Manifest>(std::move(manifest).value());
  format::FetchSequence sequence = format::build_fetch_sequence(*shared);
  auto index = plan::validate_plan(plan.value(), *shared, sequence);
  if (!index.ok()) return {};
  // Every index, count and offset of the record is checked against the manifest and the plan before it is used;
  // a record that does not fit them is not used at all.
  if (!format::check_journal_record(record, *shared, plan.value(),
                                    static_cast<std::uint32_t>(index.value().part_count()))
           .ok())
    return {};

  // The manifest must be installed before reopen(), which indexes manifest_->blobs and sizes its
  // bitsets from it.
  install_manifest(std::move(shared), record.header->manifest_b3);
  plan_ = std::move(plan).value();
  index_ = std::move(index).value();
  modes_ = index_.write_modes;
  plan_id_ = record.plan_id;
  plan_active_ = true;
  report_.plan_resumed = true;
  const StopKind stop = stop_kind(record, settings_.boot_token, folder_id_, settings_.drive_back);
  report_.stop = stop;
  return reopen(record, stop);
}

// Both done bitsets are reset to the manifest's file count; reopen() then overwrites files_done_
// from the record.
void InstallStore::install_manifest(std::shared_ptr<const format::Manifest> manifest, const format::ContentKey& b3) {
  manifest_ = std::move(manifest);
  manifest_b3_ = b3;
  sequence_ = format::build_fetch_sequence(*manifest_);
  const std::size_t files = manifest_->files.size();
  files_done_ = plan::FileBits(files);
  done_session_ = plan::FileBits(files);
}

format::Result<void> InstallStore::reopen(const format::JournalRecord& record, StopKind stop) {
  header_ = *record.header;
  // The journal is reopened at the resumed record's sequence, so the next commit follows it rather
  // than any torn newer slot.
  VX_TRY_ASSIGN(journal_, open_journal(services_.fs, root_, record.seq));
  next_seq_ = record.seq + 1;
  reverify_ = record.reverify;
  reverify_flags_ = record.flags & (format::k_journal_flag_reverify | format::k_journal_flag_reverify_all);
  for (const format::JournalParked& parked : record.parked) parked_[parked.blob] = parked;
  for (const format::JournalPartial& partial : record.partial) {
    // Partial lengths are keyed by blob content key rather than blob index, so they still match
    // after a new plan replaces this one.
    committed_partials_[manifest_->blobs[partial.blob].key] = partial.size;
  }
  files_done_ = plan::FileBits::from_bytes(record.file_count, record.files_done);
  rebuild_blob_items();

  const std::uint32_t file_count = static_cast<std::uint32_t>(manifest_->files.size());
  // Re-checks every file, starting from file 0.
  const auto queue_all = [&] { reverify_ = format::JournalReverify{0, true, {}}; };
  // Keeps the unchecked rest of a listed queue and adds recent files not already in it. For
  // example, files {4, 7, 9} with progress 1 plus recent {9, 12} gives {7, 9, 12}. The min() keeps
  // a progress beyond the list from indexing past its end.
  const auto queue_listed = [&] {
    format::JournalReverify queue;
    if (record.reverify && !record.reverify->all_files) {
      const auto& files = record.reverify->files;
      queue.files.assign(files.begin() + std::min<std::size_t>(record.reverify->progress, files.size()), files.end());
    }
    for (std::uint32_t file : record.recent) {
      if (std::find(queue.files.begin(), queue.files.end(), file) == queue.files.end()) queue.files.push_back(file);
    }
    if (!queue.files.empty()) reverify_ = std::move(queue);
  };
  bool write_now = false;
  // After an unclean stop, every file is checked when the record or the volume is untrusted, and
  // only the listed and recent files otherwise. A clean stop under a different boot token
  // re-checks only the recent files and writes nothing now.
  if (stop == StopKind::unclean) {
    if ((record.flags & format::k_journal_flag_untrusted) != 0 || !settings_.volume.trusted) {
      queue_all();
    } else {
      queue_listed();
    }
    write_now = true;
  } else if (stop == StopKind::clean &&
             !std::equal(settings_.boot_token.begin(), settings_.boot_token.end(), record.header->boot_token.begin())) {
    if (!record.recent.empty()) queue_listed();
  }
  if (reverify_) reverify_flags_ |= format::k_journal_flag_reverify;
  if (reverify_ && reverify_->all_files) reverify_flags_ |= format::k_journal_flag_reverify_all;
  if (write_now) {
    // The queue is made durable before anything is checked, so that another crash during the checks still counts
    // as unclean. The record is the resumed one with the queue added: its files in progress must not be lost.
    format::JournalRecord marked = record;
    marked.flags =
        (marked.flags & ~(format::k_journal_flag_reverify | format::k_journal_flag_reverify_all)) | reverify_flags_;
    marked.reverify = reverify_;
    VX_TRY(journal_.commit(marked, {}));
  }

  // Saved checkpoints are trusted only when the process merely ended, or when the stop was clean
  // within the same boot.
  ReconcileInput input;
  input.unclean = stop == StopKind::unclean;
  input.trust_checkpoints =
      stop == StopKind::process_ended ||
      (stop == StopKind::clean &&
       std::equal(settings_.boot_token.begin(), settings_.boot_token.end(), record.header->boot_token.begin()));
  input.reopen = true;
  VX_TRY(reconcile(record.active, input));
  VX_TRY(sweep_parts());
  VX_TRY(create_empty_files());
  take_hash_counters();
  // A listed queue whose progress already covers it is dropped, together with its flags.
  if (reverify_ && !reverify_->all_files && reverify_->progress >= reverify_->files.size()) {
    reverify_.reset();
    reverify_flags_ = 0;
  }
  // The background count is the total queued (every file, or the list's length), not just what is
  // still unchecked.
  report_.background = !reverify_ ? 0 : reverify_->all_files ? file_count : reverify_->files.size();
  recompute_part_states();
  // Ending with a commit makes the reconciled state the newest durable record.
  return commit(false);
}

// Each blob maps to the plan items that use it. part_cursor_[k] starts at part k's first item,
// part_bounds[k], and part_complete advances it toward part_bounds[k + 1].
void InstallStore::rebuild_blob_items() {
  blob_items_.clear();
  for (std::uint32_t item = 0; item < index_.item_count(); ++item) {
    blob_items_[index_.item_blobs[item]].push_back(item);
  }
  part_cursor_.assign(index_.part_count(), 0);
  for (std::size_t part = 0; part < index_.part_count(); ++part) part_cursor_[part] = index_.part_bounds[part];
  part_done_.assign(index_.part_count(), false);
  blobs_committed_.assign(manifest_ ? manifest_->blobs.size() : 0, false);
  newly_committed_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Commits

format::Result<void> InstallStore::check_drive() const {
  if (drive_gone_.load()) return drive_gone_failure();
  return {};
}

// Only the first sticky failure is kept; later ones are ignored.
void InstallStore::make_sticky(const format::Failure& failure) {
  if (!is_sticky(failure)) return;
  std::lock_guard lock(mutex_);
  if (!sticky_) sticky_ = failure;
}

format::Result<void> InstallStore::checkpoint() { return commit(false); }

std::vector<std::uint32_t> InstallStore::take_committed_blobs() {
  std::lock_guard lock(mutex_);
  return std::exchange(newly_committed_, {});
}

// Commits are spaced at least 1000 ms apart on an HDD and 500 ms apart otherwise. After that, a
// checkpoint is due once the volume threshold of bytes is reached, or once the interval has passed
// with any bytes written. For example, 800 ms after a commit on an HDD nothing is due, however
// much was written.
bool InstallStore::checkpoint_due() const {
  if (!journal_.is_open()) return false;
  const std::int64_t since = services_.clock.now_monotonic_ms() - last_commit_ms_;
  if (since < (settings_.volume.hdd ? 1000 : 500)) return false;
  const std::uint64_t written = bytes_since_commit_.load();
  return written >= settings_.checkpoint_volume_bytes || (since >= settings_.checkpoint_interval_ms && written > 0);
}

format::Result<void> InstallStore::pause() {
  VX_TRY(check_drive());
  return commit(true);
}

format::Result<void> InstallStore::resume_writes() {
  VX_TRY(check_drive());
  return commit(false);
}

void InstallStore::set_background(bool background) {
  if (flush_ahead_) flush_ahead_->hold(background);
}

// The durable flag skips records already flushed since their last write. A record without a writer
// is reopened with NewRecord::no, so its existing progress is kept.
format::Result<void> InstallStore::flush_active_writers() {
  // Every byte the record will count must be durable first: flush open writers, and reopen the part files of
  // records whose bytes were never flushed since they were adopted or their writer closed.
  for (auto& [file, active] : active_) {
    if (active.durable || active.progress.written == 0) continue;
    if (!active.writer) {
      PartWriter::Target target{root_, file_path(file), &manifest_->files[file]};
      auto writer = PartWriter::open(services_.fs, folders_, target, active.progress, PartWriter::NewRecord::no, held_,
                                     &staging_);
      if (!writer.ok()) return writer.failure();
      active.writer = std::move(writer).value();
    }
    VX_TRY(active.writer->flush());
    active.durable = true;
  }
  return {};
}

std::vector<format::JournalActive> InstallStore::active_records_locked() const {
  std::vector<format::JournalActive> records;
  records.reserve(active_.size());
  for (const auto& [file, active] : active_) {
    format::JournalActive entry;
    entry.file = file;
    entry.state = active.state;
    entry.extents_written = active.progress.frontier;
    entry.bytes_written = active.progress.written;
    entry.hasher_identity = format::hasher_identity();
    // The hasher state is only recorded for entries that have one; entry.hasher_identity is
    // written either way.
    if (active.has_state) entry.hasher_state = format::compact_state(active.progress.hasher);
    entry.writer_open = active.writer != nullptr;
    records.push_back(std::move(entry));
  }
  return records;
}

ClassBTarget InstallStore::class_b_target(std::uint32_t file) const {
  const bool keep = (manifest_->files[file].flags & format::k_file_flag_keep) != 0;
  ClassBTarget target;
  target.install_folder = root_;
  target.file_path = file_path(file);
  // Keep-flag files always use the staged mode; only other files planned as direct are written
  // directly.
  target.mode = !keep && modes_[file] == format::WriteMode::direct ? ClassBMode::direct : ClassBMode::staged;
  target.keep = keep;
  target.rename_retry = settings_.rename_retry;
  return target;
}

format::JournalRecord InstallStore::snapshot_locked(bool paused) const {
  format::JournalRecord record;
  // The untrusted flag comes from the current volume settings, and paused from the caller.
  record.flags = reverify_flags_ | (settings_.volume.trusted ? 0U : format::k_journal_flag_untrusted) |
                 (paused ? format::k_journal_flag_paused : 0U);
  record.plan_id = plan_id_;
  record.header = header_;
  record.header->commit_time_ms = static_cast<std::uint64_t>(services_.clock.now_wall_ms());
  record.header->boot_token = settings_.boot_token;
  record.header->volume_serial = folder_id_.volume;
  record.header->file_id = folder_id_.id;
  plan::FileBits done = files_done_;
  done |= done_session_;
  record.file_count = static_cast<std::uint32_t>(done.size());
  record.files_done = done.bytes();

  const std::int64_t now = services_.clock.now_monotonic_ms();
  // The loop walks recent_ from newest to oldest and stops at recent_capacity entries or at the
  // first entry older than recent_window_ms. Files whose done mark has since been cleared are
  // skipped.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (record.recent.size() >= settings_.recent_capacity || now - it->first > settings_.recent_window_ms) break;
    if (done.test(it->second)) record.recent.push_back(it->second);
  }
  record.active = active_records_locked();
  for (const auto& [blob, parked] : parked_) record.parked.push_back(parked);
  record.reverify = reverify_;
  record.part_states = part_states_;
  record.cursor = cursor_;
  return record;
}

format::Result<void> InstallStore::write_journal(const format::JournalRecord& record) {
  // When no journal is open yet, the first record creates one at next_seq_.
  if (journal_.is_open()) return journal_.commit(record, {});
  VX_TRY_ASSIGN(journal_, create_journal(services_.fs, root_, record, next_seq_, {}));
  return {};
}

format::Result<void> InstallStore::commit(bool paused) {
  // The early checks run in this order: drive gone, a failure the journal remembers, a sticky
  // failure, then no plan.
  VX_TRY(check_drive());
  if (journal_.failure()) return *journal_.failure();
  {
    std::lock_guard lock(mutex_);
    if (sticky_) return *sticky_;
  }
  if (!plan_active_) return no_plan();

  // A flush-ahead failure poisons the journal for good.
  if (std::optional<IoError> failed = flush_ahead_ ? flush_ahead_->take_failure() : std::nullopt) {
    // Bytes written before that flush may never reach the disk, whatever a later flush says: no record may count
    // them. The journal takes no further record, and the next open goes on from the last durable one.
    const format::Failure failure = to_failure(*failed);
    journal_.remember_failure(failure);
    return failure;
  }
  if (auto flushed = flush_active_writers(); !flushed.ok()) {
    if (is_sticky(flushed.failure())) journal_.remember_failure(flushed.failure());
    return flushed;
  }
  format::JournalRecord record;
  std::vector<std::pair<std::shared_ptr<PartFile>, PartFile::Sample>> samples;
  plan::FileBits committed_session;
  std::vector<std::uint32_t> whole;  // blobs the record counts whole that no earlier record did
  {
    std::lock_guard lock(mutex_);
    recompute_part_states_locked();
    record = snapshot_locked(paused);
    // The session bits are copied here, so files marked done after the snapshot stay in
    // done_session_ for the next record.
    committed_session = done_session_;
    for (const auto& [blob, part] : blob_parts_) {
      // Each part file is sampled under the lock and flushed later outside it. mark_committed then
      // uses the sample, so bytes appended after it are not counted.
      const PartFile::Sample sample = part->sample();
      if (sample.size > 0)
        record.partial.push_back(format::JournalPartial{blob, static_cast<std::uint32_t>(sample.size)});
      samples.emplace_back(part, sample);
    }
    // Part files that no open PartFile stands for keep the length the last durable record gave them: those of
    // blobs not fetched again yet since the store opened, or since a new plan replaced the one that wrote them.
    // Without them here the record would forget the bytes, and the next open would cut the part file to nothing.
    const auto open_with_record = std::count_if(blob_parts_.begin(), blob_parts_.end(), [&](const auto& entry) {
      return committed_partials_.contains(entry.second->key());
    });
    if (committed_partials_.size() > static_cast<std::size_t>(open_with_record)) {
      for (const auto& [blob, items] : blob_items_) {
        if (blob_parts_.contains(blob)) continue;
        const auto kept = committed_partials_.find(manifest_->blobs[blob].key);
        if (kept != committed_partials_.end() && kept->second > 0) {
          record.partial.push_back(format::JournalPartial{blob, static_cast<std::uint32_t>(kept->second)});
        }
      }
      // blob_parts_ is ordered by blob, so the list is only out of order when carried lengths were
      // appended, and only then needs sorting.
      std::sort(record.partial.begin(), record.partial.end(),
                [](const format::JournalPartial& a, const format::JournalPartial& b) { return a.blob < b.blob; });
    }
    for (const auto& [blob, items] : blob_items_) {
      // Blobs that no unwritten target needs any more are counted whole, even without an open
      // part.
      if (blob < blobs_committed_.size() && !blobs_committed_[blob] && !blob_needed_locked(blob)) whole.push_back(blob);
    }
  }
  for (const auto& [part, sample] : samples) {
    // The flush is skipped when the part's committed length and generation already equal the
    // sample.
    if (part->state().committed == sample.size && part->state().committed_generation == sample.generation) continue;
    if (auto flushed = part->flush(); !flushed.ok()) {
      if (is_sticky(flushed.failure())) journal_.remember_failure(flushed.failure());
      return flushed;
    }
  }
  // Files written in one piece and renames since the last commit are made durable together, before the record
  // that names them.
  if (volume_sync_needed_.exchange(false)) {
    if (auto synced = services_.fs.sync_volume(root_); !synced.ok()) {
      volume_sync_needed_.store(true);
      return to_failure(synced.failure());
    }
  }
  format::fit_record(record);
  VX_TRY(write_journal(record));

  {
    std::lock_guard lock(mutex_);
    // Only the bits that were in the snapshot move to files_done_; files marked done meanwhile
    // stay in the session bits.
    files_done_ |= committed_session;
    for (std::size_t file = 0; file < committed_session.size(); ++file) {
      if (committed_session.test(file)) done_session_.reset(file);
    }
    for (const auto& [part, sample] : samples) {
      part->mark_committed(sample);
      committed_partials_[part->key()] = part->state().committed;
      // A part whose committed length reaches its stored size is whole.
      if (part->state().committed == part->stored_size()) whole.push_back(part->blob());
    }
    for (const std::uint32_t blob : whole) {
      // blobs_committed_ makes sure each blob reaches newly_committed_, and so
      // take_committed_blobs, at most once.
      if (blob >= blobs_committed_.size() || blobs_committed_[blob]) continue;
      blobs_committed_[blob] = true;
      newly_committed_.push_back(blob);
    }
  }
  paused_.store(paused);
  bytes_since_commit_.store(0);
  // checkpoint_due measures the spacing between commits from here.
  last_commit_ms_ = services_.clock.now_monotonic_ms();
  return housekeeping();
}

format::Result<void> InstallStore::housekeeping() {
  IFileSystem& fs = services_.fs;
  // The flag is cleared before the work, so a failure here is returned to the caller but later
  // commits do not retry it.
  if (first_commit_pending_) {
    first_commit_pending_ = false;
    const std::filesystem::path active_plan = plan_file_path(root_, plan_id_);
    VX_TRY_ASSIGN(std::vector<DirEntry> entries, list_folder(active_plan.parent_path()));
    for (const DirEntry& entry : entries) {
      // Only plan files other than the active one are removed; directories and names of any other
      // form are left.
      if (entry.is_directory || !is_plan_file_name(entry.name) || entry.name == active_plan.filename()) continue;
      VX_TRY(remove_checked(active_plan.parent_path() / entry.name));
    }
    std::vector<format::ContentKey> keep{manifest_b3_};
    if (installed_manifest_b3_) keep.push_back(*installed_manifest_b3_);
    VX_TRY(prune_manifest_cache(fs, root_, keep));
  }
  // Blob part files that no unwritten target needs any more.
  std::vector<std::shared_ptr<PartFile>> unneeded;
  {
    std::lock_guard lock(mutex_);
    // Unneeded parts are taken out of the maps under the lock, then closed and deleted outside it.
    for (auto it = blob_parts_.begin(); it != blob_parts_.end();) {
      if (blob_needed_locked(it->first)) {
        ++it;
        continue;
      }
      unneeded.push_back(it->second);
      parked_.erase(it->first);
      committed_partials_.erase(it->second->key());
      it = blob_parts_.erase(it);
    }
  }
  for (const auto& part : unneeded) {
    part->close();
    VX_TRY(remove_part_file(fs, folders_, root_, part->key()));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Per-file state

std::filesystem::path InstallStore::file_path(std::uint32_t file) const {
  // Paths were checked when the manifest was read; joining cannot fail for them.
  auto joined = format::join_install_path(root_, manifest_->files[file].path);
  // Without the fallback a failed join would leave no path at all; here it falls back to a plain
  // join of the root and the manifest path.
  return joined.ok() ? joined.value() : root_ / manifest_->files[file].path;
}

bool InstallStore::done_locked(std::uint32_t file) const { return files_done_.test(file) || done_session_.test(file); }

InstallStore::Progress InstallStore::progress() const {
  std::lock_guard lock(mutex_);
  Progress progress;
  if (manifest_ == nullptr) return progress;
  progress.files_total = static_cast<std::uint32_t>(manifest_->files.size());
  for (std::uint32_t file = 0; file < progress.files_total; ++file) {
    const std::uint64_t size = manifest_->files[file].size;
    progress.bytes_total += size;
    if (done_locked(file)) {
      ++progress.files_done;
      progress.bytes_done += size;
    } else if (const auto it = active_.find(file); it != active_.end()) {
      // A file still being written counts its written bytes, capped at the file's size.
      progress.bytes_done += std::min(it->second.progress.written, size);
    }
  }
  return progress;
}

bool InstallStore::is_done(std::uint32_t file) const {
  std::lock_guard lock(mutex_);
  return done_locked(file);
}

bool InstallStore::extent_written_locked(std::uint32_t file, std::uint32_t extent) const {
  if (done_locked(file)) return true;
  const auto it = active_.find(file);
  // An active record in state 1 counts every extent as written; otherwise only the extents below
  // its frontier count.
  return it != active_.end() && (it->second.state == 1 || extent < it->second.progress.frontier);
}

bool InstallStore::extent_written(std::uint32_t file, std::uint32_t extent) const {
  std::lock_guard lock(mutex_);
  return extent_written_locked(file, extent);
}

// A blob is needed while any extent of any item that uses it is still unwritten. A blob no item
// uses is not needed.
bool InstallStore::blob_needed_locked(std::uint32_t blob) const {
  const auto it = blob_items_.find(blob);
  if (it == blob_items_.end()) return false;
  for (std::uint32_t item : it->second) {
    for (const plan::ItemTarget& target : index_.item_targets(item)) {
      if (!extent_written_locked(target.file, target.extent)) return true;
    }
  }
  return false;
}

void InstallStore::mark_done(std::uint32_t file, bool recent) {
  std::lock_guard lock(mutex_);
  done_session_.set(file);
  if (recent) {
    recent_.emplace_back(services_.clock.now_monotonic_ms(), file);
    while (recent_.size() > 4 * settings_.recent_capacity) recent_.pop_front();
  }
}

void InstallStore::clear_done(std::uint32_t file) {
  std::lock_guard lock(mutex_);
  files_done_.reset(file);
  done_session_.reset(file);
  // A file the plan's index does not write cannot be rewritten under the current index, so
  // rebuild_needed_ is set.
  if (plan_active_ && !index_.writes(file)) rebuild_needed_ = true;
}

bool InstallStore::part_complete(std::uint32_t part) {
  std::lock_guard lock(mutex_);
  // Parts are numbered from 1 here, so 0 and numbers above part_count() return false.
  if (part == 0 || part > index_.part_count()) return false;
  const std::size_t k = part - 1;
  std::uint32_t& cursor = part_cursor_[k];
  const std::uint32_t end = index_.part_bounds[k + 1];
  // The cursor only moves forward over items whose targets are all written, so a later call starts
  // where this one stopped. For example, with part_bounds {0, 5}, part 1 is complete once the
  // cursor reaches 5.
  while (cursor < end) {
    bool written = true;
    for (const plan::ItemTarget& target : index_.item_targets(cursor)) {
      if (!extent_written_locked(target.file, target.extent)) {
        written = false;
        break;
      }
    }
    if (!written) break;
    ++cursor;
  }
  return cursor == end;
}

bool InstallStore::all_written() const {
  std::lock_guard lock(mutex_);
  if (!active_.empty() || !manifest_) return false;
  for (std::uint32_t file = 0; file < manifest_->files.size(); ++file) {
    // With no plan active, every file must be done; with a plan, only the files it writes.
    if (!done_locked(file) && (!plan_active_ || index_.writes(file))) return false;
  }
  return true;
}

std::vector<SpaceItem> InstallStore::space_needed() const {
  std::lock_guard lock(mutex_);
  std::vector<SpaceItem> items;
  if (!manifest_) return items;
  items.resize(manifest_->files.size());
  std::vector<bool> placed(items.size(), false);
  for (std::uint32_t file = 0; file < items.size(); ++file) {
    items[file].size = manifest_->files[file].size;
    items[file].counted = plan_active_ && index_.writes(file) && !done_locked(file);
  }
  if (plan_active_) {
    for (std::uint32_t part = 0; part < index_.part_count(); ++part) {
      // A file listed by several parts is assigned to the first part that lists it.
      for (std::uint32_t file : index_.part_files(part)) {
        if (placed[file]) continue;
        placed[file] = true;
        items[file].part = part;
      }
    }
  }
  return items;
}

std::vector<InstallStore::PartialFile> InstallStore::partial_files() const {
  std::lock_guard lock(mutex_);
  std::vector<PartialFile> files;
  for (const auto& [file, active] : active_) {
    files.push_back(PartialFile{file, active.state, active.progress.written, active.progress.frontier});
  }
  return files;
}

void InstallStore::recompute_part_states() {
  std::lock_guard lock(mutex_);
  recompute_part_states_locked();
}

void InstallStore::recompute_part_states_locked() {
  if (!plan_active_) return;
  plan::FileBits done = files_done_;
  done |= done_session_;
  plan::PartStates states = plan::part_states_and_cursor(index_, done, active_records_locked());
  part_states_ = std::move(states.states);
  cursor_ = states.cursor;
}

// ---------------------------------------------------------------------------------------------------------------
// End of a release

format::Result<std::vector<std::uint32_t>> InstallStore::final_scan() {
  VX_TRY(check_drive());
  if (!plan_active_) return no_plan();
  // The listing cache is cleared so the scan sees the disk as it is now.
  listings_->clear();
  VX_TRY_ASSIGN(std::vector<std::uint32_t> missing, files_not_in_place(*listings_, root_, *manifest_));
  for (std::uint32_t file : missing) clear_done(file);
  // A commit is only made when some done mark was actually cleared.
  if (!missing.empty()) {
    recompute_part_states();
    VX_TRY(commit(false));
  }
  return missing;
}

format::Result<std::optional<std::pair<std::uint32_t, bool>>> InstallStore::verify_next() {
  VX_TRY(check_drive());
  std::uint32_t file = 0;
  {
    std::lock_guard lock(mutex_);
    // An empty optional means there is nothing left to check; a queue that is used up is dropped
    // here.
    if (!reverify_ || !manifest_) return std::optional<std::pair<std::uint32_t, bool>>{};
    format::JournalReverify& queue = *reverify_;
    const std::size_t total = queue.all_files ? manifest_->files.size() : queue.files.size();
    if (queue.progress >= total) {
      reverify_.reset();
      reverify_flags_ = 0;
      return std::optional<std::pair<std::uint32_t, bool>>{};
    }
    file = queue.all_files ? queue.progress : queue.files[queue.progress];
    ++queue.progress;
  }
  // An index outside the manifest, or a file that is not done, is reported as good without being
  // checked.
  if (file >= manifest_->files.size() || !is_done(file)) return std::optional{std::pair{file, true}};
  const format::FileEntry& entry = manifest_->files[file];
  bool good = false;
  if ((entry.flags & format::k_file_flag_keep) != 0) {
    // A keep-flag file holds whatever the player made of it: it only has to exist.
    VX_TRY_ASSIGN(FileInfo info, stat_checked(file_path(file)));
    good = info.exists && !info.is_directory;
  } else {
    auto checked = check_file(file_path(file), file);
    if (!checked.ok()) {
      // The file stays queued: a check that was stopped or failed is done again later.
      std::lock_guard lock(mutex_);
      // The progress is stepped back so the same file is taken again by the next call.
      if (reverify_ && reverify_->progress > 0) --reverify_->progress;
      return checked.failure();
    }
    good = checked.value();
  }
  if (!good) {
    clear_done(file);
    // The damaged file is moved aside, not deleted: its ".vxbad" goes once the file is whole again.
    if ((entry.flags & format::k_file_flag_keep) == 0) {
      const std::filesystem::path path = file_path(file);
      const std::filesystem::path bad = damaged_file_path(path);
      VX_TRY_ASSIGN(FileInfo info, stat_checked(path));
      if (info.exists && !info.is_directory) {
        // The damaged copy's path is checked for links before the rename replaces anything there.
        VX_TRY(check_no_links(services_.fs, folders_, root_, bad));
        if (auto moved = services_.fs.rename(path, bad, Replace::yes, WriteThrough::no); !moved.ok()) {
          return to_failure(moved.failure());
        }
        // The folder's cached listing is forgotten after the rename.
        listings_->forget_folder_of(path);
      }
    }
    recompute_part_states();
    VX_TRY(commit(false));
  }
  return std::optional{std::pair{file, good}};
}

format::Result<bool> InstallStore::reverify_step() {
  // The result is true while a file was taken from the queue, and false once the queue is empty.
  VX_TRY_ASSIGN(auto checked, verify_next());
  return checked.has_value();
}

format::Result<std::vector<std::uint32_t>> InstallStore::finish(const InstallInfo& info) {
  VX_TRY(check_drive());
  if (!plan_active_) return no_plan();
  const format::Failure not_finished = format::make_failure("VX-APP-099", "The download is not finished.");
  {
    std::lock_guard lock(mutex_);
    // Any active file, or any file the plan writes that is not done, refuses with not_finished
    // before anything is changed.
    if (!active_.empty()) return not_finished;
    for (std::uint32_t file = 0; file < manifest_->files.size(); ++file) {
      if (index_.writes(file) && !done_locked(file)) return not_finished;
    }
  }
  VX_TRY(commit(false));
  // Every queued file is checked before the release counts as installed.
  for (;;) {
    VX_TRY_ASSIGN(auto checked, verify_next());
    if (!checked) break;
    // The first bad file ends the call: its cleared mark is committed and the file is returned for
    // fetching again.
    if (!checked->second) {
      recompute_part_states();
      VX_TRY(commit(false));
      return std::vector<std::uint32_t>{checked->first};
    }
  }
  VX_TRY_ASSIGN(std::vector<std::uint32_t> missing, final_scan());
  if (!missing.empty()) return missing;

  format::InstalledRecord record;
  record.version = manifest_->version;
  record.manifest_b3 = manifest_b3_;
  record.manifest_size = info.manifest_size;
  record.manifest_key = info.manifest_key;
  record.pointer_seq = info.pointer_seq;
  record.channel = info.channel;
  record.installed_at = format::format_utc(static_cast<std::uint64_t>(services_.clock.now_wall_ms()));
  for (std::uint32_t file = 0; file < manifest_->files.size(); ++file) {
    const std::filesystem::path path = file_path(file);
    // Sizes and write times for the installed record come from the listing. A file missing from it
    // is returned as the one to fetch again.
    VX_TRY_ASSIGN(std::optional<DirEntry> found, listings_->lookup(path));
    if (!found) return std::vector<std::uint32_t>{file};
    record.files.push_back(format::InstalledFile{manifest_->files[file].path, found->size, found->last_write});
    const std::filesystem::path part = class_a_part_path(path);
    VX_TRY_ASSIGN(std::optional<DirEntry> leftover, listings_->lookup(part));
    if (leftover) VX_TRY(remove_checked(part));
    const std::filesystem::path bad = damaged_file_path(path);
    VX_TRY_ASSIGN(std::optional<DirEntry> bad_left, listings_->lookup(bad));
    if (bad_left) VX_TRY(remove_checked(bad));
  }
  // The installed record is written before the journal is deleted, so the installed record already
  // exists before the journal is removed.
  VX_TRY(write_installed_record(services_.fs, root_, record));

  close_files();
  journal_.close();
  VX_TRY(delete_journal(services_.fs, root_));
  VX_TRY(clear_working_folder());
  plan_active_ = false;
  return std::vector<std::uint32_t>{};
}

// ---------------------------------------------------------------------------------------------------------------
// Losing the drive and closing

void InstallStore::close_files() {
  std::map<std::uint32_t, std::shared_ptr<PartFile>> parts;
  // Writers are moved out under the lock and destroyed after it is released.
  std::vector<std::unique_ptr<PartWriter>> writers;  // closed outside the lock: a closing writer may still write
  {
    std::lock_guard lock(mutex_);
    for (auto& [file, active] : active_) {
      if (active.writer) writers.push_back(std::move(active.writer));
    }
    // Swapping empties blob_parts_ under the lock; the parts are then closed outside it.
    parts.swap(blob_parts_);
    parked_.clear();
  }
  writers.clear();
  for (auto& [blob, part] : parts) part->close();
}

void InstallStore::drive_lost() {
  // drive_gone_ makes check_drive() fail every later call, and stopping_ stops a running check
  // when no cancel flag was given. The install lock stays held.
  drive_gone_.store(true);
  stopping_.store(true);
  close_files();
  journal_.close();
}

void InstallStore::close() {
  stopping_.store(true);
  // Flush-ahead goes first, then the files and the journal, and the lock is released last, after
  // everything else has been closed.
  flush_ahead_.reset();
  close_files();
  journal_.close();
  lock_.reset();
}

}  // namespace vx::core::store
