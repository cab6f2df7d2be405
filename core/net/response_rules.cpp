// What the end of a transfer means for its request: a rejected answer, a stop, a libcurl error or a clean end
// becomes a completion, a retry after a back-off, a move to the mirrors, a block of the whole fetcher, or the end
// of the request with an outcome.
#include <algorithm>
#include <string>

#include "core/net/fetcher_impl.h"

namespace vx::core::net {
namespace {

// A transport error counts against its request only when other connections delivered this recently while this
// transfer got less than k_min_resume_bytes: then the fault is the request's, not the network's.
constexpr std::int64_t k_others_delivered_ms = 10000;
constexpr std::uint32_t k_low_memory_slots = 6;

}  // namespace

bool Fetcher::Impl::other_transfer_runs(const Job& job, const Transfer& transfer) const {
  for (const Transfer* other : {job.primary, job.hedge}) {
    if (other != nullptr && other != &transfer && !other->ended) return true;
  }
  return false;
}

std::int64_t Fetcher::Impl::retry_after_ms(const ResponseHeaders& headers) const {
  if (headers.retry_after.empty()) return -1;
  const auto seconds =
      parse_retry_after(headers.retry_after, clock_->now_wall_ms(), config_.timers.max_retry_after_ms / 1000);
  return seconds ? *seconds * 1000 : -1;
}

void Fetcher::Impl::enter_block(BlockKind kind, const std::string& ray_id) {
  if (!ray_id.empty()) ray_id_ = ray_id;
  if (kind == block_) return;
  block_ = kind;
  log_info("downloads stopped: " + std::string(block_name(kind)) +
           (ray_id_.empty() ? "" : " (Ray ID " + ray_id_ + ")"));
  dirty_ = true;
}

void Fetcher::Impl::handle_response_class(Job& job, Transfer& transfer, std::int64_t now) {
  // Waits the answer asks for count from now: the round's time was taken before its sockets were read, and a busy
  // round can read an answer several milliseconds later.
  now = std::max(now, this->now());
  const ResponseHeaders& headers = transfer.headers;
  const ResponseClass klass = transfer.classification.klass;
  log_debug("HTTP " + std::to_string(headers.status) + " (" +
            std::string(class_name(static_cast<std::uint8_t>(klass))) + ") for " + job.path);
  job.last_http_status = headers.status;
  if (!headers.cf_ray.empty()) job.last_ray_id = headers.cf_ray;
  if (other_transfer_runs(job, transfer)) return;

  RejectedAnswer answer;
  answer.klass = klass;
  answer.kind = job.kind;
  answer.status = headers.status;
  answer.range_asked = transfer.start_offset > 0;
  answer.retry_after_ms = retry_after_ms(headers);
  // Only a rate-limited answer waits the request's back-off here; retries draw theirs in retry_later.
  if (klass == ResponseClass::rate_limited) answer.backoff_ms = job.backoff.next(random_);
  answer.path = job.path;
  const Reaction reaction = react_to_answer(answer);

  if (reaction.block != BlockKind::none) {
    enter_block(reaction.block, reaction.block == BlockKind::blocked ? headers.cf_ray : std::string());
  }
  if (reaction.busy) {
    ++busy_count_;
    ++counters_.busy_answers;
  }
  if (reaction.stall) controller_.count_outcome(true);
  if (reaction.rate_limited) controller_.mark_rate_limited();
  if (reaction.corrupt) ++counters_.corrupt_bodies;
  if (reaction.origin_wait && transfer.origin_index < origin_not_before_.size()) {
    std::int64_t& not_before = origin_not_before_[transfer.origin_index];
    not_before = std::max(not_before, now + reaction.wait_ms);
  }
  switch (reaction.step) {
    case Reaction::Step::wait:
      make_due(job, now + reaction.wait_ms, k_no_lane);
      return;
    case Reaction::Step::retry:
      retry_later(job, now, reaction.wait_ms, reaction.detail);
      return;
    case Reaction::Step::restart:
      restart_without_resume(job, now);
      return;
    case Reaction::Step::end:
      fail(job, reaction.outcome, reaction.detail, static_cast<std::uint32_t>(std::max(0, headers.status)));
      return;
  }
}

void Fetcher::Impl::handle_stop_reason(Job& job, Transfer& transfer, std::int64_t now) {
  const bool other_runs = other_transfer_runs(job, transfer);
  switch (transfer.stop_reason) {
    case StopReason::rejected_response:
      handle_response_class(job, transfer, now);
      return;
    case StopReason::body_too_long:
    case StopReason::not_a_frame:
      ++counters_.corrupt_bodies;
      if (other_runs) return;
      if (transfer.start_offset == 0) {
        fail(job, FetchOutcome::corrupt,
             transfer.stop_reason == StopReason::body_too_long ? "body longer than the stored size"
                                                               : "body is not a zstd frame of the expected size",
             static_cast<std::uint32_t>(std::max(0, transfer.headers.status)));
      } else {
        restart_without_resume(job, now);
      }
      return;
    case StopReason::no_headers:
      controller_.count_outcome(true);
      if (!other_runs) make_due(job, now, transfer.lane_id);
      return;
    case StopReason::hedge_dropped:
    case StopReason::lane_closed:
    case StopReason::network_changed:
      if (!other_runs) make_due(job, now, transfer.lane_id);
      return;
    case StopReason::range_ignored:
      ++counters_.range_retries;
      job.range_retried = true;
      if (!other_runs) {
        make_due(job,
                 now + static_cast<std::int64_t>(
                           random_.uniform(static_cast<std::uint64_t>(config_.timers.range_retry_min_ms),
                                           static_cast<std::uint64_t>(config_.timers.range_retry_max_ms))),
                 k_no_lane);
      }
      return;
    case StopReason::request_finished:
      return;
    case StopReason::paused:
      // A sink that asked to stop is given its request's back-off before the next transfer, not a tight loop.
      if (!other_runs) make_due(job, transfer.sink_paused ? now + job.backoff.next(random_) : now, k_no_lane);
      return;
    case StopReason::lost_race:
    case StopReason::gap:
    case StopReason::none:
      if (!other_runs) make_due(job, now, k_no_lane);
      return;
  }
}

void Fetcher::Impl::handle_curl_error(Job& job, Transfer& transfer, CURLcode code, std::int64_t now) {
  if (other_transfer_runs(job, transfer)) return;
  const std::string text = curl_easy_strerror(code);
  log_debug("curl error " + std::to_string(static_cast<int>(code)) + " (" + text + ") for " + job.path);
  const CurlErrorClass error_class = curl_error_class(static_cast<int>(code));
  switch (error_class) {
    case CurlErrorClass::invalid_use:
      fail(job, FetchOutcome::invalid, "transfer failed: " + text);
      return;
    case CurlErrorClass::out_of_memory:
      if (limits_.slots > k_low_memory_slots) {
        FetchLimits limits = limits_;
        limits.slots = k_low_memory_slots;
        do_set_limits(limits);
        log_info("low memory: requests in flight reduced (VX-SYS-003)");
      }
      transport_error(job, transfer, now, false);
      return;
    case CurlErrorClass::tls:
      tls_trouble_ = true;
      transport_error(job, transfer, now, false);
      return;
    case CurlErrorClass::connection:
    case CurlErrorClass::unclassified: {
      if (error_class == CurlErrorClass::connection) controller_.count_outcome(true);
      bool others_delivered = false;
      for (const auto& lane : lanes_) {
        if (lane->id != transfer.lane_id && lane->bytes_received > 0 &&
            now - lane->last_data_at < k_others_delivered_ms) {
          others_delivered = true;
        }
      }
      transport_error(job, transfer, now, others_delivered && transfer.bytes_received < k_min_resume_bytes);
      return;
    }
  }
}

void Fetcher::Impl::handle_clean_end(Job& job, Transfer& transfer, std::int64_t now) {
  if (other_transfer_runs(job, transfer)) {
    // The sibling carries on; only a finished object ends the request here.
    if (!(transfer.usable && job.stored_size != 0 && job.held >= job.stored_size)) return;
  }
  if (!transfer.usable) {
    retry_later(job, now, 0, "response ended without a usable body");
    return;
  }
  if (transfer.frame_check_needed && !transfer.frame_checked && transfer.first_bytes_held > 0) {
    // The body ended within its first bytes; they were checked as far as they go: the sink gets them, and the
    // request is complete or retried as any other short body.
    const std::size_t prefix = transfer.first_bytes_held;
    transfer.first_bytes_held = 0;
    deliver(transfer, transfer.first_bytes.data(), prefix);
  }
  if (job.stored_size != 0 && job.held < job.stored_size) {
    retry_later(job, now, 0,
                "body ended at " + std::to_string(transfer.delivered_to) + " of " + std::to_string(job.stored_size));
    return;
  }
  controller_.count_outcome(false);
  busy_count_ = 0;
  complete(job, transfer.headers.status, transfer.headers.cf_cache_status, transfer.route);
}

void Fetcher::Impl::retry_later(Job& job, std::int64_t now, std::int64_t min_wait_ms, const std::string& detail) {
  ++job.failures;
  const RetryStep step = retry_step(job.failures, mirror_enabled_, origins_.size() - 1, job.route, job.mirror_index);
  if (step.park) {
    fail(job, FetchOutcome::parked, detail);
    return;
  }
  job.route = step.route;
  job.mirror_index = step.mirror_index;
  const std::int64_t backoff = job.backoff.next(random_);
  make_due(job, now + std::max(min_wait_ms, backoff), k_no_lane);
  log_debug("blob failure " + std::to_string(job.failures) + " for " + job.path + ": " + detail);
}

void Fetcher::Impl::transport_error(Job& job, Transfer& transfer, std::int64_t now, bool counts) {
  if (counts) {
    ++job.failures;
    if (job.failures >= k_failures_to_park) {
      fail(job, FetchOutcome::parked, "repeated transport errors");
      return;
    }
  }
  job.transport_error = true;
  ++reconnects_;
  const std::int64_t wait = reconnect_backoff_.next(random_);
  global_not_before_ = now + wait;
  make_due(job, now + wait, transfer.lane_id);
}

void Fetcher::Impl::restart_without_resume(Job& job, std::int64_t now) {
  ++job.restarts;
  job.no_resume = true;
  if (job.restarts >= 2) job.never_resume = true;
  make_due(job, now, k_no_lane);
}

}  // namespace vx::core::net
