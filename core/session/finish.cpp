// The update run around the scheduler, the release's end (background checks, deletions, installed.json, the
// version files, "ready"), the teardown, and the progress the session publishes.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/session/progress.h"
#include "core/session/session.h"
#include "core/store/installed_store.h"
#include "core/store/link_guard.h"
#include "core/text/messages.h"
#include "format/install_paths.h"

namespace vx::core::session {

using engine::SessionEnd;
using engine::SessionResult;

namespace {

// Once offline for longer than this, build_status tells the speed meter the time is not active.
constexpr std::int64_t k_offline_inactive_ms = 59999;
// check_version_files reads at most this many bytes of a version file.
constexpr std::uint64_t k_version_file_read_bytes = 1048576;
// On a committing teardown, how long the checkpoint queue gets to write out its queued bytes
// before it is shut down.
constexpr std::int64_t k_checkpoint_drain_ms = 2000;

}  // namespace

// Runs one release after another until something ends the session: prepare, then rounds of
// download and finalize. When a download ends, the result is a stop if one was requested, else the
// recorded fatal failure or a generic one. Download::new_release leaves the inner loop so the new
// release is planned from the start. A finalize that asks for another round first rebuilds the
// plan when the store says one is needed.
SessionResult Session::run_release() {
  for (;;) {
    // A Step that holds a result ends the session with that result.
    if (Step ended = prepare()) return std::move(*ended);
    for (;;) {
      const Download outcome = download();
      if (outcome == Download::ended) {
        if (context_.stop_request() != engine::StopRequest::none) return stop_result();
        const format::Failure failure =
            fatal_.value_or(format::make_failure(std::string(engine::k_unexpected_error_code), "download ended"));
        return error_result(failure);
      }
      if (outcome == Download::new_release) break;
      Step ended;
      const Finalize finalized = finalize(ended);
      if (finalized == Finalize::installed) return ready();
      if (finalized == Finalize::ended) return std::move(*ended);
      // Finalize::again goes back to download(), which restarts the scheduler from the extents the
      // store holds as written.
      if (store_->rebuild_needed()) {
        if (Step failed = rebuild_plan()) return std::move(*failed);
      }
    }
    // A new release: plan again for it, from the pointer the re-check accepted.
    plan_resumed_ = false;
    is_update_ = false;
    work_to_do_ = false;
  }
}

// Returns installed, again (files still need fetching), or ended with the result placed in
// `ended`. It first drains the queued background re-verification one step at a time and pumps the
// engine queue between steps so that a stop is seen. It then deletes files the release dropped,
// builds the install record and asks the store to finish.
Session::Finalize Session::finalize(Step& ended) {
  // Queued background checks run before the release is finished.
  const bool unclean = store_->open_report().stop == store::StopKind::unclean;
  // The verifying state is reported once, on the first step that had work, not on every step.
  bool verifying = false;
  for (;;) {
    if (const engine::StopRequest stop = context_.pump(0); stop != engine::StopRequest::none) {
      ended = stop_result();
      return Finalize::ended;
    }
    auto step = store_->reverify_step();
    if (!step) {
      ended = error_result(step.failure());
      return Finalize::ended;
    }
    // A false step means no queued check remains.
    if (!*step) break;
    if (!verifying) {
      verifying = true;
      context_.gate().report_state(core::EngineState::verifying,
                                   unclean ? "verifying_unclean" : "verifying_background");
      reported_state_ = core::EngineState::verifying;
    }
    publish_status();
  }
  // A background check that found damage leaves work for the scheduler.
  if (!store_->all_written()) {
    context_.log().warn("background check failed: files need another download");
    return Finalize::again;
  }

  // Deletion runs for an update, or when manifests were replaced during the session; otherwise
  // there is no earlier file list to remove from.
  if (is_update_ || !replaced_manifests_.empty()) delete_removed_files();
  context_.gate().report_state(core::EngineState::finalizing, "finalizing");
  reported_state_ = core::EngineState::finalizing;
  publish_status();

  store::InstallInfo info;
  info.channel = context_.config().channel;
  info.manifest_size = target_bytes_.size();
  // The pointer's key and size are used only when the pointer names this exact manifest. Otherwise
  // the key is derived from the manifest's version and hash.
  if (pointer_ && pointer_->manifest_b3 == target_b3_) {
    info.pointer_seq = pointer_->seq;
    info.manifest_key = pointer_->manifest_key;
    info.manifest_size = pointer_->manifest_size;
  } else {
    // Without a pointer for this release the floor stays where the installed record had it.
    info.pointer_seq = installed_record_ ? installed_record_->pointer_seq : 0;
    info.manifest_key = format::manifest_key(store_->manifest()->version, target_b3_);
    if (installed_record_ && installed_record_->manifest_b3 == target_b3_) {
      info.manifest_size = installed_record_->manifest_size;
    }
  }
  // Last fallback for the size: the cached manifest under the root, when one is found.
  if (info.manifest_size == 0) {
    if (auto cached = store::read_cached_manifest(context_.services().fs, root_, target_b3_)) {
      info.manifest_size = cached->size();
    }
  }
  // finish() returns the files that still need downloading; an empty list means the install is
  // complete.
  auto missing = store_->finish(info);
  if (!missing) {
    ended = error_result(missing.failure());
    return Finalize::ended;
  }
  if (missing->empty()) {
    check_version_files();
    context_.log().info(fmt::format("installed version {} ({} bytes downloaded this session)",
                                    store_->manifest()->version, received_total_->load()));
    return Finalize::installed;
  }
  context_.log().info(fmt::format("final scan: {} files need another download", missing->size()));
  return Finalize::again;
}

// Builds the plan again for the same target manifest and plan kind after finalize found missing
// files. work_to_do_ then follows from what the store holds.
Session::Step Session::rebuild_plan() {
  store::PlanRequest request;
  request.kind = store_->plan().kind;
  request.manifest = target_;
  request.manifest_bytes = target_bytes_;
  request.manifest_b3 = target_b3_;
  request.pointer_seq = plan_pointer_seq();
  if (auto begun = store_->begin_plan(request); !begun) return error_result(begun.failure());
  work_to_do_ = !store_->all_written();
  const plan::PlanIndex& index = store_->plan_index();
  context_.log().info(fmt::format("plan rebuilt for version {}: {} positions, {} bytes to fetch",
                                  store_->manifest()->version, index.item_count(), index.bytes_to_fetch));
  return std::nullopt;
}

void Session::delete_removed_files() {
  std::vector<const format::Manifest*> before;
  // For an update the installed manifest is the baseline. Without a cached copy, only the replaced
  // manifests contribute paths.
  if (is_update_) {
    if (installed_manifest_) {
      before.push_back(installed_manifest_.get());
    } else {
      context_.log().info("installed manifest not cached: nothing is deleted");
    }
  }
  for (const auto& replaced : replaced_manifests_) before.push_back(replaced.get());
  // Paths are compared case-folded, so a file whose new path differs only in case is kept.
  std::unordered_set<std::u16string> kept;
  for (const format::FileEntry& file : target_->files) kept.insert(format::fold_case(file.path));
  delete_files(before, std::move(kept));
}

// Deletes the files of one replaced manifest, sparing every path of the target and of the
// installed manifest.
void Session::delete_replaced_files(const format::Manifest& replaced) {
  std::unordered_set<std::u16string> kept;
  for (const format::FileEntry& file : target_->files) kept.insert(format::fold_case(file.path));
  if (installed_manifest_) {
    for (const format::FileEntry& file : installed_manifest_->files) kept.insert(format::fold_case(file.path));
  }
  delete_files({&replaced}, std::move(kept));
}

void Session::delete_files(const std::vector<const format::Manifest*>& before,
                           std::unordered_set<std::u16string> kept) {
  store::IFileSystem& fs = context_.services().fs;
  store::VerifiedFolders folders;
  for (const format::Manifest* manifest : before) {
    for (const format::FileEntry& file : manifest->files) {
      // A path is looked at once, whichever earlier release lists it.
      if (!kept.insert(format::fold_case(file.path)).second) continue;
      auto path = format::join_install_path(root_, file.path);
      if (!path) continue;
      auto info = fs.stat(*path);
      // Paths that cannot be joined or stat'ed, that are missing, or that are directories are
      // passed over without a log line.
      if (!info || !info->exists || info->is_directory) continue;
      // A path that fails the link check is logged and left. `folders` is shared by every check of
      // this pass.
      if (auto checked = store::check_no_links(fs, folders, root_, *path); !checked) {
        context_.log().warn("not deleting " + file.path + ": " + checked.failure().detail);
        continue;
      }
      if (auto removed = fs.remove_file(*path); !removed) {
        context_.log().warn("cannot delete " + file.path + ": " + store::to_failure(removed.failure()).detail);
        continue;
      }
      context_.log().info("deleted " + file.path + " (not in the new version)");
    }
  }
}

// Compares the release's version files with the manifest version and only logs a warning when they
// differ. Files that cannot be opened or read are skipped.
void Session::check_version_files() {
  store::IFileSystem& fs = context_.services().fs;
  const format::Manifest& manifest = *store_->manifest();
  for (const format::FileEntry& file : manifest.files) {
    // Only entries whose flags equal k_file_flag_version exactly are looked at.
    if (file.flags != format::k_file_flag_version) continue;
    auto path = format::join_install_path(root_, file.path);
    if (!path) continue;
    auto opened = fs.open(*path, store::OpenOptions{});
    if (!opened) continue;
    std::vector<std::uint8_t> content(std::min<std::uint64_t>(file.size, k_version_file_read_bytes));
    auto read = (*opened)->read_at(0, content);
    if (!read) continue;
    content.resize(*read);
    std::string name = file.path;
    // The whole relative path is lowercased and compared, so a version file inside a subfolder
    // matches neither name.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "version.ini") {
      const std::string text(content.begin(), content.end());
      const std::size_t at = text.find("LatestVersion=");
      if (at == std::string::npos) continue;
      std::uint64_t value = 0;
      std::size_t i = at + std::strlen("LatestVersion=");
      bool any = false;
      // Parses the decimal digits after "LatestVersion=". The loop stops once value reaches 2^40,
      // before value * 10 could overflow. Example: "LatestVersion=1234\r\n" gives 1234.
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (1ULL << 40)) {
        value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
        any = true;
      }
      if (any && value != manifest.version) {
        context_.log().warn(
            fmt::format("version.ini says LatestVersion={} but the release is {}", value, manifest.version));
      }
    } else if (name == "version.dat" && content.size() == 4) {
      // The four bytes are read as a little-endian unsigned 32-bit number; content[3] is widened
      // first so the shift by 24 stays unsigned. Example: bytes 01 02 00 00 give 513.
      const std::uint32_t value =
          content[0] | (content[1] << 8) | (content[2] << 16) | (static_cast<std::uint32_t>(content[3]) << 24);
      if (value != manifest.version) {
        context_.log().warn(fmt::format("version.dat says {} but the release is {}", value, manifest.version));
      }
    }
  }
}

// Publishes the final status at once rather than through the periodic path, with the download
// shown as complete and the release playable.
SessionResult Session::ready() {
  work_to_do_ = false;
  installed_ = true;
  core::EngineStatus status = build_status();
  status.phase = "ready";
  status.playable = true;
  status.speed = 0;
  status.eta_s = core::k_eta_none;
  status.downloaded_bytes = status.download_bytes;
  context_.gate().report_status_now(status);
  context_.gate().report_state(core::EngineState::ready, "ready");
  reported_state_ = core::EngineState::ready;
  SessionResult result;
  result.kind = SessionEnd::done;
  result.playable = true;
  // A release installed without a pointer after a recorded failure asks for another check later.
  result.recheck_later = !pointer_ && last_failure_.has_value();
  result.status = status;
  return result;
}

// Tears the session down in order: the fetcher and the re-check first, then the checkpoint queue,
// the fetch bookkeeping and the worker pools, and the store last. With commit, queued part-file
// writes get up to k_checkpoint_drain_ms, and an active plan is paused (committed) before the
// store closes.
void Session::teardown(bool commit) {
  fetcher_.reset();
  document_.reset();
  recheck_.reset();
  if (checkpoints_) {
    if (commit) {
      const std::int64_t until = now() + k_checkpoint_drain_ms;
      while (checkpoints_->queued_bytes() > 0 && now() < until) context_.clock().sleep_ms(10);
    }
    checkpoints_->shutdown();
  }
  // The sink maps are cleared after fetcher_ was reset at the top of this function.
  fetches_.clear();
  blob_fetch_.clear();
  orphans_.clear();
  ready_.clear();
  decode_pool_.reset();
  class_b_pool_.reset();
  if (store_) {
    // The pause is the final commit; the blobs it committed are logged right after.
    if (commit && store_->plan_active()) {
      if (auto paused = store_->pause(); !paused)
        context_.log().warn("final commit failed: " + paused.failure().text());
      log_committed_blobs();
    }
    store_->close();
    store_.reset();
  }
  checkpoints_.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Progress

std::string Session::download_phase() const {
  // Pause reasons are checked in priority order: a player pause wins over game and battery. Any
  // other reason, or paused_ alone, shows as plain "paused".
  const std::uint32_t reasons = context_.pause_reasons();
  if (paused_ || reasons != 0) {
    if ((reasons & engine::k_pause_player) != 0) return "paused";
    if ((reasons & engine::k_pause_game) != 0) return "paused_game";
    if ((reasons & engine::k_pause_battery) != 0) return "paused_battery";
    return "paused";
  }
  const std::int64_t t = now();
  // part_done and resuming show until a deadline that the scheduler sets to now() +
  // k_phase_show_ms.
  if (t < part_done_until_) return "part_done";
  if (t < resuming_until_) return "resuming";
  switch (static_cast<net::NetStateKind>(net_state_.kind)) {
    case net::NetStateKind::reconnecting:
      return "reconnecting";
    case net::NetStateKind::offline:
      return "waiting_network";
    default:
      break;
  }
  // A plan of several parts shows its update download as "download_part".
  if (phase_ == "download_update" && store_ && store_->plan_index().part_count() > 1) return "download_part";
  return phase_;
}

// Reports the error, paused or downloading state through the gate. A disk wait with a stored error
// reports that error again. A network notice is shown only while not paused, and it marks the
// reported state as error so that the next plain state report goes through.
void Session::report_download_state() {
  if (disk_wait_ && disk_error_) {
    context_.gate().report_error(*disk_error_);
    return;
  }
  const std::string phase = download_phase();
  const bool paused = paused_ || context_.pause_reasons() != 0;
  const core::EngineState state = paused ? core::EngineState::paused : core::EngineState::downloading;
  if (const auto notice = network_notice(); notice && !paused) {
    context_.gate().report_error(*notice);
    notice_shown_ = true;
    reported_state_ = core::EngineState::error;
    return;
  }
  // Reports only on a change of state or phase, or to replace a notice shown before; otherwise the
  // gate gets nothing.
  if (reported_state_ != state || notice_shown_ || context_.gate().phase_key() != phase) {
    notice_shown_ = false;
    context_.gate().report_state(state, phase);
    reported_state_ = state;
  }
}

void Session::publish_status() { context_.gate().report_status(build_status()); }

// Builds the status from a verification pass, an active plan, or only the target manifest's
// totals. The speed meter is sampled on every call and told whether the interval was active. An
// interval is not active while paused, not downloading, on a paused network, or after a long time
// offline.
core::EngineStatus Session::build_status() {
  core::EngineStatus status;
  const std::int64_t t = now();
  const bool downloading = reported_state_ == core::EngineState::downloading;
  const bool long_offline = offline_since_ && t - *offline_since_ > k_offline_inactive_ms;
  const bool active = downloading && !paused_ && context_.pause_reasons() == 0 &&
                      net_state_.kind != static_cast<std::uint8_t>(net::NetStateKind::paused) && !long_offline;
  speed_.sample(t, received_total_->load(), active);
  status.phase = context_.gate().phase_key();
  status.eta_s = core::k_eta_forming;
  status.playable = installed_ && !work_to_do_;

  // A verification pass in progress sets the whole status.
  if (verifying_ && verifying_->total > 0) {
    fill_verify_status(status, VerifyProgress{verifying_->total, verifying_->done->load(), t - verifying_->started_ms});
    return status;
  }

  if (store_ && store_->plan_active() && store_->manifest() != nullptr) {
    const store::InstallStore::Progress progress = store_->progress();
    status.files_total = progress.files_total;
    status.files_done = progress.files_done;
    status.disk_total_bytes = progress.bytes_total;
    status.disk_done_bytes = progress.bytes_done;
    const plan::PlanIndex& index = store_->plan_index();
    // download_bytes leaves out bytes copied from the installed files, and the min keeps it from
    // going below zero.
    status.download_bytes = index.bytes_to_fetch - std::min(local_stored_, index.bytes_to_fetch);
    // Downloaded bytes are the written positions plus, for each fetch in flight, the blob's full
    // stored size once it is decoded or decoding, else the bytes its sink has received.
    std::uint64_t downloaded = complete_stored_;
    for (const auto& [id, fetch] : fetches_) {
      if (fetch.local) continue;
      if (fetch.decoded || fetch.decoding) {
        downloaded += store_->manifest()->blobs[fetch.blob].stored;
      } else if (fetch.sink) {
        downloaded += fetch.sink->received();
      }
    }
    status.downloaded_bytes = std::min(downloaded, status.download_bytes);
    // Bytes received are not bytes written: the count reaches the total only once every position is written.
    if (complete_stored_ < status.download_bytes && status.downloaded_bytes == status.download_bytes) {
      // Example: 100 bytes to download, 100 received and 90 written shows 99.
      --status.downloaded_bytes;
    }
    status.parts = static_cast<std::uint32_t>(index.part_count());
    if (status.parts != 0) {
      // The part shown belongs to the lowest position still open, which includes positions that
      // are ready but not yet written.
      std::uint32_t position = first_unfinished();
      if (!ready_.empty()) position = std::min(position, ready_.begin()->first);
      status.part = shown_part(index, position);
      if (t < part_done_until_ && part_done_number_ != 0) status.part = part_done_number_;
    }
    status.speed = downloading ? speed_.reported() : 0.0;
    // The ETA estimate resets when not downloading or when the network is not online.
    const bool reset = !downloading || net_state_.kind != static_cast<std::uint8_t>(net::NetStateKind::online);
    status.eta_s = speed_.eta(t, status.download_bytes - status.downloaded_bytes, reset);
    // Nothing shows done before the work is done.
    if (work_to_do_ && status.disk_total_bytes > 0 && status.disk_done_bytes >= status.disk_total_bytes &&
        status.files_done < status.files_total) {
      // Example: 500 of 500 disk bytes done but 3 of 4 files done shows 499.
      status.disk_done_bytes = status.disk_total_bytes - 1;
    }
    return status;
  }

  // No plan is active: the totals come from the target manifest, and no ETA is given.
  if (target_) {
    status.files_total = static_cast<std::uint32_t>(target_->files.size());
    for (const format::FileEntry& file : target_->files) status.disk_total_bytes += file.size;
    for (const format::BlobEntry& blob : target_->blobs) status.download_bytes += blob.stored;
    status.eta_s = core::k_eta_none;
  }
  return status;
}

}  // namespace vx::core::session
