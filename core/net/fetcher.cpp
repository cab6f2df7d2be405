/*
 * Runs every download on one network thread that drives libcurl. Fetcher forwards to Impl.
 * submit() checks a request on the caller's thread and deduplicates it by path; every other call
 * becomes a command queued by post() for the network thread. Each round of run() does the
 * following in order: executes the queued commands; lets tick() enforce deadlines and header
 * timeouts and measure throughput and round trips; lets issue() start due requests up to the
 * Controller's target; polls all lane sockets in wait(); then drives the lanes and ends finished
 * transfers. publish() copies the results into atomics and a mutex-guarded snapshot that other
 * threads read. init() finishes all setup before it starts the thread.
 */
#include "core/net/fetcher.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "core/net/fetcher_impl.h"
#include "format/object_path.h"

namespace vx::core::net {
namespace {

// Application-side failures raised in this file carry this code.
constexpr const char* k_app_code = "VX-APP-099";

// Wraps a message in a failure carrying the application code.
format::Failure app_failure(std::string detail) { return format::make_failure(k_app_code, std::move(detail)); }

// Requests due within this long count as active.
constexpr std::int64_t k_due_soon_ms = 2000;
// publish() runs at most once per interval unless something marked the state dirty.
constexpr std::int64_t k_publish_interval_ms = 100;
// Percentiles of time to first byte are recomputed at most this often, inside publish().
constexpr std::int64_t k_percentile_interval_ms = 500;
constexpr std::int64_t k_stall_check_interval_ms = 250;
constexpr std::int64_t k_throughput_interval_ms = 1000;
// Throughput peaks and time-to-first-byte samples older than this are dropped.
constexpr std::int64_t k_window_ms = 60000;
constexpr std::size_t k_max_ttfb_samples = 4096;
// publish() allows target x this many outstanding bytes, unless the rate-based budget is larger.
constexpr std::uint64_t k_budget_per_request = 8'400'000;
// Busy answers counted before the state turns to server_busy.
constexpr std::uint32_t k_busy_answers_for_state = 3;
// While reconnects are pending, the state shows reconnecting only after this long without data.
constexpr std::int64_t k_reconnecting_after_ms = 2000;
constexpr std::int64_t k_rtt_interval_ms = 1000;
constexpr std::int64_t k_longest_wait_ms = 365LL * 24 * 3600 * 1000;
constexpr std::int64_t k_speed_cap_interval_ms = 5000;
// Cache-hit samples needed before round trips are derived from them.
constexpr std::size_t k_min_hit_samples = 20;
// A round trip this long (a far server, a satellite link) is worth another look at the number of lanes.
constexpr std::int64_t k_high_rtt_ms = 150;

}  // namespace

// Built from the caller's app version and k_engine_version; init() logs it.
std::string user_agent(const std::string& app_version) {
  return "VexaLauncher/" + app_version + " (vxcore/" + k_engine_version + ")";
}

// ---------------------------------------------------------------------------------------------------------------
// Facade

Fetcher::Fetcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, so the unique_ptr can destroy it.
Fetcher::~Fetcher() = default;

format::Result<std::unique_ptr<Fetcher>> Fetcher::create(const FetcherConfig& config, INetObserver* observer) {
  std::vector<Origin> origins;
  // The primary becomes origin 0, and mirrors follow in config order.
  VX_TRY_ASSIGN(Origin primary, parse_base_url(config.base_url, config.allow_http));
  origins.push_back(std::move(primary));
  for (const std::string& mirror : config.mirrors) {
    VX_TRY_ASSIGN(Origin origin, parse_base_url(mirror, config.allow_http));
    origins.push_back(std::move(origin));
  }
  // Checked before any libcurl setup or thread start.
  if (!format::is_valid_object_path(config.pointer_path)) {
    return app_failure("invalid pointer path");
  }
  // Impl's destructor checks each handle and flag before releasing it, so an Impl whose init()
  // stopped partway can still be destroyed.
  auto impl = std::make_unique<Impl>(config, observer);
  VX_TRY(impl->init(std::move(origins)));
  return std::unique_ptr<Fetcher>(new Fetcher(std::move(impl)));
}

format::Result<Submitted> Fetcher::submit(const BlobRequest& request) { return impl_->submit(request); }

void Fetcher::cancel(std::uint64_t id) {
  // Posted commands capture the raw Impl pointer. They run only on the network thread, which
  // Impl's destructor joins before the Impl goes away. Commands still queued at that point never
  // run.
  impl_->post([impl = impl_.get(), id] { impl->cancel_request(id); });
}

void Fetcher::set_urgent(std::uint64_t id, bool urgent) {
  impl_->post([impl = impl_.get(), id, urgent] { impl->set_urgent_request(id, urgent); });
}

bool Fetcher::pause_and_wait(std::int64_t timeout_ms) { return impl_->pause_and_wait(timeout_ms); }

void Fetcher::resume() {
  impl_->post([impl = impl_.get()] { impl->do_resume(); });
}

void Fetcher::suspend() {
  impl_->post([impl = impl_.get()] { impl->do_suspend(); });
}

void Fetcher::resumed_from_sleep() {
  impl_->post([impl = impl_.get()] { impl->do_resumed_from_sleep(); });
}

void Fetcher::retry_now() {
  impl_->post([impl = impl_.get()] { impl->do_retry_now(); });
}

void Fetcher::set_slots(std::uint32_t slots) {
  impl_->post([impl = impl_.get(), slots] {
    // limits_ is read inside the command, on the network thread. A slot change and a game change
    // queued together therefore both take effect, instead of one overwriting the other with a
    // stale copy.
    FetchLimits limits = impl->limits_;
    // Applies the same floor of 3 slots as the constructor.
    limits.slots = std::max<std::uint32_t>(slots, 3);
    impl->do_set_limits(limits);
  });
}

void Fetcher::set_game_running(bool running) {
  impl_->post([impl = impl_.get(), running] {
    FetchLimits limits = impl->limits_;
    limits.game_running = running;
    impl->do_set_limits(limits);
  });
}

void Fetcher::set_speed_cap(std::uint64_t bytes_per_s) {
  impl_->post([impl = impl_.get(), bytes_per_s] { impl->do_set_speed_cap(bytes_per_s); });
}

void Fetcher::set_disk_bound(bool disk_bound) {
  impl_->post([impl = impl_.get(), disk_bound] {
    impl->disk_bound_ = disk_bound;
    // Marks the state dirty so the next round publishes; set_endgame below does not.
    impl->dirty_ = true;
  });
}

void Fetcher::set_endgame(bool endgame) {
  impl_->post([impl = impl_.get(), endgame] { impl->endgame_ = endgame; });
}

void Fetcher::set_remote(const format::NetConfig& net, const std::vector<std::string>& mirrors) {
  // Mirrors are checked here, on the caller's thread; those that fail are dropped without a message.
  std::vector<Origin> valid;
  for (const std::string& mirror : mirrors) {
    auto origin = parse_base_url(mirror, impl_->config().allow_http);
    if (origin.ok()) valid.push_back(std::move(origin).value());
  }
  // The lambda keeps its own copies of the settings and the parsed mirrors; mirror_enabled comes
  // from the same settings.
  impl_->post(
      [impl = impl_.get(), net, valid = std::move(valid)] { impl->do_set_remote(net, valid, net.mirror_enabled); });
}

FetchCapacity Fetcher::capacity() const { return impl_->capacity(); }

NetStats Fetcher::stats() const { return impl_->stats(); }

void Fetcher::start_hedge_for_test(std::uint64_t id) {
  impl_->post([impl = impl_.get(), id] { impl->do_start_hedge(id); });
}

// ---------------------------------------------------------------------------------------------------------------
// Creation and destruction

Fetcher::Impl::Impl(const FetcherConfig& config, INetObserver* observer)
    : config_(config), observer_(observer), clock_(config.clock), random_(Random::from_system()) {
  // Without a configured clock the steady clock is used; every time the fetcher reads goes through
  // now().
  if (clock_ == nullptr) clock_ = &store::steady_clock();
  limits_ = config_.limits;
  limits_.slots = std::max<std::uint32_t>(limits_.slots, 3);
  mirror_enabled_ = config_.mirror_enabled;
  // Reconnect waits use a 50 ms floor; request retries in submit use a 100 ms floor.
  reconnect_backoff_ =
      Backoff{config_.timers.reconnect_backoff_base_ms, config_.timers.reconnect_backoff_cap_ms, 50, 0};
}

format::Result<void> Fetcher::Impl::init(std::vector<Origin> origins) {
  origins_ = std::move(origins);
  // Holds one not-before time per origin; 0 lets the origin be used at once.
  origin_not_before_.assign(origins_.size(), 0);
  // Must precede every other libcurl call. curl_initialised_ lets the destructor pair it with
  // curl_global_cleanup only when it succeeded.
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    return app_failure("libcurl initialization failed");
  }
  curl_initialised_ = true;

  share_ = curl_share_init();
  main_multi_ = curl_multi_init();
  if (share_ == nullptr || main_multi_ == nullptr) {
    return app_failure("libcurl handle allocation failed");
  }
  // The share object is only used from the network thread, but libcurl wants lock functions for a share object
  // that more than one multi handle uses.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(
      share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks_[data].lock();
      });
  curl_share_setopt(
      share_, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks_[data].unlock(); });

  // Asks servers to send bodies without content encoding.
  header_list_ = curl_slist_append(nullptr, "Accept-Encoding: identity");
  // The second append runs only if the first succeeded. On failure header_list_ still holds what
  // was appended, and the destructor frees it.
  curl_slist* with_priority = header_list_ == nullptr ? nullptr : curl_slist_append(header_list_, "Priority: u=3, i");
  if (with_priority == nullptr) {
    return app_failure("libcurl handle allocation failed");
  }
  header_list_ = with_priority;
  user_agent_ = user_agent(config_.app_version);
  protocols_ = config_.allow_http ? "http,https" : "https";

  // HTTP/2 is offered whenever libcurl was built with it; otherwise every lane speaks HTTP/1.1.
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  const bool has_http2 = version != nullptr && (version->features & CURL_VERSION_HTTP2) != 0;
  // Recorded before the controller starts, so the HTTP/1.1 switch below applies from the first
  // round.
  http11_mode_ = !has_http2;

  controller_.init(limits_);
  // Must come after init(), which resets the controller's mode.
  if (http11_mode_) controller_.enter_http11();
  // Proxy discovery is not built yet: both modes connect directly from the start.
  proxy_resolved_ = true;
  // Called directly, because the network thread does not exist yet and nothing else touches the
  // controller.
  if (config_.speed_cap != 0) do_set_speed_cap(config_.speed_cap);

  log_info("network layer ready: " + user_agent_ + ", tier " + std::string(tier_name(limits_.tier)) + ", K " +
           std::to_string(limits_.slots) + (http11_mode_ ? ", HTTP/1.1" : ", HTTP/2"));

  // Both measurement clocks start here, so the first throughput sample covers the time since
  // start.
  const std::int64_t start = now();
  last_throughput_at_ = start;
  last_percentiles_at_ = start;
  try {
    // Started last, once every member the thread reads is set; std::thread reports failure by
    // throwing std::system_error.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return app_failure("cannot start the network thread");
  }
  return {};
}

Fetcher::Impl::~Impl() {
  if (thread_.joinable()) {
    // The wakeup interrupts curl_multi_poll so the loop sees stop_ promptly. The join must precede
    // the cleanups below, which free handles the thread uses.
    stop_.store(true);
    curl_multi_wakeup(main_multi_);
    thread_.join();
  }
  if (main_multi_ != nullptr) curl_multi_cleanup(main_multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (curl_initialised_) curl_global_cleanup();
}

std::int64_t Fetcher::Impl::now() const { return clock_->now_monotonic_ms(); }

void Fetcher::Impl::log_info(const std::string& text) const {
  if (config_.logger) config_.logger->info("[net] {}", text);
}

void Fetcher::Impl::log_debug(const std::string& text) const {
  if (config_.logger) config_.logger->debug("[net] {}", text);
}

// ---------------------------------------------------------------------------------------------------------------
// Any thread

format::Result<Submitted> Fetcher::Impl::submit(const BlobRequest& request) {
  // These checks run on the caller's thread, so a bad request fails at once instead of reaching a
  // sink.
  if (request.sink == nullptr) return app_failure("submit without a sink");
  if (!format::is_valid_object_path(request.path)) return app_failure("invalid object path: " + request.path);
  auto job = std::make_unique<Job>();
  job->kind = request.kind;
  job->path = request.path;
  job->stored_size = request.stored_size;
  job->decoded_size = request.decoded_size;
  job->resume_offset = request.resume_offset;
  job->max_size = request.max_size;
  if (request.kind == k_kind_pointer) {
    // Pointer requests always start from offset 0 and get a default size limit when none is given.
    job->resume_offset = 0;
    if (job->max_size == 0) job->max_size = k_default_pointer_max_size;
  } else {
    if (request.stored_size == 0 && request.kind != k_kind_manifest) {
      return app_failure("stored size required for " + request.path);
    }
    if (request.kind == k_kind_manifest && request.stored_size > k_max_manifest_request_bytes) {
      return app_failure("manifest too large: " + request.path);
    }
    if (request.kind == k_kind_blob && request.stored_size > k_max_blob_request_bytes) {
      return app_failure("blob larger than the format allows: " + request.path);
    }
    // A manifest of unknown size may still not grow without bound.
    if (request.kind == k_kind_manifest && request.stored_size == 0 && job->max_size == 0) {
      job->max_size = k_max_manifest_request_bytes;
    }
  }
  // A stored size of 0 (a manifest of unknown size) skips this check.
  if (request.stored_size != 0 && request.stored_size < job->resume_offset) {
    return app_failure("resume offset beyond the stored size: " + request.path);
  }
  job->route = request.route;
  job->order = request.order;
  job->urgent = request.urgent;
  job->failures = request.failures;
  job->deadline_ms = request.deadline_ms;
  job->sink = request.sink;
  // held starts at the resume offset, the bytes the sink already has.
  job->held = job->resume_offset;
  job->backoff = Backoff{config_.timers.retry_backoff_base_ms, config_.timers.retry_backoff_cap_ms, 100, 0};

  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    const auto found = open_paths_.find(request.path);
    // While a path is still open, this returns the existing request's id with the flag set, and
    // this job is dropped. The id is assigned under the same lock, so concurrent submits of one
    // path cannot both get new ids.
    if (found != open_paths_.end()) return Submitted{found->second, true};
    job->id = next_id_.fetch_add(1);
    open_paths_.emplace(request.path, job->id);
  }
  const Submitted submitted{job->id, false};
  // std::function needs a copyable callable, so the move-only Job travels in a shared_ptr. It is
  // moved into a new unique_ptr on the network thread.
  post([this, owned = std::shared_ptr<Job>(std::move(job))]() mutable {
    insert_job(std::make_unique<Job>(std::move(*owned)));
  });
  return submitted;
}

void Fetcher::Impl::post(std::function<void()> command) {
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    commands_.push_back(std::move(command));
  }
  // The wakeup happens outside the lock. It makes curl_multi_poll in wait() return, so the command
  // runs in the next round.
  curl_multi_wakeup(main_multi_);
}

bool Fetcher::Impl::pause_and_wait(std::int64_t timeout_ms) {
  auto confirmed = std::make_shared<std::promise<void>>();
  std::future<void> done = confirmed->get_future();
  // The promise is shared, so the command can still set it after a caller who gave up has
  // returned.
  post([this, confirmed] {
    do_pause();
    // Whoever waits for the pause reads the paused state and capacity as soon as it returns.
    publish(now());
    confirmed->set_value();
  });
  // A non-positive timeout only reports whether an earlier pause already took effect; the pause
  // queued above still happens later.
  if (timeout_ms <= 0) return pause_confirmed_.load();
  // A year stands for "as long as it takes" without overflowing the library's clock arithmetic.
  const std::int64_t wait_ms = std::min<std::int64_t>(timeout_ms, k_longest_wait_ms);
  return done.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

FetchCapacity Fetcher::Impl::capacity() const {
  // Each field is a separate atomic load, so one call may mix values from two publish rounds.
  return FetchCapacity{cap_target_.load(), cap_active_.load(), cap_outstanding_.load(), cap_budget_.load(),
                       cap_accepting_.load()};
}

NetStats Fetcher::Impl::stats() const {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  return published_stats_;
}

// ---------------------------------------------------------------------------------------------------------------
// The network thread

void Fetcher::Impl::run() {
  while (!stop_.load()) {
    std::int64_t t = now();
    run_commands();
    // A stop seen after the commands ends the loop before any new transfer starts.
    if (stop_.load()) break;
    tick(t);
    issue(t);
    // What the commands changed is published before the wait, not a second later.
    if (dirty_) publish(t);
    wait(t);
    // Refreshed because the wait may have blocked for up to a second.
    t = now();
    drive_lanes(t);
    end_stopping_transfers(t);
    housekeep_lanes(t);
    // Only a request that ended since the last round can be done without transfers and still be listed.
    if (jobs_ended_) {
      jobs_ended_ = false;
      // Only done requests with neither transfer attached are erased; erasing destroys the Job.
      std::erase_if(jobs_, [](const auto& entry) {
        const Job& job = *entry.second;
        return job.state == k_job_done && job.primary == nullptr && job.hedge == nullptr;
      });
    }
    publish(t);
  }
  shut_down();
}

void Fetcher::Impl::run_commands() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    // Swapping under the lock lets the commands run without holding it. A command may therefore
    // call post() itself, and that work runs next round.
    batch.swap(commands_);
  }
  for (auto& command : batch) command();
}

void Fetcher::Impl::shut_down() {
  for (auto& lane : lanes_) {
    for (Transfer* transfer : lane->transfers) {
      // Each easy handle leaves its lane's multi handle before both are cleaned up.
      curl_multi_remove_handle(lane->multi, transfer->easy);
      curl_easy_cleanup(transfer->easy);
      transfer->easy = nullptr;
    }
    lane->transfers.clear();
    curl_multi_cleanup(lane->multi);
  }
  lanes_.clear();
  transfers_.clear();
  // Requests are dropped here without calling their sinks.
  jobs_.clear();
  std::lock_guard<std::mutex> lock(map_mutex_);
  // open_paths_ is shared with submit() on other threads, hence the lock.
  open_paths_.clear();
}

void Fetcher::Impl::tick(std::int64_t now) {
  // Deadlines: a request that could not be served in time ends, whatever its transfers are doing. The requests are
  // only walked once the earliest deadline seen among them has come.
  if (now >= next_deadline_at_) {
    std::vector<Job*> late;
    // The walk recomputes the earliest remaining deadline; done jobs and jobs without a deadline
    // (0) are skipped.
    next_deadline_at_ = std::numeric_limits<std::int64_t>::max();
    for (auto& [id, job] : jobs_) {
      if (job->state == k_job_done || job->deadline_at == 0) continue;
      if (now >= job->deadline_at) {
        late.push_back(job.get());
      } else {
        next_deadline_at_ = std::min(next_deadline_at_, job->deadline_at);
      }
    }
    // Late jobs are failed after the walk, so sink callbacks do not run during it.
    for (Job* job : late) {
      fail(*job, FetchOutcome::deadline, "no answer within " + std::to_string(job->deadline_ms) + " ms");
    }
  }

  if (now - last_stall_check_ >= k_stall_check_interval_ms && !paused_ && !suspended_ && !offline_) {
    last_stall_check_ = now;
    // A transfer whose request went out but got no response headers in time is re-issued on another lane.
    for (auto& lane : lanes_) {
      for (Transfer* transfer : lane->transfers) {
        if (transfer->stopping || transfer->headers_done) continue;
        curl_off_t pretransfer_us = 0;
        // Pretransfer time is measured in microseconds from the start of the transfer until the
        // request was about to be sent. A value of 0 means it has not got that far, so a slow
        // connect is never treated as a header stall.
        if (curl_easy_getinfo(transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) != CURLE_OK ||
            pretransfer_us <= 0) {
          continue;
        }
        // Example: started_at 10000 and a pretransfer of 35000 us give sent_at 10035. With an 8000
        // ms header timeout, the transfer is stopped once now passes 18035.
        const std::int64_t sent_at = transfer->started_at + pretransfer_us / 1000;
        if (now - sent_at > config_.timers.header_timeout_ms) {
          log_debug("no response headers in time; re-issuing on another lane");
          stop_transfer(*transfer, StopReason::no_headers);
        }
      }
    }
  }
  measure_throughput(now);
  measure_rtt(now);
  // The cap is spread again every 5 s because the latency it depends on keeps being measured.
  if (speed_cap_ != 0 && now - last_cap_spread_at_ >= k_speed_cap_interval_ms) {
    last_cap_spread_at_ = now;
    spread_speed_cap();
  }
}

void Fetcher::Impl::issue(std::int64_t now) {
  // Nothing new starts while any of these holds; running transfers are not touched here.
  if (!proxy_resolved_ || paused_ || suspended_ || offline_ || probing_after_sleep_) return;
  // One walk counts the requests in flight and collects the waiting ones that are due; the mirror limit applies
  // to the count of the whole walk, so mirror requests are checked against it once the walk is over.
  std::vector<Job*> candidates;
  std::vector<Job*> held_whole;
  std::vector<Job*> pointers;
  std::uint32_t mirror_in_flight = 0;
  std::uint32_t in_flight = 0;
  for (auto& [id, job] : jobs_) {
    if (job->state == k_job_running) {
      if (job->route == k_route_mirror) {
        ++mirror_in_flight;
      } else {
        ++in_flight;
      }
      continue;
    }
    // A job is due when it is waiting, past its next attempt, and allowed by issuable().
    if (job->state != k_job_waiting || job->next_attempt > now || !issuable(*job, now)) continue;
    // A request whose sink got every byte before its transfer failed is complete: a range at the end of the
    // object would only be refused.
    if (job->stored_size != 0 && job->held >= job->stored_size) {
      held_whole.push_back(job.get());
      continue;
    }
    (job->kind == k_kind_pointer ? pointers : candidates).push_back(job.get());
  }
  // Completed with the last HTTP status seen.
  for (Job* job : held_whole) complete(*job, job->last_http_status, std::string(), job->route);
  // Pointer requests are always issued, however full the fetcher is and wherever their order puts them.
  for (Job* job : pointers) {
    Lane* lane = choose_lane(*job, job->avoid_lane, job->urgent != 0 || job->urgent_now, now);
    // A started pointer on a non-mirror route counts toward in_flight, but pointers are never held
    // back by the target.
    if (lane != nullptr && start_transfer(*job, *lane, false, now) && job->route != k_route_mirror) ++in_flight;
  }
  // Four or more running mirror requests keep mirror candidates out for this round.
  if (mirror_in_flight >= 4) {
    std::erase_if(candidates, [](const Job* job) { return job->route == k_route_mirror; });
  }
  // The candidates come out of a heap by their order (lower first, ties by id): the walk below mostly stops after a
  // few of them, so the rest is never sorted.
  const auto later = [](const Job* a, const Job* b) {
    // Used as a less-than, this puts the lowest order at the heap's top. Example: orders 5, 2, 9
    // come out as 2, 5, 9.
    return a->order != b->order ? a->order > b->order : a->id > b->id;
  };
  std::make_heap(candidates.begin(), candidates.end(), later);
  const std::uint32_t target = controller_.target();
  std::uint32_t mirror_transfers = 0;
  for (auto& lane : lanes_) {
    // Every transfer on a mirror lane, hedges included, counts toward the mirror limit.
    if (lane->origin_index != 0) mirror_transfers += static_cast<std::uint32_t>(lane->transfers.size());
  }
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), later);
    Job* job = candidates.back();
    candidates.pop_back();
    if (job->route == k_route_mirror) {
      // A mirror candidate is skipped once more than 3 transfers run on mirror lanes; the walk
      // goes on for primary candidates.
      if (mirror_transfers > 3) continue;
    } else if (in_flight >= target) {
      // Reaching the target ends the walk, leaving any mirror candidates still in the heap for a
      // later round.
      break;
    }
    Lane* lane = choose_lane(*job, job->avoid_lane, job->urgent != 0 || job->urgent_now, now);
    if (lane == nullptr) continue;
    // A failed start counts toward neither total.
    if (!start_transfer(*job, *lane, false, now)) continue;
    if (job->route == k_route_mirror) {
      ++mirror_transfers;
    } else {
      ++in_flight;
    }
  }
}

bool Fetcher::Impl::issuable(const Job& job, std::int64_t now) const {
  // While a block lasts only pointer requests go out (none at all while a proxy wants a sign-in).
  if (block_ == BlockKind::proxy_auth) return false;
  if (block_ != BlockKind::none && job.kind != k_kind_pointer) return false;
  const std::uint32_t origin = job.origin_index();
  // An origin index beyond the table has no not-before time.
  return origin >= origin_not_before_.size() || now >= origin_not_before_[origin];
}

std::int64_t Fetcher::Impl::next_event_time(std::int64_t now) const {
  bool any_transfer = false;
  for (const auto& lane : lanes_) any_transfer = any_transfer || !lane->transfers.empty();
  // Running transfers call for a round every 100 ms.
  if (any_transfer) return now + 100;
  std::int64_t next = now + 1000;
  for (const auto& [id, job] : jobs_) {
    if (job->state == k_job_done) continue;
    if (job->deadline_at != 0) next = std::min(next, job->deadline_at);
    if (job->state == k_job_waiting && proxy_resolved_ && !paused_ && !suspended_ && !offline_ &&
        !probing_after_sleep_ && issuable(*job, std::numeric_limits<std::int64_t>::max())) {
      std::int64_t at = job->next_attempt;
      const std::uint32_t origin = job->origin_index();
      if (origin < origin_not_before_.size()) at = std::max(at, origin_not_before_[origin]);
      // Waits at least 20 ms, even for a job that is already due.
      next = std::min(next, std::max(at, now + 20));
    }
  }
  return next;
}

void Fetcher::Impl::wait(std::int64_t now) {
  // At most 1 s; a lane timer due sooner shortens it.
  std::int64_t timeout = std::clamp<std::int64_t>(next_event_time(now) - now, 0, 1000);
  wait_fds_.clear();
  wait_lanes_.clear();
  for (auto& lane : lanes_) {
    if (lane->timer_at >= 0) timeout = std::min(timeout, std::max<std::int64_t>(0, lane->timer_at - now));
    for (const auto& [socket, what] : lane->watched) {
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= CURL_WAIT_POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= CURL_WAIT_POLLOUT;
      // wait_lanes_ runs parallel to wait_fds_, so drive_lanes() can hand each ready socket to its
      // own lane's multi handle.
      wait_fds_.push_back(curl_waitfd{socket, events, 0});
      wait_lanes_.push_back(lane.get());
    }
  }
  // With nothing to wait for, the poll is skipped and every revents stays 0.
  if (timeout <= 0) return;
  curl_multi_poll(main_multi_, wait_fds_.data(), static_cast<unsigned int>(wait_fds_.size()), static_cast<int>(timeout),
                  nullptr);
}

void Fetcher::Impl::drive_lanes(std::int64_t now) {
  int running = 0;
  // The main multi handle is driven first; lane multi handles are driven per ready socket below.
  curl_multi_perform(main_multi_, &running);
  // Lanes are neither added nor removed here, so the lanes of the last wait are still alive.
  for (std::size_t i = 0; i < wait_fds_.size(); ++i) {
    const short revents = wait_fds_[i].revents;
    if (revents == 0) continue;
    int mask = 0;
    if ((revents & CURL_WAIT_POLLIN) != 0) mask |= CURL_CSELECT_IN;
    if ((revents & CURL_WAIT_POLLOUT) != 0) mask |= CURL_CSELECT_OUT;
    // Any other returned event, such as a hangup, is passed on as an error.
    if ((revents & ~(CURL_WAIT_POLLIN | CURL_WAIT_POLLOUT)) != 0) mask |= CURL_CSELECT_ERR;
    curl_multi_socket_action(wait_lanes_[i]->multi, wait_fds_[i].fd, mask, &running);
  }
  wait_fds_.clear();
  wait_lanes_.clear();
  for (auto& lane : lanes_) {
    if (lane->timer_at >= 0 && now >= lane->timer_at) {
      // -1 marks a lane with no pending timer.
      lane->timer_at = -1;
      curl_multi_socket_action(lane->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = *lanes_[i];
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(lane.multi, &left)) {
      // Only finished transfers matter; other messages are skipped.
      if (message->msg != CURLMSG_DONE) continue;
      void* pointer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &pointer);
      auto* transfer = static_cast<Transfer*>(pointer);
      // CURLINFO_PRIVATE holds the Transfer; the ended flag keeps a transfer from being ended
      // twice.
      if (transfer != nullptr && !transfer->ended) end_transfer(*transfer, message->data.result, now);
    }
  }
}

void Fetcher::Impl::measure_throughput(std::int64_t now) {
  if (now - last_throughput_at_ < k_throughput_interval_ms) return;
  const std::int64_t elapsed = now - last_throughput_at_;
  // Bytes per second over the time since the last sample. Example: 5,000,000 bytes in 1250 ms
  // gives 4,000,000.
  throughput_ = static_cast<double>(bytes_total_ - bytes_at_last_sample_) * 1000.0 / static_cast<double>(elapsed);
  bytes_at_last_sample_ = bytes_total_;
  last_throughput_at_ = now;
  throughput_window_.emplace_back(now, throughput_);
  // The window keeps 60 s of samples for the peak that publish() reports.
  while (!throughput_window_.empty() && throughput_window_.front().first < now - k_window_ms) {
    throughput_window_.pop_front();
  }
}

void Fetcher::Impl::record_ttfb(std::int64_t now, std::int64_t ttfb_ms, bool hit) {
  ttfb_window_.push_back(TtfbSample{now, ttfb_ms, hit});
  // The window is bounded both by sample count and by age.
  while (ttfb_window_.size() > k_max_ttfb_samples ||
         (!ttfb_window_.empty() && ttfb_window_.front().at < now - k_window_ms)) {
    ttfb_window_.pop_front();
  }
  const auto sample = static_cast<double>(ttfb_ms);
  // Exponential average with weight 1/8. A value of 0 means no sample yet, so the first sample
  // seeds it. Example: average 80 and sample 160 give 90.
  ttfb_ewma_ms_ = ttfb_ewma_ms_ == 0 ? sample : ttfb_ewma_ms_ + 0.125 * (sample - ttfb_ewma_ms_);
  if (hit) {
    hit_ttfb_ewma_ms_ = hit_ttfb_ewma_ms_ == 0 ? sample : hit_ttfb_ewma_ms_ + 0.125 * (sample - hit_ttfb_ewma_ms_);
  }
}

void Fetcher::Impl::recompute_ttfb_percentiles(std::int64_t now) {
  while (!ttfb_window_.empty() && ttfb_window_.front().at < now - k_window_ms) ttfb_window_.pop_front();
  if (ttfb_window_.empty()) {
    ttfb_p50_ms_ = 0;
    ttfb_p90_ms_ = 0;
    return;
  }
  std::vector<std::int64_t> values;
  values.reserve(ttfb_window_.size());
  for (const TtfbSample& sample : ttfb_window_) values.push_back(sample.ms);
  std::sort(values.begin(), values.end());
  // Nearest-rank index into the sorted samples; with 10 samples, p50 is values[4] and p90 is
  // values[8].
  ttfb_p50_ms_ = values[(values.size() - 1) * 50 / 100];
  ttfb_p90_ms_ = values[(values.size() - 1) * 90 / 100];
}

void Fetcher::Impl::measure_rtt(std::int64_t now) {
  if (now - last_rtt_at_ < k_rtt_interval_ms) return;
  last_rtt_at_ = now;
  std::int64_t sum = 0;
  std::int64_t count = 0;
  std::int64_t lowest = 0;
  if (config_.sockets != nullptr) {
    for (const auto& lane : lanes_) {
      for (const curl_socket_t socket : lane->sockets) {
        const auto timing = config_.sockets->tcp_timing(socket);
        if (!timing) continue;
        sum += timing->rtt_ms;
        ++count;
        // A lowest value of 0 means no value yet.
        lowest = lowest == 0 ? timing->min_rtt_ms : std::min(lowest, timing->min_rtt_ms);
      }
    }
  }
  if (count > 0) {
    // Takes the mean of the sockets' current round trips and the lowest of their minimum round
    // trips, each at least 1 ms.
    rtt_mean_ms_ = std::max<std::int64_t>(1, sum / count);
    rtt_min_ms_ = std::max<std::int64_t>(1, lowest);
  } else {
    // Without socket figures, answers from the CDN's cache are the nearest thing to a round trip.
    std::vector<std::int64_t> hits;
    for (const TtfbSample& sample : ttfb_window_) {
      if (sample.hit && sample.at >= now - k_window_ms) hits.push_back(sample.ms);
    }
    // With fewer than 20 hits, the previous round-trip figures stay.
    if (hits.size() < k_min_hit_samples) return;
    std::sort(hits.begin(), hits.end());
    // The 10th-percentile hit stands for the minimum round trip. Example: 25 hits give hits[2].
    rtt_min_ms_ = std::max<std::int64_t>(1, hits[(hits.size() - 1) / 10]);
    rtt_mean_ms_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(hit_ttfb_ewma_ms_));
  }
  // Asks for a lane trial the first time the mean reaches 150 ms; the flag keeps it to once.
  if (rtt_mean_ms_ >= k_high_rtt_ms && !rtt_150_seen_) {
    rtt_150_seen_ = true;
    controller_.request_reevaluation();
  }
}

NetState Fetcher::Impl::derive_state(std::int64_t now) const {
  NetState state;
  std::uint32_t flags = 0;
  if (tls_trouble_) flags |= k_flag_tls_trouble;
  if (http11_switched_) flags |= k_flag_http11;
  if (buffering_mode_) flags |= k_flag_buffering;
  state.flags = flags;
  auto since_data = [&] { return last_data_at_ < 0 ? std::int64_t{-1} : (now - last_data_at_) / 1000; };
  // States are checked in priority order: pause, blocks, offline, busy, reconnecting, then online.
  // The paused and online states carry no since_data_s.
  if (paused_ || suspended_) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::paused);
    return state;
  }
  if (block_ == BlockKind::proxy_auth) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::proxy_auth);
    state.code = "VX-NET-007";
  } else if (block_ == BlockKind::blocked) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::blocked);
    state.code = "VX-CDN-002";
    state.detail = ray_id_;
  } else if (block_ == BlockKind::intercepted) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::intercepted);
    state.code = "VX-NET-009";
  } else if (offline_) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::offline);
  } else if (busy_count_ >= k_busy_answers_for_state) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::server_busy);
    state.code = "VX-CDN-001";
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, job] : jobs_) {
      if (job->state == k_job_waiting && job->next_attempt > now) earliest = std::min(earliest, job->next_attempt);
    }
    for (std::int64_t at : origin_not_before_) {
      if (at > now) earliest = std::min(earliest, at);
    }
    // When no job and no origin is waiting, the global not-before time is used.
    if (earliest == std::numeric_limits<std::int64_t>::max() && global_not_before_ > now) {
      earliest = global_not_before_;
    }
    // Seconds until the earliest retry, rounded up and at least 1. Example: 2500 ms ahead gives
    // (2500 + 999) / 1000 = 3.
    state.retry_after_s = earliest == std::numeric_limits<std::int64_t>::max()
                              ? 1
                              : std::max<std::int64_t>(1, (earliest - now + 999) / 1000);
  } else if (reconnects_ > 0 && (last_data_at_ < 0 || now - last_data_at_ >= k_reconnecting_after_ms)) {
    state.kind = static_cast<std::uint8_t>(NetStateKind::reconnecting);
    if (tls_trouble_) state.code = "VX-NET-004";
  } else {
    state.kind = static_cast<std::uint8_t>(NetStateKind::online);
    return state;
  }
  state.since_data_s = since_data();
  return state;
}

void Fetcher::Impl::publish(std::int64_t now) {
  // Throttled to once per 100 ms unless dirty; the first call always runs.
  if (!dirty_ && last_publish_ >= 0 && now - last_publish_ < k_publish_interval_ms) return;
  const bool was_dirty = dirty_;
  dirty_ = false;
  last_publish_ = now;
  // Percentiles are refreshed at most every 500 ms, before the figures below use them.
  if (now - last_percentiles_at_ >= k_percentile_interval_ms) {
    last_percentiles_at_ = now;
    recompute_ttfb_percentiles(now);
  }

  std::uint32_t active = 0;
  std::uint32_t waiting = 0;
  std::uint32_t running = 0;
  std::uint32_t hedges = 0;
  std::uint64_t outstanding = 0;
  for (const auto& [id, job] : jobs_) {
    if (job->state == k_job_done) continue;
    if (job->state == k_job_running) ++running;
    // Active means running or due within 2 s; every other request that is not done counts as
    // waiting.
    if (job->state == k_job_running || job->next_attempt <= now + k_due_soon_ms) {
      ++active;
    } else {
      ++waiting;
    }
    if (job->hedge != nullptr) ++hedges;
    outstanding += job->outstanding();
  }
  double peak = 0;
  for (const auto& [at, value] : throughput_window_) peak = std::max(peak, value);
  const std::uint32_t target = controller_.target();
  const std::uint64_t by_requests = static_cast<std::uint64_t>(target) * k_budget_per_request;
  const double latency_ms = static_cast<double>(ttfb_p90_ms_ + rtt_min_ms_);
  // The bytes that the sum of the p90 time to first byte and the minimum round trip, doubled,
  // would carry at the 60 s peak rate.
  const auto by_rate = static_cast<std::uint64_t>(latency_ms * 2.0 * peak / 1000.0);
  // Example: target 8 gives 67,200,000. A p90 of 200 ms plus a 40 ms round trip at a 100,000,000
  // B/s peak gives 48,000,000. The larger value, 67,200,000, becomes the budget.
  const std::uint64_t budget = std::max(by_requests, by_rate);
  const bool accepting =
      proxy_resolved_ && !paused_ && !suspended_ && !offline_ && !probing_after_sleep_ && block_ == BlockKind::none;
  cap_target_.store(target);
  cap_active_.store(active);
  cap_outstanding_.store(outstanding);
  cap_budget_.store(budget);
  cap_accepting_.store(accepting);

  // Example: target 8 with 5 active gives 3 free slots. It gives 0 once outstanding bytes exceed
  // the budget, or while not accepting.
  const std::uint32_t free_slots = accepting && active < target && budget >= outstanding ? target - active : 0;
  // The observer hears of free slots only when their number grew or something changed, not every
  // round.
  const bool slots_due = free_slots > 0 && (free_slots > last_free_slots_ || was_dirty);
  last_free_slots_ = free_slots;

  const NetState state = derive_state(now);
  NetStats stats = counters_;
  stats.throughput = throughput_;
  stats.throughput_max = peak;
  stats.target_inflight = target;
  stats.lanes_wanted = controller_.lanes_wanted();
  stats.lanes_open = static_cast<std::uint32_t>(lanes_.size());
  stats.streams_per_lane = controller_.streams_per_lane();
  stats.running = running;
  stats.waiting = waiting;
  stats.hedges_running = hedges;
  stats.rtt_mean_ms = rtt_mean_ms_;
  stats.rtt_min_ms = rtt_min_ms_;
  stats.ttfb_p50_ms = ttfb_p50_ms_;
  stats.ttfb_p90_ms = ttfb_p90_ms_;
  stats.http11 = http11_mode_;
  stats.buffering = buffering_mode_;
  stats.speed_cap_active = speed_cap_ != 0;
  stats.tier = limits_.tier;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // The state is compared under the lock, but the observer is called after the lock is released.
    // A callback that calls stats() therefore does not relock stats_mutex_ on the same thread.
    changed = !state_published_ || !(state == published_state_);
    published_state_ = state;
    state_published_ = true;
    published_stats_ = stats;
  }
  if (changed) {
    log_info("network state: " + std::string(net_state_name(state.kind)) +
             (state.code.empty() ? "" : " " + state.code));
    if (observer_ != nullptr) observer_->on_network_state(state);
  }
  if (slots_due && observer_ != nullptr) observer_->on_slots_available();
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

void Fetcher::Impl::insert_job(std::unique_ptr<Job> job) {
  const std::int64_t t = now();
  // Without mirrors, a mirror request falls back to the primary.
  if (job->route == k_route_mirror && origins_.size() < 2) job->route = k_route_primary;
  job->submitted_at = t;
  job->next_attempt = t;
  if (job->deadline_ms > 0 && proxy_resolved_) {
    // deadline_ms is limited to half of int64's range so that adding it to t cannot overflow.
    job->deadline_at =
        t + static_cast<std::int64_t>(std::min<std::uint64_t>(
                job->deadline_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)));
    next_deadline_at_ = std::min(next_deadline_at_, job->deadline_at);
  }
  dirty_ = true;
  // The reference stays valid after the move because the Job lives on the heap.
  Job& inserted = *job;
  jobs_.emplace(job->id, std::move(job));
  // A resume offset that already covers the whole object completes at once, with status 0.
  if (inserted.stored_size != 0 && inserted.stored_size == inserted.held) {
    complete(inserted, 0, std::string(), inserted.route);
  }
}

Job* Fetcher::Impl::find_job(std::uint64_t id) {
  const auto found = jobs_.find(id);
  return found == jobs_.end() ? nullptr : found->second.get();
}

void Fetcher::Impl::forget_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  open_paths_.erase(path);
}

void Fetcher::Impl::complete(Job& job, std::int32_t http_status, const std::string& cache_status, std::uint8_t route) {
  // A second call, from either complete or fail, does nothing.
  if (job.state == k_job_done) return;
  job.state = k_job_done;
  jobs_ended_ = true;
  if (job.primary != nullptr) stop_transfer(*job.primary, StopReason::lost_race);
  if (job.hedge != nullptr) stop_transfer(*job.hedge, StopReason::lost_race);
  // Removing the path lets the same object be submitted again. The sink is called last, after the
  // job's state is settled.
  forget_path(job.path);
  dirty_ = true;
  job.sink->on_complete(Completion{job.held, http_status, cache_status, route});
}

void Fetcher::Impl::fail(Job& job, FetchOutcome outcome, const std::string& detail, std::uint32_t http_status) {
  if (job.state == k_job_done) return;
  job.state = k_job_done;
  jobs_ended_ = true;
  if (job.primary != nullptr) stop_transfer(*job.primary, StopReason::request_finished);
  if (job.hedge != nullptr) stop_transfer(*job.hedge, StopReason::request_finished);
  forget_path(job.path);
  dirty_ = true;
  FetchFailure failure;
  failure.outcome = static_cast<std::uint8_t>(outcome);
  failure.detail = detail;
  // Without an explicit status, the last one seen is reported, with negatives reported as 0.
  failure.http_status = http_status != 0 ? http_status : static_cast<std::uint32_t>(std::max(0, job.last_http_status));
  failure.route = job.route;
  failure.bytes_held = job.held;
  failure.failures = job.failures;
  failure.ray_id = job.last_ray_id;
  if (outcome != FetchOutcome::cancelled) {
    log_info("transfer failed (" + std::string(outcome_name(static_cast<std::uint8_t>(outcome))) + "): " + job.path);
  }
  job.sink->on_failed(failure);
}

void Fetcher::Impl::make_due(Job& job, std::int64_t at, std::uint32_t avoid_lane) {
  if (job.state == k_job_done) return;
  job.next_attempt = at;
  job.avoid_lane = avoid_lane;
  dirty_ = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

void Fetcher::Impl::cancel_request(std::uint64_t id) {
  Job* job = find_job(id);
  // Unknown or already erased ids are ignored.
  if (job != nullptr) fail(*job, FetchOutcome::cancelled, "cancelled");
}

void Fetcher::Impl::set_urgent_request(std::uint64_t id, bool urgent) {
  Job* job = find_job(id);
  if (job != nullptr) job->urgent_now = urgent;
}

void Fetcher::Impl::do_pause() {
  // Confirmed even when already paused, so a second waiter also sees true.
  pause_confirmed_.store(true);
  if (paused_) return;
  paused_ = true;
  stop_all(StopReason::paused);
  log_info("paused");
  dirty_ = true;
}

void Fetcher::Impl::do_resume() {
  pause_confirmed_.store(false);
  if (!paused_) return;
  paused_ = false;
  const std::int64_t t = now();
  for (auto& [id, job] : jobs_) {
    // Waiting jobs become due now, including those whose backoff pointed later.
    if (job->state == k_job_waiting) job->next_attempt = std::min(job->next_attempt, t);
  }
  log_info("resumed");
  dirty_ = true;
}

void Fetcher::Impl::do_suspend() {
  suspended_ = true;
  // Transfers stop as they do on pause; do_resumed_from_sleep clears the flag.
  stop_all(StopReason::paused);
  log_info("suspend: transfers stopped, byte offsets kept");
  dirty_ = true;
}

void Fetcher::Impl::do_resumed_from_sleep() {
  // Only a suspended fetcher reacts.
  if (!suspended_) return;
  suspended_ = false;
  const std::int64_t t = now();
  for (auto& [id, job] : jobs_) {
    if (job->state == k_job_waiting) job->next_attempt = std::min(job->next_attempt, t);
  }
  dirty_ = true;
}

void Fetcher::Impl::do_retry_now() {
  const std::int64_t t = now();
  if (block_ != BlockKind::none) {
    block_ = BlockKind::none;
    ray_id_.clear();
    log_info("downloads allowed again");
  }
  tls_trouble_ = false;
  // Every backoff and block is forgotten, and all waiting jobs become due at once.
  reconnects_ = 0;
  reconnect_backoff_.drawn = 0;
  busy_count_ = 0;
  global_not_before_ = 0;
  std::fill(origin_not_before_.begin(), origin_not_before_.end(), 0);
  for (auto& [id, job] : jobs_) {
    if (job->state == k_job_waiting) job->next_attempt = t;
  }
  dirty_ = true;
}

void Fetcher::Impl::do_set_limits(const FetchLimits& limits) {
  limits_ = limits;
  controller_.limits_changed(limits_);
  // The slot cap feeds the cap's request count, so the cap is spread again.
  if (speed_cap_ != 0) spread_speed_cap();
  dirty_ = true;
}

void Fetcher::Impl::spread_speed_cap() {
  // Unmeasured figures count as a 50 ms round trip and a 100 ms first byte, so the budget starts
  // at 150 ms.
  const std::int64_t latency = (rtt_min_ms_ != 0 ? rtt_min_ms_ : 50) + (ttfb_p50_ms_ != 0 ? ttfb_p50_ms_ : 100);
  controller_.set_cap(speed_cap_, latency);
  apply_speed_cap();
}

void Fetcher::Impl::do_set_speed_cap(std::uint64_t cap) {
  // Setting the same cap again does nothing.
  if (cap == speed_cap_) return;
  speed_cap_ = cap;
  spread_speed_cap();
  dirty_ = true;
}

void Fetcher::Impl::do_set_remote(const format::NetConfig& net, const std::vector<Origin>& mirrors,
                                  bool mirror_enabled) {
  FetchLimits limits = limits_;
  limits.conns = net.conns;
  limits.streams = net.streams;
  limits.max_inflight = net.max_inflight;
  mirror_enabled_ = mirror_enabled;
  // Mirrors join once: a later pointer cannot reshuffle the origins that running requests point into.
  if (origins_.size() == 1 && !mirrors.empty()) {
    origins_.insert(origins_.end(), mirrors.begin(), mirrors.end());
    origin_not_before_.resize(origins_.size(), 0);
  }
  do_set_limits(limits);
}

void Fetcher::Impl::do_start_hedge(std::uint64_t id) {
  Job* job = find_job(id);
  if (job == nullptr || job->state != k_job_running || job->primary == nullptr || job->hedge != nullptr) return;
  const std::int64_t t = now();
  // The primary's lane is passed as the one to avoid; if choose_lane still returns it, no hedge
  // starts.
  Lane* lane = choose_lane(*job, job->primary->lane_id, false, t);
  if (lane == nullptr || lane->id == job->primary->lane_id) return;
  if (start_transfer(*job, *lane, true, t))
    log_debug("straggler " + job->path + ": hedged on lane " + std::to_string(lane->id));
}

}  // namespace vx::core::net
