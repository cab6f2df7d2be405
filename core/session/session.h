// The real session: one run of the engine against one install folder. It opens the install store, checks the
// channel's signed pointer, decides what has to happen (nothing, resume a stored plan, repair, install or update)
// and carries it out: the scheduler fetches the plan's blobs, decode workers turn them into bytes, the store writes
// them into files, and the release is finished with installed.json, the deletion of dropped files and "ready".
//
// Threads: created, run and destroyed on the engine thread. The fetcher's network thread, the decode workers and
// the class-B writers only post events (through the session context) that pump() hands to on_event on the engine
// thread; all the state below belongs to that thread. What the session leaves on disk after any end, a crash
// included, is what the store committed: the next session resumes from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/engine/net_observer.h"
#include "core/engine/session.h"
#include "core/net/fetcher.h"
#include "core/plan/resource_profile.h"
#include "core/session/blob_sink.h"
#include "core/session/buffer_pool.h"
#include "core/session/speed_meter.h"
#include "core/session/worker_pool.h"
#include "core/store/install_store.h"
#include "format/installed_record.h"
#include "format/manifest.h"
#include "format/pointer.h"

namespace vx::core::session {

// Makes the fetcher of a session; tests hand in a fake.
using FetcherFactory = std::function<format::Result<std::unique_ptr<net::IFetcher>>(const net::FetcherConfig& config,
                                                                                    net::INetObserver* observer)>;

struct SessionDeps {
  FetcherFactory make_fetcher;  // empty: the real fetcher
  // Network seams for the real fetcher; null: libcurl's own handling.
  const core::ISockets* sockets = nullptr;
  // Applied to each new blob buffer (the platform asks for huge pages); null: none.
  BufferPool::NewBufferHint new_buffer_hint = nullptr;
  // How a decode or class-B worker moves its own disk requests to background priority and back (while the
  // download goes on beside the running game); null: priorities stay as they are.
  WorkerPool::PriorityHint thread_priority = nullptr;
};

// The factory the engine host runs sessions through.
engine::SessionFactory make_session_factory(SessionDeps deps = {});

// Whether `base_url` names a server on this machine (127.0.0.1, localhost, [::1]): a test server, for which the
// engine uses its short test timings.
bool is_local_server(std::string_view base_url);

class Session final : public engine::ISession {
 public:
  Session(engine::SessionContext& context, std::filesystem::path folder, engine::SessionMode mode,
          engine::DriveBack drive_back, SessionDeps deps);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  engine::SessionResult run() override;
  void on_event(engine::EngineEvent& event) override;
  void on_resume(const engine::ResumeEffects& effects) override;

 private:
  using Step = std::optional<engine::SessionResult>;  // set: the session ends with it
  enum class Download : std::uint8_t { go_on = 0, finished = 1, new_release = 2, ended = 3 };
  enum class Finalize : std::uint8_t { installed, again, ended };
  enum ItemState : std::uint8_t { pending = 0, issued = 1, complete = 2, deferred = 3, parked = 4, spilled = 5 };

  // One blob fetch in flight (or decoded and waiting to be written).
  struct Fetch {
    std::uint32_t blob = 0;
    std::vector<std::uint32_t> items;
    std::unique_ptr<BlobSink> sink;
    std::uint64_t request_id = 0;
    std::shared_ptr<store::PartFile> part;
    bool decoding = false;
    bool local = false;  // copied from the installed version's files, not fetched
    std::shared_ptr<const std::vector<std::uint8_t>> decoded;
  };
  // Where the installed version holds a piece of a blob: bytes [blob_offset, blob_offset + length) of the blob
  // sit at file_offset of an installed file that the fast check found unchanged.
  struct LocalPiece {
    std::filesystem::path path;
    std::uint64_t file_offset = 0;
    std::uint32_t blob_offset = 0;
    std::uint32_t length = 0;
  };
  struct BlobRetry {
    std::uint8_t route = 0;
    std::uint32_t failures = 0;
    std::uint32_t corrupt_retries = 0;
    std::uint8_t park_kind = 0;  // 1 data, 2 server
    std::uint32_t parks = 0;
    std::int64_t next_try_ms = 0;
    bool seen_404 = false;
    bool fresh = false;  // the next fetch starts from nothing (its part file was found bad)
  };
  struct ManifestDoc {
    std::shared_ptr<const format::Manifest> manifest;
    std::vector<std::uint8_t> bytes;
  };
  // A document (pointer, manifest) being fetched.
  struct Document {
    std::uint64_t id = 0;
    std::unique_ptr<BlobSink> sink;
    std::uint64_t request_id = 0;
  };

  // The release check.
  Step open();
  Step open_network();
  Step open_store();
  [[nodiscard]] store::StoreSettings store_settings() const;
  Step check_pointer();
  Step fetch_first_manifest();
  engine::SessionResult no_release();
  Step prepare();
  Step fast_check();
  Step new_plan();
  Step verify_files(const std::vector<std::uint32_t>& files, std::vector<std::uint8_t>& hints);
  format::Result<std::vector<std::uint8_t>> fetch_document(std::uint8_t kind, const std::string& path,
                                                           std::uint64_t size, std::uint64_t deadline_ms, Step& ended);
  format::Result<ManifestDoc> obtain_manifest(const format::ContentKey& key, const std::string& path,
                                              std::uint64_t size, Step& ended);
  // Checks a pointer envelope against the trusted keys, the channel, the clock and the rollback floor.
  format::Result<format::Pointer> accept(std::span<const std::uint8_t> envelope);
  // Submits a pointer or manifest request ahead of every blob, into a fresh sink.
  format::Result<Document> submit_document(std::uint8_t kind, const std::string& path, std::uint64_t size,
                                           std::uint64_t deadline_ms);
  void apply_pointer(const format::Pointer& pointer);

  // The update run and the release's end.
  engine::SessionResult run_release();
  Finalize finalize(Step& ended);
  // After the release's end found files the plan does not write (damaged or gone): plans the same release again.
  Step rebuild_plan();
  // The pointer sequence a plan for the target records: the accepted pointer's when it names the target, else the
  // installed record's.
  [[nodiscard]] std::uint64_t plan_pointer_seq() const;
  void delete_removed_files();
  // Deletes the files of a replaced release that neither the target nor the installed version has.
  void delete_replaced_files(const format::Manifest& replaced);
  // Deletes the files `before` lists, each path once, except those in `kept`; never through a link.
  void delete_files(const std::vector<const format::Manifest*>& before, std::unordered_set<std::u16string> kept);
  void check_version_files();
  engine::SessionResult ready();
  void teardown(bool commit);

  // The scheduler.
  Download download();
  void start_download();
  std::optional<Download> step();
  void issue();
  bool issue_fetch(std::uint32_t item);
  void find_local_sources();
  void issue_local(std::uint32_t item);
  void write_ready();
  void on_transfer_ended(std::uint64_t fetch_id);
  void on_decoded(engine::DecodeResult& result);
  void on_class_b_written(const engine::WriteResult& result);
  void reject(std::uint64_t fetch_id, const std::string& reason, bool resumed);
  void park(std::uint32_t blob, std::uint8_t kind);
  void requeue_items(const std::vector<std::uint32_t>& items);
  void drop_fetch(std::uint64_t fetch_id);
  void disk_failure(const format::Failure& failure);
  void commit_failure(const format::Failure& failure);
  void check_space(std::uint32_t part);
  void recheck_space();
  void fatal(const std::string& code, const std::string& detail);
  void pause_download();
  void resume_download();
  void check_game();
  [[nodiscard]] bool copied_locally(std::uint32_t item) const;
  void count_download();
  // The decode and class-B workers' disk requests, and the store's flushing ahead, to or from the drive's idle time.
  void set_disk_background(bool background);
  void start_pointer_recheck();
  void on_pointer_rechecked();
  [[nodiscard]] std::uint32_t first_unfinished() const;
  [[nodiscard]] bool item_written(std::uint32_t item) const;
  [[nodiscard]] bool scheduler_finished() const;
  void periodic_log();
  // Logs "blob <key prefix> committed" for each blob that the store's last commits count whole.
  void log_committed_blobs();

  // Progress and the network's state.
  void publish_status();
  core::EngineStatus build_status();
  [[nodiscard]] std::string download_phase() const;
  void report_download_state();
  void on_network(const net::NetState& state);
  [[nodiscard]] std::optional<core::EngineError> network_notice() const;

  // Ending.
  engine::SessionResult error_result(const format::Failure& failure);
  engine::SessionResult error_result(const std::string& code, const std::string& detail);
  engine::SessionResult stop_result();
  [[nodiscard]] std::int64_t now() const;

  engine::SessionContext& context_;
  const std::filesystem::path folder_;
  const engine::SessionMode mode_;
  const engine::DriveBack drive_back_;
  const SessionDeps deps_;
  const bool test_timings_;

  std::filesystem::path root_;
  store::VolumeInfo volume_;
  plan::ResourceProfile profile_;
  store::BootToken boot_token_{};
  std::unique_ptr<store::CheckpointQueue> checkpoints_;
  std::unique_ptr<store::InstallStore> store_;
  std::optional<format::InstalledRecord> installed_record_;
  engine::NetObserver net_observer_;
  std::unique_ptr<net::IFetcher> fetcher_;
  std::string pointer_path_;
  std::optional<format::Pointer> pointer_;
  std::optional<format::Failure> last_failure_;
  net::NetState net_state_;
  std::optional<std::int64_t> offline_since_;
  bool notice_shown_ = false;
  bool installed_ = false;
  bool work_to_do_ = false;
  bool is_update_ = false;
  bool plan_resumed_ = false;
  std::int64_t started_ms_ = 0;

  // The release being installed and the one on disk.
  std::shared_ptr<const format::Manifest> target_;
  std::vector<std::uint8_t> target_bytes_;
  format::ContentKey target_b3_{};
  std::shared_ptr<const format::Manifest> installed_manifest_;
  // Releases whose unfinished plans a new plan replaced in this session (the channel moved on during the
  // download): files they list that the target does not are deleted with the update's dropped files.
  std::vector<std::shared_ptr<const format::Manifest>> replaced_manifests_;
  std::optional<ManifestDoc> first_manifest_;  // fetched before anything was written into a fresh folder
  format::ContentKey first_manifest_b3_{};
  std::string phase_;  // the plan's phase key

  // Documents and the pointer re-check.
  std::uint64_t next_fetch_id_ = 1;
  std::optional<Document> document_;
  std::optional<Document> recheck_;
  std::optional<std::int64_t> recheck_at_;
  bool recheck_after_404_ = false;
  bool new_release_ = false;

  // Scheduler state.
  std::vector<std::uint8_t> item_state_;
  std::uint32_t cursor_ = 0;
  std::set<std::uint32_t> issued_;
  std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> ready_;
  std::set<std::uint32_t> repair_queue_;
  std::set<std::uint32_t> waiting_;
  std::set<std::uint32_t> spilled_;
  std::vector<std::uint32_t> deferred_;
  bool deferred_released_ = false;
  std::map<std::uint32_t, std::uint32_t> class_b_pending_;  // item -> class-B writes in flight
  std::set<std::uint32_t> class_b_posted_;
  std::map<std::uint64_t, Fetch> fetches_;
  std::unordered_map<std::uint32_t, std::uint64_t> blob_fetch_;
  std::unordered_map<std::uint32_t, BlobRetry> retries_;
  std::unordered_map<format::ContentKey, std::vector<LocalPiece>> local_sources_;
  std::set<std::uint32_t> local_failed_;            // blobs whose local copy did not hash right: fetched instead
  std::vector<std::unique_ptr<BlobSink>> orphans_;  // cancelled sinks the fetcher may still call
  std::vector<std::uint64_t> part_stored_;
  std::vector<bool> part_marked_;
  std::uint32_t window_ = 6;
  // Bodies and decoded bytes of finished blobs, reused for the next ones: up to eight of the largest blobs.
  static constexpr std::uint64_t k_kept_buffer_bytes = 64ULL * 1024 * 1024;
  std::shared_ptr<BufferPool> buffers_ = BufferPool::create(k_kept_buffer_bytes, deps_.new_buffer_hint);
  // Every buffer is made large enough for any blob of the release, so that any kept one fits the next blob.
  std::size_t buffer_size_ = 0;
  std::unique_ptr<WorkerPool> decode_pool_;
  std::unique_ptr<WorkerPool> class_b_pool_;
  std::optional<format::Failure> fatal_;
  bool paused_ = false;
  bool game_running_ = false;  // the last game notice said so
  bool game_mode_ = false;     // downloading while the game runs: smaller window, speed cap
  bool disk_wait_ = false;
  // A commit met the full disk: the store's journal refuses every later commit, so once space is back the session
  // ends (retryable, after a short wait) and the next one reopens the store.
  bool reopen_store_ = false;
  std::optional<core::EngineError> disk_error_;
  std::uint64_t disk_need_ = 0;
  std::int64_t space_check_at_ = 0;
  std::int64_t next_log_ms_ = 0;
  std::int64_t next_status_ms_ = 0;
  std::int64_t next_part_check_ms_ = 0;
  std::int64_t part_done_until_ = 0;
  std::uint32_t part_done_number_ = 0;
  std::int64_t resuming_until_ = 0;
  std::uint64_t complete_stored_ = 0;  // stored sizes of complete items that were fetched
  std::uint64_t local_stored_ = 0;     // stored sizes of the items copied from installed files instead

  // Progress.
  const std::shared_ptr<std::atomic<std::uint64_t>> received_total_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  SpeedMeter speed_;
  std::optional<core::EngineState> reported_state_;
  // The verification running now: its total, the bytes its readers have checked, and its start.
  struct VerifyWatch {
    std::uint64_t total = 0;
    const std::atomic<std::uint64_t>* done = nullptr;
    std::int64_t started_ms = 0;
  };
  std::optional<VerifyWatch> verifying_;
};

}  // namespace vx::core::session
