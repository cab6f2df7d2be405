// The install store: the one object that owns an install folder while the engine works on it. It holds the
// current manifest and the active plan, knows which files are complete and how far the partly written ones are,
// keeps the blob part files and the journal, and finishes a release by writing installed.json and removing its
// working state.
//
// Crash safety rests on one order: bytes are made durable first, then the journal records them. So after any
// interruption (crash, kill, power cut, lost drive) the next open resumes from the last commit, and a file is
// only ever renamed into place once all its bytes are written, flushed and hashed against the manifest.
//
// Threads: the session's command thread calls everything except write_class_b, which class-B workers call at the
// same time (for different files). One mutex guards the per-file state; it is never held across a file read,
// write, flush or rename. paused, the byte counters and the lost-drive flag are atomics.
//
// Failures: every operation that touches the disk fails with "VX-DISK-005" once the drive was lost, until the
// session closes the store and opens it again. Write errors ("VX-DISK-006") and a lost drive met while writing
// are sticky: every later commit returns them. Closing never commits; what was not committed is redone after the
// next open.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "base/services.h"
#include "core/plan/file_bits.h"
#include "core/plan/plan_builder.h"
#include "core/plan/plan_index.h"
#include "core/store/boot_token.h"
#include "core/store/class_b_writer.h"
#include "core/store/disk_space.h"
#include "core/store/file_check.h"
#include "core/store/flush_ahead.h"
#include "core/store/folder_listing.h"
#include "core/store/journal.h"
#include "core/store/link_guard.h"
#include "core/store/part_file.h"
#include "core/store/part_writer.h"
#include "core/store/volume_info.h"
#include "format/installed_record.h"
#include "format/journal.h"
#include "format/manifest.h"
#include "format/plan.h"

namespace vx::core::store {

struct StoreSettings {
  std::uint64_t class_b_limit_bytes = 8388608;
  std::uint64_t held_budget_bytes = 4456448;  // memory for extents that arrived ahead of their turn
  // Files of at least this size are written past the page cache through stage buffers of stage_buffer_bytes,
  // while stage_budget_bytes of them last (see PartWriter); a budget below one buffer: every file goes
  // through the cache.
  std::uint64_t staged_file_min_bytes = 33554432;
  std::size_t stage_buffer_bytes = 4194304;
  std::uint64_t stage_budget_bytes = 33554432;  // two buffers for each of four files
  std::int64_t checkpoint_interval_ms = 5000;
  std::uint64_t checkpoint_volume_bytes = 67108864;
  // Between commits the volume is flushed on a thread of its own after every this many bytes written, so that a
  // commit's flushes find little left to write (see FlushAhead). 0: only commits flush.
  std::uint64_t flush_ahead_bytes = 0;
  std::int64_t recent_window_ms = 10000;
  std::size_t recent_capacity = 1024;
  RenameRetry rename_retry{50, 2000, 30000, 0};
  std::int64_t lock_wait_ms = 10000;
  // The install volume as the drive checks found it. Used here: `trusted` (what was flushed survives a power cut,
  // so files need no flush before every close and an unclean stop need not re-check every file), `hdd` (commits
  // are paced more slowly) and the file-system class (FAT32 cannot hold files of 4 GiB).
  VolumeInfo volume;
  DriveBack drive_back = DriveBack::no;  // the drive was lost and came back: the previous stop was unclean
  BootToken boot_token{};                // all zero: unknown
  // Raised (by any thread) to end a long file check early with "VX-INT-CANCEL"; null: checks end only when the
  // store closes. Must outlive the store.
  const std::atomic<bool>* cancel = nullptr;
};

// What the session asks begin_plan for.
struct PlanRequest {
  format::PlanKind kind = format::PlanKind::install;
  std::shared_ptr<const format::Manifest> manifest;
  std::vector<std::uint8_t> manifest_bytes;  // the compressed document, cached under manifest_b3
  format::ContentKey manifest_b3{};
  std::uint64_t pointer_seq = 0;
  std::vector<std::uint8_t> file_hints;  // one byte per file (plan::FileHint), or empty
  bool force_new = false;
};

// What write_position did with one decoded blob.
struct WriteCounts {
  std::uint32_t written = 0;
  std::uint32_t held = 0;
  std::uint32_t refused = 0;
  std::optional<std::uint32_t> part_completed;  // counted from 1, once a durable record says so
};

// What the store found when it opened, for the session's log line.
struct OpenReport {
  bool journal_found = false;
  bool plan_resumed = false;
  StopKind stop = StopKind::none;
  std::uint64_t files_hashed = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t files_adopted = 0;
  std::uint64_t bytes_adopted = 0;
  std::uint64_t background = 0;
  std::optional<format::ContentKey> missing_manifest;  // the journal's plan needs this manifest cached again
};

// The installed record's fields that the session supplies at the end of a release.
struct InstallInfo {
  std::uint64_t manifest_size = 0;  // the compressed manifest object's size
  std::string manifest_key;         // its object path on the server
  std::uint64_t pointer_seq = 0;
  std::string channel;
};

class InstallStore {
 public:
  // Makes the working folders, takes the install folder's lock (a second launcher waits, then fails with
  // "VX-APP-001"), reads the journal and resumes its plan when the plan file and its cached manifest still read
  // and agree with it. A journal that does not fit its manifest or plan opens the store without a plan.
  [[nodiscard]] static format::Result<std::unique_ptr<InstallStore>> open(const Services& services,
                                                                          const std::filesystem::path& install_folder,
                                                                          StoreSettings settings);
  InstallStore(const InstallStore&) = delete;
  InstallStore& operator=(const InstallStore&) = delete;
  ~InstallStore();  // close()

  [[nodiscard]] format::Result<void> begin_plan(const PlanRequest& request);

  [[nodiscard]] format::Result<WriteCounts> write_position(std::uint32_t item, std::span<const std::uint8_t> bytes);
  [[nodiscard]] format::Result<void> write_class_b(std::uint32_t file, std::span<const std::uint8_t> bytes);

  // The blob part file of `blob` for mirroring a transfer's body, opened (and created) on first use with what the
  // last durable record counts of it.
  [[nodiscard]] format::Result<std::shared_ptr<PartFile>> blob_part(std::uint32_t blob);

  [[nodiscard]] format::Result<void> checkpoint();
  // The blobs that a durable record counts whole since the last call, each once per plan: every extent they make
  // is written, or their part file holds the whole body. A later run does not fetch them from the start again.
  [[nodiscard]] std::vector<std::uint32_t> take_committed_blobs();
  [[nodiscard]] bool checkpoint_due() const;
  [[nodiscard]] format::Result<void> pause();
  [[nodiscard]] format::Result<void> resume_writes();
  // In the background the store leaves its writes to the drive's idle time: nothing is flushed ahead of commits.
  void set_background(bool background);

  [[nodiscard]] bool is_done(std::uint32_t file) const;
  [[nodiscard]] bool extent_written(std::uint32_t file, std::uint32_t extent) const;
  // `part` counted from 1.
  [[nodiscard]] bool part_complete(std::uint32_t part);
  [[nodiscard]] bool all_written() const;

  // Every file of the manifest for the free-space check: its size, the first part (counted from 0) that writes it,
  // and whether it is still to be written. A file in progress counts whole: its part file holds its full size
  // reserved.
  [[nodiscard]] std::vector<SpaceItem> space_needed() const;
  // The class-A files in progress, in file order.
  struct PartialFile {
    std::uint32_t file = 0;
    std::uint8_t state = 0;  // 0 writing; 1 written and verified, waiting for its rename
    std::uint64_t bytes = 0;
    std::uint32_t extents = 0;  // K: leading extents written
    friend bool operator==(const PartialFile&, const PartialFile&) = default;
  };
  [[nodiscard]] std::vector<PartialFile> partial_files() const;

  // The files of the manifest and how far they are, for the progress shown to the player: a file that is done
  // counts whole, one in progress with the bytes its part file holds.
  struct Progress {
    std::uint32_t files_total = 0;
    std::uint32_t files_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
  };
  [[nodiscard]] Progress progress() const;

  [[nodiscard]] format::Result<std::vector<std::uint32_t>> final_scan();
  // One background verification step: checks the next queued file. False when nothing is queued.
  [[nodiscard]] format::Result<bool> reverify_step();
  // Empty: the release is installed. Otherwise the files that need another download.
  [[nodiscard]] format::Result<std::vector<std::uint32_t>> finish(const InstallInfo& info);

  void drive_lost();
  void close();

  [[nodiscard]] const OpenReport& open_report() const { return report_; }
  [[nodiscard]] bool plan_active() const { return plan_active_; }
  // A file the active plan does not write was found damaged or missing since the plan was made: only a new plan
  // (begin_plan with the same release) writes it again.
  [[nodiscard]] bool rebuild_needed() const { return rebuild_needed_; }
  [[nodiscard]] const plan::PlanIndex& plan_index() const { return index_; }
  [[nodiscard]] const format::Plan& plan() const { return plan_; }
  [[nodiscard]] const format::Manifest* manifest() const { return manifest_.get(); }
  [[nodiscard]] std::uint64_t total_written() const { return total_written_.load(); }

 private:
  struct ActiveFile {
    std::uint8_t state = 0;  // 0 writing; 1 written and verified, waiting for its rename
    PartProgress progress;
    bool has_state = true;  // false: the saved hasher state was dropped, the prefix must be hashed again
    bool durable = false;   // every byte counted in `progress` was flushed
    std::uint32_t retries = 0;
    std::unique_ptr<PartWriter> writer;
  };
  struct ReconcileInput {
    bool unclean = false;
    bool trust_checkpoints = false;
    bool reopen = false;
  };

  InstallStore(const Services& services, std::filesystem::path install_folder, StoreSettings settings);

  // Opening and committing.
  format::Result<void> resume_from(const format::JournalRecord& record);
  format::Result<void> reopen(const format::JournalRecord& record, StopKind stop);
  format::Result<void> commit(bool paused);
  format::Result<void> flush_active_writers();
  format::Result<void> write_journal(const format::JournalRecord& record);
  format::Result<void> housekeeping();
  [[nodiscard]] format::JournalRecord snapshot_locked(bool paused) const;
  [[nodiscard]] std::vector<format::JournalActive> active_records_locked() const;
  [[nodiscard]] ClassBTarget class_b_target(std::uint32_t file) const;

  // Reconciling the disk with what the store believes.
  format::Result<void> reconcile(std::span<const format::JournalActive> partials, const ReconcileInput& input);
  format::Result<void> reconcile_file(std::uint32_t file, std::optional<format::JournalActive> partial,
                                      const ReconcileInput& input);
  format::Result<void> adopt_part(std::uint32_t file, std::uint64_t part_size, const format::JournalActive* record,
                                  bool trust);
  format::Result<void> commit_part(std::uint32_t file, bool recent);
  format::Result<bool> check_file(const std::filesystem::path& path, std::uint32_t file);
  format::Result<void> sweep_parts();
  format::Result<void> create_empty_files();
  void queue_for_verification(std::uint32_t file);
  void take_hash_counters();

  // Writing.
  format::Result<PutOutcome> put_extent(std::uint32_t file, std::uint32_t extent, std::span<const std::uint8_t> bytes);
  format::Result<void> complete_class_a(std::uint32_t file, ActiveFile& active);
  format::Result<void> rename_into_place(const std::filesystem::path& from, std::uint32_t file, bool& kept);

  // The release's end.
  format::Result<std::optional<std::pair<std::uint32_t, bool>>> verify_next();
  format::Result<void> clear_working_folder();

  // Files below the install folder, always through the link guard.
  format::Result<std::vector<DirEntry>> list_folder(const std::filesystem::path& folder);
  format::Result<void> remove_checked(const std::filesystem::path& path);
  format::Result<FileInfo> stat_checked(const std::filesystem::path& path);

  // State kept under the mutex.
  void install_manifest(std::shared_ptr<const format::Manifest> manifest, const format::ContentKey& b3);
  void rebuild_blob_items();
  void close_files();
  void mark_done(std::uint32_t file, bool recent);
  void clear_done(std::uint32_t file);
  void recompute_part_states();
  void recompute_part_states_locked();
  [[nodiscard]] format::Result<void> check_drive() const;
  void make_sticky(const format::Failure& failure);
  [[nodiscard]] bool done_locked(std::uint32_t file) const;
  [[nodiscard]] bool extent_written_locked(std::uint32_t file, std::uint32_t extent) const;
  [[nodiscard]] bool blob_needed_locked(std::uint32_t blob) const;
  [[nodiscard]] std::filesystem::path file_path(std::uint32_t file) const;

  const Services services_;
  const std::filesystem::path root_;
  const StoreSettings settings_;
  VerifiedFolders folders_;
  std::unique_ptr<IFile> lock_;
  FileId folder_id_{};

  mutable std::mutex mutex_;
  std::shared_ptr<const format::Manifest> manifest_;
  format::ContentKey manifest_b3_{};
  format::FetchSequence sequence_;
  std::optional<format::ContentKey> installed_manifest_b3_;
  format::Plan plan_;
  plan::PlanIndex index_;
  format::PlanId plan_id_{};
  bool plan_active_ = false;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> blob_items_;

  plan::FileBits files_done_;
  plan::FileBits done_session_;
  std::map<std::uint32_t, ActiveFile> active_;
  std::map<std::uint32_t, std::shared_ptr<PartFile>> blob_parts_;
  std::unordered_map<format::ContentKey, std::uint64_t> committed_partials_;  // bytes the last durable record
                                                                              // counts, by blob key
  std::vector<bool> blobs_committed_;           // by blob index: a durable record counts the blob whole
  std::vector<std::uint32_t> newly_committed_;  // of those, the blobs take_committed_blobs() has not handed out
  std::map<std::uint32_t, format::JournalParked> parked_;
  std::set<std::uint32_t> being_written_;
  std::deque<std::pair<std::int64_t, std::uint32_t>> recent_;  // newest at the back
  std::optional<format::JournalReverify> reverify_;
  std::uint32_t reverify_flags_ = 0;
  std::vector<std::uint32_t> part_cursor_;
  std::vector<bool> part_done_;
  std::vector<std::uint8_t> part_states_;
  std::uint32_t cursor_ = 0;
  std::vector<std::uint8_t> file_hints_;
  std::vector<format::WriteMode> modes_;  // the plan's, or all `staged` while a plan is being built

  OpenReport report_;
  format::JournalHeader header_;
  JournalWriter journal_;
  std::uint64_t next_seq_ = 1;
  bool first_commit_pending_ = false;
  std::int64_t last_commit_ms_ = 0;
  std::optional<format::Failure> sticky_;
  bool rebuild_needed_ = false;
  std::atomic<bool> drive_gone_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> volume_sync_needed_{false};
  std::atomic<std::uint64_t> bytes_since_commit_{0};
  std::atomic<std::uint64_t> total_written_{0};
  std::atomic<bool> stopping_{false};

  HeldBudget held_;
  Staging staging_;
  std::unique_ptr<FlushAhead> flush_ahead_;
  std::unique_ptr<FolderListings> listings_;
  std::unique_ptr<FileChecker> checker_;
};

}  // namespace vx::core::store
