// What the fetcher does about an answer it will not take, and about a request's transient failure: pure
// decisions, kept apart from the network thread that carries them out so that every class and every failure
// count can be tested without a server.
#pragma once

#include <cstdint>
#include <string>

#include "core/net/response.h"
#include "core/net/types.h"

namespace vx::core::net {

// The fetcher-wide stop a rejected answer can cause.
enum class BlockKind : std::uint8_t { none = 0, blocked = 1, intercepted = 2, proxy_auth = 3 };

// "blocked", "intercepted", "proxy-auth"; "none" for none.
[[nodiscard]] std::string_view block_name(BlockKind kind);

struct Reaction {
  enum class Step : std::uint8_t {
    wait,     // the request waits: due at once (it is not issued while a block lasts), or after `wait_ms`
    retry,    // a transient failure: retry_later with `detail` and at least `wait_ms`
    restart,  // start again from byte 0, without a range
    end,      // the request ends with `outcome` and `detail`
  };
  Step step = Step::wait;
  FetchOutcome outcome = FetchOutcome::cancelled;
  std::string detail;
  std::int64_t wait_ms = 0;
  BlockKind block = BlockKind::none;  // enter this block first
  bool busy = false;                  // one more busy or failing answer in a row
  bool stall = false;                 // a stall for the concurrency controller
  bool corrupt = false;               // a corrupt body for the statistics
  bool rate_limited = false;          // the controller's period was rate-limited
  bool origin_wait = false;           // the origin waits `wait_ms` too
};

struct RejectedAnswer {
  ResponseClass klass = ResponseClass::unexpected;
  std::uint8_t kind = k_kind_blob;  // request kind
  std::int32_t status = 0;
  bool range_asked = false;          // the transfer asked for a range
  std::int64_t retry_after_ms = -1;  // the answer's Retry-After, already capped; -1 when absent or unreadable
  std::int64_t backoff_ms = 0;       // the request's next back-off, drawn by the caller
  std::string path;
};

// The action for an answer classified as anything but "body". A pointer request is refused at once by a block
// (the session reports it); any other request waits for the block to end. A rate-limited request never waits
// less than its own back-off, so "Retry-After: 0" cannot make a tight loop against a rate-limiting server.
[[nodiscard]] Reaction react_to_answer(const RejectedAnswer& answer);

// Where a request goes after its `failures`-th transient failure (counted with this one).
struct RetryStep {
  bool park = false;  // the 8th failure ends the request with "parked"
  std::uint8_t route = k_route_primary;
  std::uint32_t mirror_index = 0;
};

// From the 4th failure on, with mirrors enabled and present, the request moves to the mirror route (keeping its
// mirror index) or, already there, to the next mirror in turn.
[[nodiscard]] RetryStep retry_step(std::uint32_t failures, bool mirror_enabled, std::size_t mirrors, std::uint8_t route,
                                   std::uint32_t mirror_index);

inline constexpr std::uint32_t k_failures_to_mirror = 3;
inline constexpr std::uint32_t k_failures_to_park = 8;

}  // namespace vx::core::net
