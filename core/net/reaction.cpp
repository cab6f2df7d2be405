/*
 * Turns a rejected answer into a Reaction and a transient failure count into a RetryStep, keeping
 * no state of its own. react_to_answer switches on the answer's class and builds each reaction
 * directly or through two helpers: blocked for the three fetcher-wide stops, ended for final
 * outcomes. retry_step reads only its arguments and the two failure thresholds, so the caller
 * keeps the count, route and mirror index between calls.
 */
#include "core/net/reaction.h"

#include <algorithm>

namespace vx::core::net {
namespace {

// A block stops every request; only a pointer request reports it, the others wait for the block to end.
Reaction blocked(BlockKind block, const RejectedAnswer& answer, const char* refusal) {
  Reaction reaction;
  reaction.block = block;
  // Any other kind keeps Step::wait with wait_ms 0, so it is due at once and held back only by the
  // block.
  if (answer.kind == k_kind_pointer) {
    reaction.step = Reaction::Step::end;
    reaction.outcome = FetchOutcome::refused;
    reaction.detail = refusal;
  }
  return reaction;
}

Reaction ended(FetchOutcome outcome, std::string detail, bool corrupt) {
  Reaction reaction;
  reaction.step = Reaction::Step::end;
  reaction.outcome = outcome;
  reaction.detail = std::move(detail);
  reaction.corrupt = corrupt;
  return reaction;
}

}  // namespace

std::string_view block_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::blocked:
      return "blocked";
    case BlockKind::intercepted:
      return "intercepted";
    case BlockKind::proxy_auth:
      return "proxy-auth";
    case BlockKind::none:
      break;
  }
  return "none";
}

Reaction react_to_answer(const RejectedAnswer& answer) {
  const std::string status = std::to_string(answer.status);
  switch (answer.klass) {
    case ResponseClass::challenge:
    case ResponseClass::forbidden:
      return blocked(BlockKind::blocked, answer, "blocked by a security check");
    case ResponseClass::proxy_auth:
      return blocked(BlockKind::proxy_auth, answer, "proxy requires sign-in");
    case ResponseClass::interception:
      return blocked(BlockKind::intercepted, answer, "a network device intercepted the request");
    case ResponseClass::rate_limited: {
      Reaction reaction;
      // retry_after_ms is -1 when absent, so the back-off wins then; Retry-After 0 with a 2000 ms
      // back-off waits 2000 ms. The step stays wait, so no failure is counted.
      reaction.wait_ms = std::max(answer.retry_after_ms, answer.backoff_ms);
      reaction.busy = true;
      reaction.rate_limited = true;
      reaction.origin_wait = true;
      return reaction;
    }
    case ResponseClass::server_error: {
      Reaction reaction;
      reaction.step = Reaction::Step::retry;
      reaction.detail = "HTTP " + status;
      // Turns the absent value -1 into 0; retry_later then waits the larger of this and its own
      // back-off.
      reaction.wait_ms = std::max<std::int64_t>(answer.retry_after_ms, 0);
      reaction.busy = true;
      reaction.stall = true;
      return reaction;
    }
    case ResponseClass::not_found:
      return ended(FetchOutcome::not_found, "HTTP 404 for " + answer.path, false);
    case ResponseClass::range_anomaly:
      if (answer.range_asked) {
        Reaction reaction;
        reaction.step = Reaction::Step::restart;
        return reaction;
      }
      return ended(FetchOutcome::corrupt, "unexpected partial response", true);
    case ResponseClass::unexpected: {
      Reaction reaction;
      reaction.step = Reaction::Step::retry;
      reaction.detail = "unexpected HTTP " + status;
      reaction.busy = true;
      return reaction;
    }
    case ResponseClass::size_mismatch:
      return ended(FetchOutcome::corrupt, "Content-Length differs from the stored size", true);
    case ResponseClass::body:
      break;
  }
  // Reached for body only: a default Reaction waits 0 ms and sets no flag.
  return Reaction{};
}

RetryStep retry_step(std::uint32_t failures, bool mirror_enabled, std::size_t mirrors, std::uint8_t route,
                     std::uint32_t mirror_index) {
  RetryStep step{false, route, mirror_index};
  // Parking is checked first, so from this count on the route no longer changes.
  if (failures >= k_failures_to_park) {
    step.park = true;
    return step;
  }
  // Strict comparison, so failure 4 is the first to switch. With 3 mirrors, a request on the
  // mirror route at index 2 moves to index 0; one on another route with a stored index of 5 moves
  // to the mirror route at index 2.
  if (failures > k_failures_to_mirror && mirror_enabled && mirrors > 0) {
    if (route == k_route_mirror) {
      step.mirror_index = static_cast<std::uint32_t>((mirror_index + 1) % mirrors);
    } else {
      step.route = k_route_mirror;
      step.mirror_index = static_cast<std::uint32_t>(mirror_index % mirrors);
    }
  }
  return step;
}

}  // namespace vx::core::net
