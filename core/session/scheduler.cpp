// The download scheduler: walks the plan's positions in order, keeps a bounded number of blob fetches in flight,
// hands finished bodies to the decode workers, writes decoded blobs in position order, and reacts to what goes
// wrong on the way (bad bodies, missing blobs, full disks, pauses, a release that changes under it).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/plan/plan_builder.h"
#include "core/session/session.h"
#include "core/store/class_b_writer.h"
#include "core/store/disk_space.h"
#include "core/store/installed_store.h"
#include "core/store/link_guard.h"
#include "core/store/pointer_state.h"
#include "core/store/volume_info.h"
#include "core/text/messages.h"
#include "format/content_key.h"
#include "format/install_paths.h"
#include "format/zstd_frame.h"

namespace vx::core::session {

namespace {

// Interval of periodic_log's scheduler summary.
constexpr std::int64_t k_log_interval_ms = 30000;
// Interval between status reports in step().
constexpr std::int64_t k_status_interval_ms = 100;
// How often step() works out how much of each part is done.
constexpr std::int64_t k_part_check_interval_ms = 500;
// Delay between free-space checks while waiting for disk space.
constexpr std::int64_t k_space_recheck_ms = 5000;
// How long the part_done and resuming phases stay shown.
constexpr std::int64_t k_phase_show_ms = 3000;
// Wait before retrying a blob whose transfer ended with neither success nor one of the outcomes
// on_transfer_ended handles by name.
constexpr std::int64_t k_retry_later_ms = 5000;
// The need assumed when a disk-full error carries no figure; disk_failure keeps the larger of this
// and the current need.
constexpr std::uint64_t k_unknown_need_bytes = 1073741824ULL;
// Cap on the failure count sent with a request.
constexpr std::uint32_t k_max_failures_sent = 5;
// Window and fetcher slot count after a decode ran out of memory.
constexpr std::uint32_t k_low_memory_window = 6;
// Deadline given to the pointer re-check request.
constexpr std::int64_t k_pointer_recheck_deadline_ms = 15000;
// Delay before the next re-check after one could not start, or failed or was rejected while a 404
// is unresolved.
constexpr std::int64_t k_pointer_recheck_retry_ms = 10000;
// How often the pointer is looked at again during a long download.
constexpr std::int64_t k_pointer_recheck_period_ms = 600000;
// The shorter period used with test_timings_.
constexpr std::int64_t k_test_pointer_recheck_period_ms = 3000;
// A blob that would take longer than this at the current speed is mirrored into its part file.
constexpr double k_mirror_seconds = 8.0;
// Mirroring threshold in stored bytes while no throughput has been measured yet.
constexpr std::uint64_t k_mirror_unknown_speed_bytes = 1048576;

// The first 16 hex characters of a key, used to name blobs in logs.
std::string key_prefix(const format::ContentKey& key) { return format::to_hex(key).substr(0, 16); }

// The scheduler's window while the player downloads with the game running: half of a window above 9, else 4.
std::uint32_t game_window(std::uint32_t window) { return window > 9 ? window / 2 : 4; }

// Log name of a route; unknown values print as "?".
std::string_view route_name(std::uint8_t route) {
  switch (route) {
    case net::k_route_primary:
      return "primary";
    case net::k_route_alternate:
      return "alternate";
    case net::k_route_mirror:
      return "mirror";
    default:
      return "?";
  }
}

// Decodes one body on a decode worker. Each worker keeps its own decoder.
engine::DecodeResult decode_blob(std::uint64_t fetch_id, const std::vector<std::uint8_t>& body,
                                 const format::BlobEntry& blob, BufferPool& buffers, std::size_t buffer_size) {
  // Created on the worker's first blob and reused by that thread afterwards.
  thread_local std::optional<format::ZstdDecoder> decoder;
  engine::DecodeResult result;
  result.request_id = fetch_id;
  try {
    if (!decoder) decoder = format::ZstdDecoder::create();
    // The decoder writes the whole blob over the buffer's old bytes and needs the spare byte past its end.
    std::vector<std::uint8_t> bytes = buffers.take_for_overwrite(static_cast<std::size_t>(blob.raw) + 1, buffer_size);
    if (auto decoded = decoder->decode_into(body, blob.raw, bytes); !decoded) {
      result.error = decoded.failure().detail;
      // A failed buffer goes straight back to the pool. A good one is shared, so it returns when
      // its last holder lets go.
      buffers.give(std::move(bytes));
    } else if (format::blake3(bytes) != blob.key) {
      result.error = "BLAKE3 does not match the blob key";
      buffers.give(std::move(bytes));
    } else {
      result.bytes = buffers.share(std::move(bytes));
    }
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
    result.out_of_memory = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The loop

Session::Download Session::download() {
  // Runs the scheduler until a stop, a fatal failure, a new release or the end of the work. Each
  // turn pumps the engine queue, where transfer notices and decode and write results arrive, then
  // runs one step. The pump waits 10 ms while work is in flight and 250 ms when idle, paused or
  // offline.
  start_download();
  for (;;) {
    const bool busy = !fetches_.empty() || !ready_.empty() || !class_b_pending_.empty();
    const bool offline = net_state_.kind == static_cast<std::uint8_t>(net::NetStateKind::offline);
    const std::int64_t wait = busy && !paused_ && !offline ? 10 : 250;
    if (context_.pump(wait) != engine::StopRequest::none) return Download::ended;
    if (const std::optional<Download> outcome = step()) return *outcome;
  }
}

void Session::start_download() {
  const plan::PlanIndex& index = store_->plan_index();
  const format::Manifest& manifest = *store_->manifest();
  // Fetches left from an earlier round are cancelled. A sink the fetcher has not released moves to
  // orphans_ and stays alive until it is released.
  for (auto& [id, fetch] : fetches_) {
    if (fetch.sink && !fetch.sink->released()) {
      fetcher_->cancel(fetch.request_id);
      orphans_.push_back(std::move(fetch.sink));
    }
  }
  fetches_.clear();
  blob_fetch_.clear();
  issued_.clear();
  ready_.clear();
  repair_queue_.clear();
  waiting_.clear();
  spilled_.clear();
  deferred_.clear();
  deferred_released_ = false;
  class_b_pending_.clear();
  class_b_posted_.clear();
  cursor_ = 0;
  complete_stored_ = 0;
  new_release_ = false;
  fatal_.reset();

  const std::size_t items = index.item_count();
  // Every position starts pending; those whose extents are all written already become complete
  // below.
  item_state_.assign(items, pending);
  part_stored_.assign(index.part_count(), 0);
  part_marked_.assign(index.part_count(), false);
  std::uint32_t pending_count = 0;
  for (std::uint32_t item = 0; item < items; ++item) {
    part_stored_[index.part_of_item(item)] += index.item_stored[item];
    if (item_written(item)) {
      item_state_[item] = complete;
      complete_stored_ += index.item_stored[item];
      continue;
    }
    ++pending_count;
    for (const plan::ItemTarget& target : index.item_targets(item)) {
      // A position that writes into a version file not yet done is held in deferred_. step()
      // releases such positions only after everything else is finished.
      if ((manifest.files[target.file].flags & format::k_file_flag_version) != 0 && !store_->is_done(target.file)) {
        item_state_[item] = deferred;
        deferred_.push_back(item);
        break;
      }
    }
  }
  while (cursor_ < items && item_state_[cursor_] == complete) ++cursor_;

  // find_local_sources has to run before count_download, which splits the bytes between local
  // copies and the download.
  find_local_sources();
  count_download();
  if (local_stored_ > 0) {
    context_.log().info(fmt::format("download: {} bytes to fetch, {} bytes copied from the installed files",
                                    store_->plan_index().bytes_to_fetch - local_stored_, local_stored_));
  }
  // buffer_size_ is the largest stored size or raw + 1 of any blob, so every pooled buffer fits
  // any body or decoded blob.
  buffer_size_ = 0;
  for (const format::BlobEntry& blob : manifest.blobs) {
    buffer_size_ =
        std::max({buffer_size_, static_cast<std::size_t>(blob.stored), static_cast<std::size_t>(blob.raw) + 1});
  }
  // A profile window below 5 becomes 4, so the window is never under 4.
  window_ = profile_.window < 5 ? 4 : profile_.window;
  // A release that starts downloading while the player plays on (a new release found during game mode) keeps the
  // game's smaller window.
  if (game_mode_) window_ = game_window(window_);
  decode_pool_ = std::make_unique<WorkerPool>(profile_.decode_workers, deps_.thread_priority);
  // Small files are written on workers of their own even where the drive takes one writer at a time: the session
  // thread meanwhile goes on issuing fetches and writing large files.
  class_b_pool_ = std::make_unique<WorkerPool>(volume_.class_b_workers, deps_.thread_priority);
  set_disk_background(game_mode_);
  fetcher_->set_slots(window_);

  // A failure here goes through commit_failure, so a full disk turns into a wait for space.
  if (auto resumed = store_->resume_writes(); !resumed) commit_failure(resumed.failure());
  // Progress already on disk shows the resuming phase for k_phase_show_ms.
  if (store_->total_written() > 0 || complete_stored_ > 0) resuming_until_ = now() + k_phase_show_ms;
  // Space is checked for the part of the first unfinished position, or for part 0 when every
  // position is finished.
  check_space(static_cast<std::uint32_t>(first_unfinished() < items ? index.part_of_item(first_unfinished()) : 0));
  context_.log().info(fmt::format("download: {} positions, {} pending, {} deferred, K {}", items, pending_count,
                                  deferred_.size(), window_));
  const std::int64_t t = now();
  next_log_ms_ = t + k_log_interval_ms;
  next_status_ms_ = t;
  next_part_check_ms_ = t + k_part_check_interval_ms;
  // The first periodic pointer re-check comes a full period from now.
  recheck_at_ = t + (test_timings_ ? k_test_pointer_recheck_period_ms : k_pointer_recheck_period_ms);
  report_download_state();
}

// One pass of the scheduler. It drops released orphans, re-checks disk space and the game, and
// applies pause changes. Unless paused, it writes ready blobs, commits a due checkpoint, issues
// fetches and starts a due re-check. It also marks parts that are 90% done, releases deferred
// positions, and rate-limits logs and status. It returns an outcome to leave the loop, or nullopt
// to go on.
std::optional<Session::Download> Session::step() {
  if (fatal_) return Download::ended;
  const std::int64_t t = now();
  // An orphaned sink is destroyed only once the fetcher has released it.
  std::erase_if(orphans_, [](const std::unique_ptr<BlobSink>& sink) { return sink->released(); });

  if (disk_wait_ && t >= space_check_at_) recheck_space();
  check_game();
  // Read after the checks above, so that a game that just started pauses in this step, before anything is issued.
  const std::uint32_t reasons = context_.pause_reasons();

  if (reasons != 0 && !paused_) {
    pause_download();
  } else if (paused_ && reasons == 0) {
    resume_download();
  }

  // new_release_ is set by on_pointer_rechecked. It is checked after the pause handling and before
  // any write or issue, so nothing more of the old release starts.
  if (new_release_) {
    context_.log().info(fmt::format("new release: version {} (VX-UPD-003)", pointer_ ? pointer_->version : 0));
    return Download::new_release;
  }

  if (!paused_) {
    write_ready();
    if (fatal_) return Download::ended;
    if (store_->checkpoint_due()) {
      if (auto committed = store_->checkpoint(); !committed) commit_failure(committed.failure());
    }
    if (!disk_wait_) issue();
    if (recheck_at_ && t >= *recheck_at_ && !recheck_) start_pointer_recheck();
  }
  // Runs whether paused or not, so commits made by pause_download are logged too.
  log_committed_blobs();
  if (fatal_) return Download::ended;

  if (t >= next_part_check_ms_) {
    next_part_check_ms_ = t + k_part_check_interval_ms;
    const plan::PlanIndex& index = store_->plan_index();
    std::vector<std::uint64_t> done(part_stored_.size(), 0);
    for (std::uint32_t item = 0; item < item_state_.size(); ++item) {
      if (item_state_[item] == complete || item_state_[item] == deferred) {
        done[index.part_of_item(item)] += index.item_stored[item];
      }
    }
    const std::uint32_t first = first_unfinished();
    const std::size_t current = first < item_state_.size() ? index.part_of_item(first) : part_stored_.size();
    for (std::size_t part = 0; part < part_stored_.size(); ++part) {
      // A part counts once done * 10 >= stored * 9. Example: a part of 1000 stored bytes with 900
      // done is marked. Deferred positions count as done here.
      if (part_marked_[part] || done[part] * 10 < part_stored_[part] * 9) continue;
      part_marked_[part] = true;
      // Only the part in progress triggers a space check for the next part, once per part.
      if (part == current && part + 1 < part_stored_.size()) check_space(static_cast<std::uint32_t>(part + 1));
    }
  }

  if (!paused_ && scheduler_finished()) {
    // Deferred positions are released once, when all else is finished: written ones become
    // complete and the rest go to the repair queue. The step then returns nullopt instead of
    // finishing.
    if (!deferred_released_ && !deferred_.empty()) {
      deferred_released_ = true;
      for (std::uint32_t item : deferred_) {
        if (item_written(item)) {
          item_state_[item] = complete;
        } else {
          item_state_[item] = pending;
          repair_queue_.insert(item);
        }
      }
      deferred_.clear();
      return std::nullopt;
    }
    return Download::finished;
  }

  if (t >= next_log_ms_) {
    next_log_ms_ = t + k_log_interval_ms;
    periodic_log();
  }
  if (t >= next_status_ms_) {
    next_status_ms_ = t + k_status_interval_ms;
    report_download_state();
    publish_status();
  }
  return std::nullopt;
}

// The scheduler is finished only when the cursor has passed the last position and every queue and
// in-flight map is empty.
bool Session::scheduler_finished() const {
  return cursor_ >= item_state_.size() && repair_queue_.empty() && waiting_.empty() && issued_.empty() &&
         ready_.empty() && class_b_pending_.empty() && spilled_.empty() && fetches_.empty();
}

void Session::periodic_log() {
  context_.log().info(fmt::format(
      "scheduler: cursor {}/{} issued {} ready {} repair {} waiting {} fetches {} class-B {} paused {:#x} net {}",
      cursor_, item_state_.size(), issued_.size(), ready_.size(), repair_queue_.size(), waiting_.size(),
      fetches_.size(), class_b_pending_.size(), context_.pause_reasons(), net::net_state_name(net_state_.kind)));
  if (!ready_.empty()) context_.log().info(fmt::format("scheduler: first ready position {}", ready_.begin()->first));
  if (!issued_.empty()) context_.log().info(fmt::format("scheduler: first issued position {}", *issued_.begin()));
}

void Session::log_committed_blobs() {
  const std::vector<std::uint32_t> blobs = store_->take_committed_blobs();
  if (blobs.empty()) return;
  const format::Manifest& manifest = *store_->manifest();
  for (const std::uint32_t blob : blobs) {
    context_.log().info(fmt::format("blob {} committed", key_prefix(manifest.blobs[blob].key)));
  }
}

// A position is written when every extent it targets is written in the store; a position without
// targets counts as written.
bool Session::item_written(std::uint32_t item) const {
  for (const plan::ItemTarget& target : store_->plan_index().item_targets(item)) {
    if (!store_->extent_written(target.file, target.extent)) return false;
  }
  return true;
}

// The lowest position not yet complete: the cursor, or the smallest entry of the issued, repair,
// waiting or spilled sets. ready_ is not looked at; build_status folds it in separately.
std::uint32_t Session::first_unfinished() const {
  std::uint32_t first = cursor_;
  for (const std::set<std::uint32_t>* queue : {&issued_, &repair_queue_, &waiting_, &spilled_}) {
    if (!queue->empty()) first = std::min(first, *queue->begin());
  }
  return first;
}

// ---------------------------------------------------------------------------------------------------------------
// Issuing

void Session::issue() {
  // Issues fetches in position order. It first moves spilled positions back to repair when they
  // block the lowest open position or nothing is ready, and waiting ones whose retry time has
  // come. Then it walks the repair queue and the cursor through `consider` and stops at the first
  // position that cannot be issued.
  const plan::PlanIndex& index = store_->plan_index();
  const std::int64_t t = now();

  for (auto it = spilled_.begin(); it != spilled_.end();) {
    const std::uint32_t item = *it;
    // A spilled position that became written meanwhile just completes.
    if (item_written(item)) {
      item_state_[item] = complete;
      if (!copied_locally(item)) complete_stored_ += index.item_stored[item];
      it = spilled_.erase(it);
    } else if (item == first_unfinished() || ready_.empty()) {
      item_state_[item] = pending;
      repair_queue_.insert(item);
      it = spilled_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const std::uint32_t blob = index.item_blobs[*it];
    const auto retry = retries_.find(blob);
    // A waiting position with no retry record, or whose retry time has come, goes back to the
    // repair queue.
    if (retry == retries_.end() || t >= retry->second.next_try_ms) {
      item_state_[*it] = pending;
      repair_queue_.insert(*it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }

  const net::FetchCapacity capacity = fetcher_->capacity();
  // Free slots are what the fetcher wants in flight minus what is active. They are zero when it
  // does not accept or its byte budget is spent. Example: target 8 with 5 active gives 3.
  std::uint32_t free_slots = capacity.accepting && capacity.target_inflight > capacity.active &&
                                     capacity.byte_budget >= capacity.bytes_outstanding
                                 ? capacity.target_inflight - capacity.active
                                 : 0;
  const std::uint32_t first = first_unfinished();
  const std::size_t items = item_state_.size();
  const std::size_t first_part = first < items ? index.part_of_item(first) : 0;

  const auto consider = [&](std::uint32_t item) -> bool {  // false: stop issuing
    // A position that is no longer pending is passed over, and the walk goes on.
    if (item_state_[item] != pending) return true;
    // Issuing runs at most one part ahead of the first open position. Example: with the first open
    // position in part 2, part 3 may be issued and a position of part 4 stops the walk.
    if (index.part_of_item(item) > first_part + 1) return false;
    const std::uint32_t blob = index.item_blobs[item];
    // A blob already fetched for another position is shared: the position joins that fetch, and
    // gets the decoded bytes at once when they exist.
    if (const auto in_flight = blob_fetch_.find(blob); in_flight != blob_fetch_.end()) {
      Fetch& fetch = fetches_.at(in_flight->second);
      fetch.items.push_back(item);
      item_state_[item] = issued;
      issued_.insert(item);
      if (fetch.decoded) ready_[item] = fetch.decoded;
      return true;
    }
    // A parked blob whose wait is not over parks this position too.
    if (const auto retry = retries_.find(blob);
        retry != retries_.end() && retry->second.park_kind != 0 && t < retry->second.next_try_ms) {
      item_state_[item] = parked;
      waiting_.insert(item);
      return true;
    }
    // The lowest open position may go one fetch past the window.
    const std::size_t limit = window_ + (item == first ? 1 : 0);
    // A local copy takes a fetches_ entry but no fetcher slot.
    if (!local_failed_.contains(blob) && local_sources_.contains(store_->manifest()->blobs[blob].key)) {
      if (fetches_.size() >= limit) return false;
      issue_local(item);
      return true;
    }
    // With no free slot, only the lowest open position may still be submitted.
    if (free_slots == 0 && item != first) return false;
    if (fetches_.size() >= limit) return false;
    if (!issue_fetch(item)) return false;
    if (free_slots > 0) --free_slots;
    return true;
  };

  // Repair positions go first, lowest first; entries that are no longer pending are dropped from
  // the queue.
  while (!repair_queue_.empty()) {
    const std::uint32_t item = *repair_queue_.begin();
    if (item_state_[item] != pending) {
      repair_queue_.erase(repair_queue_.begin());
      continue;
    }
    if (!consider(item)) return;
    // Erased only after `consider` succeeded, so a position that stopped the walk stays queued for
    // the next step.
    repair_queue_.erase(item);
  }
  while (cursor_ < items) {
    if (item_state_[cursor_] == pending) {
      if (!consider(cursor_)) return;
    }
    if (fatal_) return;
    // The cursor moves past positions that are issued, parked or complete; any of them that later
    // falls back to pending returns through the repair queue.
    ++cursor_;
  }
}

// Starts one network fetch for a position's blob. It decides whether to mirror into the blob's
// part file, loads what that file holds as a resume prefix, sets up the sink and the bookkeeping,
// and submits the request. Returns false when the walk must stop, after a disk failure or a fatal
// submit error.
bool Session::issue_fetch(std::uint32_t item) {
  const plan::PlanIndex& index = store_->plan_index();
  const format::Manifest& manifest = *store_->manifest();
  const std::uint32_t blob = index.item_blobs[item];
  const format::BlobEntry& entry = manifest.blobs[blob];
  BlobRetry& retry = retries_[blob];

  // Mirror the body into the blob's part file when a resume could save a real amount of fetching.
  const net::NetStats stats = fetcher_->stats();
  const double share = stats.throughput / static_cast<double>(fetches_.size() + 1);
  // share is this fetch's part of the measured throughput. Example: 40 MB/s with 3 fetches in
  // flight gives 10 MB/s, so a 100 MB blob takes 10 s and is mirrored.
  const bool slow = share > 0 ? static_cast<double>(entry.stored) / share > k_mirror_seconds
                              : entry.stored >= k_mirror_unknown_speed_bytes;
  const bool blocking = item == first_unfinished();
  std::shared_ptr<store::PartFile> part;
  std::vector<std::uint8_t> resume;
  // The blob of the lowest open position, and every blob when the store's open report found a
  // journal, is mirrored whatever the speed.
  if (slow || blocking || store_->open_report().journal_found) {
    auto opened = store_->blob_part(blob);
    if (!opened) {
      context_.log().warn("checkpoint unavailable: " + opened.failure().text());
      const std::string& code = opened.failure().code;
      // These codes end issuing through disk_failure. Any other part-file error only loses the
      // mirror, and the fetch goes on without it.
      if (code == "VX-DISK-002" || code == "VX-DISK-005" || code == "VX-DISK-006") {
        disk_failure(opened.failure());
        return false;
      }
    } else {
      part = *opened;
      // Waits up to 2000 ms for writes already queued for this part file before its size is read.
      checkpoints_->wait_idle(*part, 2000);
      const std::uint64_t held = part->state().size;
      // A blob that reject() marked fresh starts from zero: its part file is emptied.
      if (retry.fresh) {
        retry.fresh = false;
        if (held > 0) (void)part->reset();
      } else if (held > 0) {
        auto bytes = part->read(0, held);
        // A failed or short read empties the part file, and the fetch starts from zero.
        if (bytes && bytes->size() == held) {
          resume = std::move(*bytes);
        } else {
          (void)part->reset();
        }
      }
    }
  }

  const std::uint64_t id = next_fetch_id_++;
  engine::SessionContext* context = &context_;
  std::optional<Mirror> mirror;
  if (part) mirror = Mirror{part, checkpoints_.get()};
  Fetch fetch;
  fetch.blob = blob;
  fetch.items.push_back(item);
  fetch.part = part;
  const std::uint64_t resume_offset = resume.size();
  if (resume.capacity() < entry.stored) {
    // The body grows to its stored size: room for all of it at once, from a finished blob's buffer when one is
    // free, so that receiving it neither moves the bytes already there nor faults in fresh pages.
    std::vector<std::uint8_t> room = buffers_->take(std::max(buffer_size_, static_cast<std::size_t>(entry.stored)));
    // assign keeps the taken buffer's capacity and copies the resumed prefix into it.
    room.assign(resume.begin(), resume.end());
    resume = std::move(room);
  }
  // notify posts a BlobNotice to the engine queue, so the outcome is handled by on_transfer_ended
  // on the session thread, not on the network thread.
  fetch.sink =
      std::make_unique<BlobSink>(id, std::move(resume), mirror, received_total_,
                                 [context](std::uint64_t fetch_id) { context->post(engine::BlobNotice{fetch_id}); });
  // The raw pointer is taken before the Fetch is moved into fetches_; the Fetch keeps owning the
  // sink.
  BlobSink* sink = fetch.sink.get();
  item_state_[item] = issued;
  issued_.insert(item);
  blob_fetch_[blob] = id;
  fetches_.emplace(id, std::move(fetch));

  // The completion goes through the sink so that the usual notice path runs.
  if (resume_offset == entry.stored) {
    // The part file already holds the whole body: nothing to fetch.
    sink->on_complete(net::Completion{resume_offset, 200, {}, retry.route});
    return true;
  }
  net::BlobRequest request;
  request.kind = net::k_kind_blob;
  request.path = format::blob_object_path(entry.key);
  request.stored_size = entry.stored;
  request.decoded_size = entry.raw;
  request.resume_offset = resume_offset;
  request.route = retry.route;
  request.order = item;
  // The failure count is capped at k_max_failures_sent; urgent is set only for a retried blob at
  // the lowest open position.
  request.failures = std::min(retry.failures, k_max_failures_sent);
  request.urgent = retry.failures > 0 && blocking ? 1 : 0;
  request.sink = sink;
  auto submitted = fetcher_->submit(request);
  if (!submitted) {
    fatal(submitted.failure().code, submitted.failure().detail);
    return false;
  }
  // blob_fetch_ keeps one fetch per blob, so a duplicate is treated as fatal.
  if (submitted->duplicate) {
    fatal(std::string(engine::k_unexpected_error_code), "duplicate transfer for " + request.path);
    return false;
  }
  // request_id is what cancel() takes later; it is set only after a successful submit.
  fetches_.at(id).request_id = submitted->id;
  return true;
}

// A blob the installed version already holds in files that did not change since the install is copied from
// them instead of fetched. The copy is checked against the blob's key, so a file that changed in the meantime
// (or was already replaced by its new version) only costs a fetch.
void Session::find_local_sources() {
  local_sources_.clear();
  local_failed_.clear();
  // Only an update with a cached installed manifest and install record can copy; otherwise every
  // blob is fetched.
  if (!is_update_ || !installed_manifest_ || !installed_record_) return;
  store::IFileSystem& fs = context_.services().fs;
  const format::Manifest& old = *installed_manifest_;
  auto changed = store::changed_files(fs, root_, *installed_record_, old);
  // When the changed files cannot be found, nothing is copied.
  if (!changed) return;
  const std::set<std::uint32_t> changed_set(changed->begin(), changed->end());
  std::set<format::ContentKey> wanted;
  const format::Manifest& manifest = *store_->manifest();
  const plan::PlanIndex& index = store_->plan_index();
  // wanted holds the key of every blob the plan uses.
  for (std::uint32_t item = 0; item < index.item_count(); ++item)
    wanted.insert(manifest.blobs[index.item_blobs[item]].key);

  std::unordered_map<format::ContentKey, std::vector<LocalPiece>> pieces;
  store::VerifiedFolders folders;
  for (std::uint32_t file = 0; file < old.files.size(); ++file) {
    const format::FileEntry& entry = old.files[file];
    // Changed files and files flagged keep are never used as sources.
    if (changed_set.contains(file) || (entry.flags & format::k_file_flag_keep) != 0) continue;
    bool checked = false;
    std::filesystem::path path;
    std::uint64_t offset = 0;
    for (const format::Extent& extent : entry.extents) {
      const format::ContentKey& key = old.blobs[extent.blob].key;
      if (wanted.contains(key)) {
        if (!checked) {
          checked = true;
          auto joined = format::join_install_path(root_, entry.path);
          // The path is joined and link-checked once per file, and only when the file has a wanted
          // extent; a file that fails is skipped whole.
          if (!joined || !store::check_no_links(fs, folders, root_, *joined)) break;
          path = *joined;
        }
        // offset is the extent's place in the file, the sum of the earlier extent lengths;
        // extent.offset is its place in the blob.
        pieces[key].push_back(LocalPiece{path, offset, extent.offset, extent.length});
      }
      offset += extent.length;
    }
  }
  // A blob is copied only when its pieces cover it whole.
  std::unordered_map<format::ContentKey, std::uint32_t> raw_of;
  for (const format::BlobEntry& blob : old.blobs) raw_of[blob.key] = blob.raw;
  for (auto& [key, list] : pieces) {
    std::sort(list.begin(), list.end(),
              [](const LocalPiece& a, const LocalPiece& b) { return a.blob_offset < b.blob_offset; });
    std::vector<LocalPiece> cover;
    std::uint64_t reached = 0;
    for (const LocalPiece& piece : list) {
      // Sorted by blob offset, pieces are chained from 0. A piece that starts past the reached
      // point leaves a gap and is skipped; one that ends at or before it adds nothing. Example:
      // pieces [0,100), [50,150) and [100,300) of a 300-byte blob keep the first and the third.
      if (piece.blob_offset > reached || piece.blob_offset + std::uint64_t{piece.length} <= reached) continue;
      if (piece.blob_offset < reached) continue;  // overlapping pieces: keep the first
      cover.push_back(piece);
      reached = piece.blob_offset + std::uint64_t{piece.length};
    }
    // A blob is a local source when its chain reaches exactly its raw size in the installed
    // manifest.
    if (reached == raw_of[key] && !cover.empty()) local_sources_.emplace(key, std::move(cover));
  }
  if (!local_sources_.empty()) {
    context_.log().info(fmt::format("update: {} blobs are copied from the installed files", local_sources_.size()));
  }
}

// The same test `consider` uses: a local source that has not been marked failed.
bool Session::copied_locally(std::uint32_t item) const {
  if (local_sources_.empty()) return false;
  const std::uint32_t blob = store_->plan_index().item_blobs[item];
  return !local_failed_.contains(blob) && local_sources_.contains(store_->manifest()->blobs[blob].key);
}

// The download's own byte counts leave out what is copied from the installed files: those bytes never cross the
// network, and counting them would show a download that is larger and faster than the real one.
void Session::count_download() {
  const plan::PlanIndex& index = store_->plan_index();
  complete_stored_ = 0;
  local_stored_ = 0;
  // A locally copied position counts in local_stored_ whatever its state; only other complete
  // positions count as downloaded.
  for (std::uint32_t item = 0; item < index.item_count(); ++item) {
    if (copied_locally(item)) {
      local_stored_ += index.item_stored[item];
    } else if (item_state_[item] == complete) {
      complete_stored_ += index.item_stored[item];
    }
  }
}

// Registers a fetch marked local and decoding. A decode worker then reads the blob's pieces from
// the installed files and checks the bytes against the blob key. The result comes back through the
// engine queue as a DecodeResult, like a decoded download.
void Session::issue_local(std::uint32_t item) {
  const plan::PlanIndex& index = store_->plan_index();
  const std::uint32_t blob = index.item_blobs[item];
  // entry and the pieces are copied into the task.
  const format::BlobEntry entry = store_->manifest()->blobs[blob];
  const std::uint64_t id = next_fetch_id_++;
  Fetch fetch;
  fetch.blob = blob;
  fetch.items.push_back(item);
  fetch.local = true;
  fetch.decoding = true;
  item_state_[item] = issued;
  issued_.insert(item);
  blob_fetch_[blob] = id;
  fetches_.emplace(id, std::move(fetch));
  engine::SessionContext* context = &context_;
  store::IFileSystem* fs = &context_.services().fs;
  decode_pool_->post([context, fs, id, entry, pieces = local_sources_.at(entry.key)] {
    engine::DecodeResult result;
    result.request_id = id;
    try {
      // A new zero-filled buffer of raw bytes, not one from the pool.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(entry.raw);
      std::string problem;
      for (const LocalPiece& piece : pieces) {
        auto file = fs->open(piece.path, store::OpenOptions{});
        if (!file) {
          problem = store::to_failure(file.failure()).detail;
          break;
        }
        std::uint32_t got = 0;
        // Reads repeat until the piece is whole. A failed or zero-length read leaves it short, and
        // the copy is refused.
        while (got < piece.length) {
          auto read =
              (*file)->read_at(piece.file_offset + got,
                               std::span<std::uint8_t>(bytes->data() + piece.blob_offset + got, piece.length - got));
          if (!read || *read == 0) break;
          got += static_cast<std::uint32_t>(*read);
        }
        if (got != piece.length) {
          problem = "the installed file cannot be read whole";
          break;
        }
      }
      if (problem.empty() && format::blake3(*bytes) != entry.key) problem = "BLAKE3 does not match the blob key";
      if (problem.empty()) {
        result.bytes = std::move(bytes);
      } else {
        result.error = problem;
      }
    } catch (const std::bad_alloc&) {
      // out_of_memory is not set here: on_decoded handles any failed local copy by fetching the
      // blob.
      result.error = "out of memory";
    }
    context->post(std::move(result));
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Transfers and decoding

void Session::on_transfer_ended(std::uint64_t fetch_id) {
  // Handles a fetch's BlobNotice on the session thread. A successful body of the stored size goes
  // to a decode worker; each failure outcome leads to a requeue, a rejection, a park, a wait or a
  // fatal end.
  Fetch& fetch = fetches_.at(fetch_id);
  const format::BlobEntry& entry = store_->manifest()->blobs[fetch.blob];
  if (fetch.sink->succeeded()) {
    std::vector<std::uint8_t> body = fetch.sink->take_body();
    // A body of the wrong size is rejected without decoding.
    if (body.size() != entry.stored) {
      reject(fetch_id, fmt::format("stored size {} != {}", body.size(), entry.stored), fetch.sink->resumed());
      return;
    }
    fetch.decoding = true;
    engine::SessionContext* context = &context_;
    auto shared_body = std::make_shared<std::vector<std::uint8_t>>(std::move(body));
    // shared_body keeps the body alive on the worker; after decoding, its buffer goes back to the
    // pool for a later body.
    decode_pool_->post([context, fetch_id, shared_body, entry, buffers = buffers_, size = buffer_size_] {
      engine::DecodeResult result = decode_blob(fetch_id, *shared_body, entry, *buffers, size);
      buffers->give(std::move(*shared_body));
      context->post(std::move(result));
    });
    return;
  }

  const net::FetchFailure failure = fetch.sink->failure().value_or(net::FetchFailure{});
  BlobRetry& retry = retries_[fetch.blob];
  const std::uint32_t blob = fetch.blob;
  switch (static_cast<net::FetchOutcome>(failure.outcome)) {
    case net::FetchOutcome::cancelled: {
      const std::vector<std::uint32_t> items = fetch.items;
      drop_fetch(fetch_id);
      requeue_items(items);
      break;
    }
    case net::FetchOutcome::corrupt:
      reject(fetch_id, "transfer: " + failure.detail, fetch.sink->resumed());
      break;
    case net::FetchOutcome::not_found: {
      ++retry.failures;
      // A blob's first 404 requeues its positions and starts a pointer re-check; a later 404 parks
      // the blob with kind 2.
      if (retry.seen_404) {
        const std::vector<std::uint32_t> items = fetch.items;
        drop_fetch(fetch_id);
        requeue_items(items);
        park(blob, 2);
      } else {
        retry.seen_404 = true;
        context_.log().warn("404 for a blob: re-checking the pointer (" + failure.detail + ")");
        const std::vector<std::uint32_t> items = fetch.items;
        drop_fetch(fetch_id);
        requeue_items(items);
        recheck_after_404_ = true;
        if (!recheck_) start_pointer_recheck();
      }
      break;
    }
    case net::FetchOutcome::parked: {
      ++retry.failures;
      const std::vector<std::uint32_t> items = fetch.items;
      drop_fetch(fetch_id);
      requeue_items(items);
      park(blob, 1);
      break;
    }
    case net::FetchOutcome::invalid:
      fatal(std::string(engine::k_unexpected_error_code), "transfer refused: " + failure.detail);
      break;
    default: {  // deadline, refused: try again a little later
      const std::vector<std::uint32_t> items = fetch.items;
      drop_fetch(fetch_id);
      retry.next_try_ms = now() + k_retry_later_ms;
      // An existing park kind is kept, else it becomes 2. issue() moves the waiting positions back
      // after k_retry_later_ms, and `consider` parks any new position of this blob until then.
      retry.park_kind = retry.park_kind == 0 ? 2 : retry.park_kind;
      for (std::uint32_t item : items) {
        issued_.erase(item);
        ready_.erase(item);
        item_state_[item] = parked;
        waiting_.insert(item);
      }
      break;
    }
  }
}

// Discards a bad body. It empties the part file, makes the next fetch start fresh, requeues the
// positions, and then escalates. A resumed body gets up to three retries from zero that are not
// counted. Otherwise the failure counts, and the route moves from primary to alternate, then to
// mirror when any mirror is configured; past that the blob is parked.
void Session::reject(std::uint64_t fetch_id, const std::string& reason, bool resumed) {
  Fetch& fetch = fetches_.at(fetch_id);
  const std::uint32_t blob = fetch.blob;
  const format::BlobEntry& entry = store_->manifest()->blobs[blob];
  BlobRetry& retry = retries_[blob];
  context_.log().warn(fmt::format("blob {} rejected: {} (prefix {}, route {})", key_prefix(entry.key), reason, resumed,
                                  route_name(retry.route)));
  if (fetch.part) {
    // Queued writes to the part file finish before the reset, so none of them lands after it.
    checkpoints_->wait_idle(*fetch.part, 2000);
    (void)fetch.part->reset();
  }
  retry.fresh = true;
  const std::vector<std::uint32_t> items = fetch.items;
  drop_fetch(fetch_id);
  requeue_items(items);
  // Example: the fourth rejection of a resumed body counts as a failure, as does every rejection
  // of a body that was not resumed.
  if (resumed && retry.corrupt_retries < 3) {
    ++retry.corrupt_retries;
    return;
  }
  ++retry.failures;
  const bool has_mirror = !context_.config().mirrors.empty() || (pointer_ && !pointer_->mirrors.empty());
  if (retry.route == net::k_route_primary) {
    retry.route = net::k_route_alternate;
  } else if (retry.route == net::k_route_alternate && has_mirror) {
    retry.route = net::k_route_mirror;
  } else {
    park(blob, 1);
  }
}

// Holds a blob back for a growing wait and moves its pending positions to waiting_. Real waits are
// 60, 120 and 240 s, then 300 s from the fourth park on; test timings use 1, 2 and 3 s, then 3 s.
// The route starts again at primary.
void Session::park(std::uint32_t blob, std::uint8_t kind) {
  BlobRetry& retry = retries_[blob];
  retry.park_kind = kind;
  const std::uint32_t before = retry.parks++;
  std::int64_t wait_ms = 0;
  if (test_timings_) {
    wait_ms = before < 3 ? (before + 1) * 1000 : 3000;
  } else {
    wait_ms = std::min<std::int64_t>(60000LL << std::min<std::uint32_t>(before, 3), 300000);
  }
  retry.next_try_ms = now() + wait_ms;
  retry.route = net::k_route_primary;
  const plan::PlanIndex& index = store_->plan_index();
  for (std::uint32_t item = 0; item < item_state_.size(); ++item) {
    // Positions the caller requeued just before are pending here, so they are parked as well.
    if (index.item_blobs[item] != blob || item_state_[item] != pending) continue;
    repair_queue_.erase(item);
    item_state_[item] = parked;
    waiting_.insert(item);
  }
  context_.log().warn(fmt::format("blob {} parked ({}), next try in {} s",
                                  key_prefix(store_->manifest()->blobs[blob].key),
                                  kind == 2 ? "VX-CDN-003" : "VX-DATA-002", wait_ms / 1000));
}

// Puts positions back in the repair queue unless they are complete, clearing any issued or ready
// mark.
void Session::requeue_items(const std::vector<std::uint32_t>& items) {
  for (std::uint32_t item : items) {
    issued_.erase(item);
    ready_.erase(item);
    if (item_state_[item] == complete) continue;
    item_state_[item] = pending;
    repair_queue_.insert(item);
  }
}

// Forgets a fetch. If the fetcher still holds the sink, the transfer is cancelled and the sink
// kept alive in orphans_. The blob mapping is removed only when it still points at this fetch.
// Unknown ids are ignored.
void Session::drop_fetch(std::uint64_t fetch_id) {
  const auto it = fetches_.find(fetch_id);
  if (it == fetches_.end()) return;
  Fetch& fetch = it->second;
  if (fetch.sink && !fetch.sink->released()) {
    fetcher_->cancel(fetch.request_id);
    orphans_.push_back(std::move(fetch.sink));
  }
  if (const auto blob = blob_fetch_.find(fetch.blob); blob != blob_fetch_.end() && blob->second == fetch_id) {
    blob_fetch_.erase(blob);
  }
  fetches_.erase(it);
}

void Session::on_decoded(engine::DecodeResult& result) {
  const auto it = fetches_.find(result.request_id);
  // A result for a fetch that was dropped meanwhile is ignored.
  if (it == fetches_.end()) return;
  Fetch& fetch = it->second;
  fetch.decoding = false;
  if (fetch.local && !result.bytes) {
    // The installed copy changed (or is being replaced by its new version): fetch the blob instead.
    context_.log().info(fmt::format("local copy of blob {} unusable ({}): fetching it",
                                    key_prefix(store_->manifest()->blobs[fetch.blob].key), result.error));
    local_failed_.insert(fetch.blob);
    count_download();
    const std::vector<std::uint32_t> items = fetch.items;
    drop_fetch(result.request_id);
    requeue_items(items);
    return;
  }
  // Decoded bytes stay on the fetch for positions that join later, and every issued position of
  // the fetch gets them in ready_.
  if (result.bytes) {
    fetch.decoded = result.bytes;
    for (std::uint32_t item : fetch.items) {
      if (item_state_[item] == issued) ready_[item] = result.bytes;
    }
    return;
  }
  // Running out of memory shrinks the window to k_low_memory_window and requeues the positions
  // without counting a failure.
  if (result.out_of_memory) {
    context_.log().warn("low memory: decode slots reduced to 6 (VX-SYS-003)");
    window_ = k_low_memory_window;
    fetcher_->set_slots(window_);
    const std::vector<std::uint32_t> items = fetch.items;
    drop_fetch(result.request_id);
    requeue_items(items);
    return;
  }
  // Any other decode error rejects the body; a failed local copy has already returned above.
  reject(result.request_id, result.error, fetch.sink && fetch.sink->resumed());
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

void Session::write_ready() {
  // Writes ready positions in ascending order. A position's class-B files are posted once to
  // class_b_pool_, and the position waits until each of those writes has reported. write_position
  // then writes the rest. A refused write skips the position unless it is the lowest open one:
  // then its fetch's positions are spilled and the pass stops.
  const plan::PlanIndex& index = store_->plan_index();
  const format::Manifest& manifest = *store_->manifest();
  for (auto it = ready_.begin(); it != ready_.end();) {
    const std::uint32_t item = it->first;
    // This copy of the shared pointer keeps the bytes alive while class-B tasks use them.
    const std::shared_ptr<const std::vector<std::uint8_t>> data = it->second;
    // class_b_posted_ makes the posting happen once per position.
    if (class_b_pool_ && !class_b_posted_.contains(item)) {
      class_b_posted_.insert(item);
      std::uint32_t posted = 0;
      for (const plan::ItemTarget& target : index.item_targets(item)) {
        const format::FileEntry& file = manifest.files[target.file];
        if (!plan::is_class_b(file) || store_->is_done(target.file)) continue;
        store::InstallStore* store = store_.get();
        engine::SessionContext* context = &context_;
        const std::uint32_t file_index = target.file;
        class_b_pool_->post([store, context, item, file_index, data] {
          engine::WriteResult result;
          result.request_id = item;
          result.file = file_index;
          if (auto written = store->write_class_b(file_index, *data); !written) {
            result.code = written.failure().code;
            result.detail = written.failure().detail;
          }
          context->post(std::move(result));
        });
        ++posted;
      }
      if (posted > 0) {
        class_b_pending_[item] = posted;
        ++it;
        continue;
      }
    }
    // Still waiting for class-B writes: this position is skipped and later ones are tried.
    if (class_b_pending_.contains(item)) {
      ++it;
      continue;
    }
    // A failure goes to disk_failure and ends this pass.
    auto counts = store_->write_position(item, *data);
    if (!counts) {
      disk_failure(counts.failure());
      return;
    }
    if (counts->refused > 0) {
      if (item == first_unfinished()) {
        // Held extents fill the budget ahead of this file's frontier: fetch this position again later.
        const auto fetch_it = blob_fetch_.find(index.item_blobs[item]);
        std::vector<std::uint32_t> spill = {item};
        if (fetch_it != blob_fetch_.end()) spill = fetches_.at(fetch_it->second).items;
        // Every still-issued position of the same fetch spills with it, and the fetch is dropped;
        // issue() requeues spilled positions once they block progress.
        for (std::uint32_t other : spill) {
          if (item_state_[other] != issued) continue;
          issued_.erase(other);
          ready_.erase(other);
          item_state_[other] = ItemState::spilled;
          spilled_.insert(other);
          context_.log().info(fmt::format("position {} spilled: blocked behind its file's frontier", other));
        }
        if (fetch_it != blob_fetch_.end()) drop_fetch(fetch_it->second);
        return;
      }
      ++it;
      continue;
    }
    item_state_[item] = complete;
    // Bytes of local copies are already in local_stored_ and do not count as downloaded.
    if (!copied_locally(item)) complete_stored_ += index.item_stored[item];
    issued_.erase(item);
    class_b_posted_.erase(item);
    it = ready_.erase(it);
    const auto fetch_it = blob_fetch_.find(index.item_blobs[item]);
    if (fetch_it != blob_fetch_.end()) {
      Fetch& fetch = fetches_.at(fetch_it->second);
      const bool needed = std::any_of(fetch.items.begin(), fetch.items.end(),
                                      [&](std::uint32_t other) { return item_state_[other] == issued; });
      // The fetch and its decoded bytes are dropped once no position still waits on them.
      if (!needed) drop_fetch(fetch_it->second);
    }
    if (counts->part_completed) {
      context_.log().info(fmt::format("part {} of {} complete", *counts->part_completed, index.part_count()));
      part_done_number_ = *counts->part_completed;
      part_done_until_ = now() + k_phase_show_ms;
    }
  }
}

// Counts down the class-B writes of a position. When the last one reports, write_ready can go on
// to write the position.
void Session::on_class_b_written(const engine::WriteResult& result) {
  const auto pending_it = class_b_pending_.find(static_cast<std::uint32_t>(result.request_id));
  if (pending_it != class_b_pending_.end() && --pending_it->second == 0) class_b_pending_.erase(pending_it);
  if (result.code.empty()) return;
  const std::uint32_t item = static_cast<std::uint32_t>(result.request_id);
  // A write that met a pause or a full disk is done again later; a write error or a lost drive ends the run.
  class_b_posted_.erase(item);
  // A write that met a paused store is recognised by its code and detail text, and is requeued
  // without a disk error.
  const bool met_pause = result.code == engine::k_unexpected_error_code && result.detail.starts_with("resume_writes()");
  if (result.code == "VX-DISK-002" || result.code == "VX-DISK-001" || met_pause) {
    if (!met_pause) disk_failure(format::make_failure(result.code, result.detail));
    // The position is requeued only after its last class-B write has reported, so it is not
    // fetched again while other writes for it still run.
    if (!class_b_pending_.contains(item)) {
      ready_.erase(item);
      requeue_items({item});
    }
    return;
  }
  fatal(result.code, result.detail);
}

// ---------------------------------------------------------------------------------------------------------------
// Disk space, failures and pauses

void Session::disk_failure(const format::Failure& failure) {
  // Disk-full codes pause the download to wait for space instead of ending it; any other code is
  // fatal.
  if (failure.code == "VX-DISK-002" || failure.code == "VX-DISK-001") {
    // One line per wait: the writes that meet the same full disk while the session waits add nothing.
    if (!disk_wait_) context_.log().warn("disk full: " + failure.text());
    disk_wait_ = true;
    // The need is at least k_unknown_need_bytes, and a larger earlier need is kept.
    disk_need_ = std::max(disk_need_, k_unknown_need_bytes);
    context_.set_pause_reasons(engine::k_pause_disk_space);
    ErrorParams params;
    params.drive = volume_.root.string();
    params.bytes = disk_need_;
    params.playable = installed_ && !work_to_do_;
    disk_error_ = make_engine_error("VX-DISK-002", params);
    space_check_at_ = now() + k_space_recheck_ms;
    context_.gate().report_error(*disk_error_);
    return;
  }
  fatal(failure.code, failure.detail);
}

void Session::commit_failure(const format::Failure& failure) {
  // A commit (the store's pause, resume or checkpoint) that met the full disk: a journal write that failed (a
  // copy-on-write file system needs room even to overwrite) leaves the journal refusing every later commit, and
  // data whose flush failed may not have reached the disk though a later flush succeeds.
  // The session waits for space as for any full disk, then ends so that the next session reopens the store from
  // its last commit.
  if (failure.code == "VX-DISK-002" || failure.code == "VX-DISK-001") reopen_store_ = true;
  disk_failure(failure);
}

// Pauses for space when the verdict says the given part does not fit. When free space cannot be
// read, nothing is checked.
void Session::check_space(std::uint32_t part) {
  auto free = store::free_space(context_.services().volumes, root_, &volume_);
  if (!free) return;
  const std::vector<store::SpaceItem> items = store_->space_needed();
  const store::SpaceRequirement need = store::space_requirement(
      items, static_cast<std::uint32_t>(store_->plan_index().part_count()), volume_.cluster_size, 0);
  const store::SpaceVerdict verdict = store::space_verdict(need, *free, part);
  if (verdict.level != store::SpaceLevel::part_short) return;
  // The logged need is that part's own requirement, or the whole requirement for a part past the
  // list.
  const std::uint64_t required = part < need.per_part.size() ? need.per_part[part] : need.required;
  context_.log().warn(fmt::format("not enough space for part {}: free {}, need {}", part + 1, *free, required));
  disk_wait_ = true;
  disk_need_ = required;
  context_.set_pause_reasons(engine::k_pause_disk_space);
  ErrorParams params;
  params.drive = volume_.root.string();
  params.bytes = verdict.part_shortfall;
  params.playable = installed_ && !work_to_do_;
  disk_error_ = make_engine_error("VX-DISK-001", params);
  space_check_at_ = now() + k_space_recheck_ms;
  context_.gate().report_error(*disk_error_);
}

// Runs every k_space_recheck_ms while waiting. Once free space reaches disk_need_, the wait ends,
// or after a failed commit the session ends so that the store reopens.
void Session::recheck_space() {
  space_check_at_ = now() + k_space_recheck_ms;
  auto free = store::free_space(context_.services().volumes, root_, &volume_);
  if (!free || *free < disk_need_) return;
  if (reopen_store_) {
    context_.clear_pause_reasons(engine::k_pause_disk_space);
    context_.log().info("disk space available again: the store reopens");
    fatal("VX-DISK-002", "a commit failed on the full disk");
    return;
  }
  disk_wait_ = false;
  disk_need_ = 0;
  disk_error_.reset();
  context_.clear_pause_reasons(engine::k_pause_disk_space);
  context_.log().info("disk space available again");
  // Resetting reported_state_ makes the next report_download_state send a state.
  reported_state_.reset();
}

// The first fatal failure is kept; later ones are dropped.
void Session::fatal(const std::string& code, const std::string& detail) {
  if (!fatal_) fatal_ = format::make_failure(code, detail);
}

// Pauses the fetcher, then pumps the queue until decodes and class-B writes are done, for at most
// 500 ms on a system pause and 10 s otherwise. It then writes what is ready and commits the store
// through pause().
void Session::pause_download() {
  const std::uint32_t reasons = context_.pause_reasons();
  context_.log().info(fmt::format("pause (reasons {:#x})", reasons));
  paused_ = true;
  if (!fetcher_->pause_and_wait(2000)) context_.log().warn("pause: the network thread did not confirm in time");
  const bool system = (reasons & engine::k_pause_system) != 0;
  const std::int64_t until = now() + (system ? 500 : 10000);
  // Bodies that arrived whole before the pause are decoded and written now: their transfer-ended notices and the
  // decoders' results are taken from the queue, so that nothing received is fetched again.
  context_.pump(0);
  while ((!decode_pool_->idle() || !class_b_pending_.empty()) && now() < until) context_.pump(10);
  context_.pump(0);
  // Decoded blobs are written before the pause, so that their bytes are not lost with the session's memory.
  paused_ = false;
  write_ready();
  paused_ = true;
  if (auto paused = store_->pause(); !paused) commit_failure(paused.failure());
  report_download_state();
  publish_status();
}

// Reopens writes, resumes the fetcher, resets the speed meter and shows the resuming phase. A
// pointer re-check starts at once unless one is already running.
void Session::resume_download() {
  context_.log().info("resume");
  paused_ = false;
  if (auto resumed = store_->resume_writes(); !resumed) commit_failure(resumed.failure());
  fetcher_->resume();
  speed_.reset();
  resuming_until_ = now() + k_phase_show_ms;
  if (!recheck_) start_pointer_recheck();
  reported_state_.reset();
  report_download_state();
}

// While the game runs the download pauses, unless the player resumed over that pause: then it goes on with a
// smaller window and a speed cap, and returns to full speed when the game exits.
void Session::check_game() {
  const EngineConfig& config = context_.config();
  // The game reason applies only when configured. When the player continues over it, the reason is
  // cleared and game mode starts.
  const bool running = game_running_ && config.pause_while_game_runs;
  const bool continues = running && context_.player_continues_with_game();
  if (running && !continues) {
    context_.set_pause_reasons(engine::k_pause_game);
  } else if ((context_.pause_reasons() & engine::k_pause_game) != 0) {
    context_.clear_pause_reasons(engine::k_pause_game);
  }
  if (continues && !game_mode_) {
    game_mode_ = true;
    window_ = game_window(window_);
    fetcher_->set_slots(window_);
    fetcher_->set_game_running(true);
    const double measured = fetcher_->stats().throughput;
    const std::uint64_t cap = config.game_speed_cap != 0
                                  ? config.game_speed_cap
                                  : std::max<std::uint64_t>(static_cast<std::uint64_t>(measured / 2), 524288);
    fetcher_->set_speed_cap(cap);
    set_disk_background(true);
    context_.log().info("downloading while the game runs: background priority and a speed cap");
  } else if (!running && game_mode_) {
    game_mode_ = false;
    // Leaving game mode restores the profile window with the same floor as start_download.
    window_ = profile_.window < 5 ? 4 : profile_.window;
    fetcher_->set_slots(window_);
    fetcher_->set_game_running(false);
    fetcher_->set_speed_cap(0);
    set_disk_background(false);
    context_.log().info("the game exited: normal download speed");
  }
}

// Each of the three may be absent; only those present are switched.
void Session::set_disk_background(bool background) {
  if (decode_pool_) decode_pool_->set_background(background);
  if (class_b_pool_) class_b_pool_->set_background(background);
  if (store_) store_->set_background(background);
}

// ---------------------------------------------------------------------------------------------------------------
// The pointer re-check

void Session::start_pointer_recheck() {
  // Clearing the timer keeps step() from starting another re-check. A request that cannot be
  // submitted is tried again after k_pointer_recheck_retry_ms.
  recheck_at_.reset();
  auto document = submit_document(net::k_kind_pointer, pointer_path_, 0, k_pointer_recheck_deadline_ms);
  if (!document) {
    recheck_at_ = now() + k_pointer_recheck_retry_ms;
    return;
  }
  recheck_ = std::move(*document);
}

// Handles the end of the re-check. A failure or a rejected pointer schedules the next try, sooner
// while a 404 is unresolved. A pointer for another manifest is applied and marks a new release;
// the same manifest with a new sequence number is only applied.
void Session::on_pointer_rechecked() {
  BlobSink* sink = recheck_->sink.get();
  // The sink may still be finishing its last call: it goes with the other released sinks.
  orphans_.push_back(std::move(recheck_->sink));
  recheck_.reset();
  const std::int64_t period = test_timings_ ? k_test_pointer_recheck_period_ms : k_pointer_recheck_period_ms;
  if (!sink->succeeded()) {
    const net::FetchFailure failure = sink->failure().value_or(net::FetchFailure{});
    context_.log().warn(
        fmt::format("pointer re-check failed: {} {}", net::outcome_name(failure.outcome), failure.detail));
    recheck_at_ = now() + (recheck_after_404_ ? k_pointer_recheck_retry_ms : period);
    return;
  }
  const std::vector<std::uint8_t> envelope = sink->take_body();
  auto pointer = accept(envelope);
  if (!pointer) {
    context_.log().warn("pointer re-check rejected: " + pointer.failure().text());
    recheck_at_ = now() + (recheck_after_404_ ? k_pointer_recheck_retry_ms : period);
    return;
  }
  recheck_after_404_ = false;
  recheck_at_ = now() + period;
  // step() sees new_release_ on its next pass and leaves the download loop.
  if (pointer->manifest_b3 != target_b3_) {
    apply_pointer(*pointer);
    new_release_ = true;
    return;
  }
  if (!pointer_ || pointer->seq != pointer_->seq) {
    context_.log().info(fmt::format("pointer changed: version {} seq {}", pointer->version, pointer->seq));
    apply_pointer(*pointer);
  }
}

}  // namespace vx::core::session
