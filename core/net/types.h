// Small shared vocabulary of the network layer: object kinds, request routes, fetch outcomes, network state kinds
// and flags, and the reasons a transfer is stopped, with their display names. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::core::net {

// What a request fetches. A pointer request is the one kind that is issued while downloads are blocked.
inline constexpr std::uint8_t k_kind_blob = 0, k_kind_manifest = 1, k_kind_pointer = 2;

// How a request reaches the servers: origin 0 plainly, origin 0 under a second cache key ("?r=1"), or a mirror.
inline constexpr std::uint8_t k_route_primary = 0, k_route_alternate = 1, k_route_mirror = 2;

// "primary", "alternate", "mirror"; "?" for any other value.
[[nodiscard]] std::string_view route_name(std::uint8_t route);

// How a request ended without its object. The values are stable: they travel in failure records.
enum class FetchOutcome : std::uint8_t {
  cancelled = 0,
  corrupt = 1,
  not_found = 2,
  parked = 3,
  deadline = 4,
  refused = 5,
  invalid = 6
};

// "cancelled", "corrupt", "not-found", "parked", "deadline", "refused", "invalid"; "?" for any other value.
[[nodiscard]] std::string_view outcome_name(std::uint8_t outcome);

// The network state the fetcher publishes to its observer.
enum class NetStateKind : std::uint8_t {
  online = 0,
  paused = 1,
  reconnecting = 2,
  offline = 3,
  server_busy = 4,
  blocked = 5,
  intercepted = 6,
  proxy_auth = 7
};

// "online", "paused", "reconnecting", "offline", "server-busy", "blocked", "intercepted", "proxy-auth"; "?" for any
// other value.
[[nodiscard]] std::string_view net_state_name(std::uint8_t kind);

// Flag bits of the published network state: the proxy is bypassed after two proxy failures; secure connections
// are failing; HTTP/1.1 compatibility mode is on for this network; the link is slow; more than 4 connection drops
// in the last 60 seconds; buffering mode (HTTPS scanning).
inline constexpr std::uint32_t k_flag_proxy_bypassed = 0x01, k_flag_tls_trouble = 0x02, k_flag_http11 = 0x04,
                               k_flag_slow_link = 0x08, k_flag_drops = 0x10, k_flag_buffering = 0x20;

// Why a transfer was stopped before libcurl finished it. The first reason set on a transfer wins.
enum class StopReason : std::uint8_t {
  none = 0,
  rejected_response = 1,  // the response was classified as not usable
  body_too_long = 2,      // more bytes than the stored size (or the size limit)
  not_a_frame = 3,        // the first bytes are not a zstd frame of the expected size
  lost_race = 4,          // the sibling transfer finished or leads, or the request finished
  hedge_dropped = 5,      // hedging decided to drop it
  no_headers = 6,         // no response headers in time
  lane_closed = 7,        // its lane was closed (silent connection, lane surplus)
  network_changed = 8,    // the network changed
  paused = 9,             // pause, suspend or going offline
  range_ignored = 10,     // a range request was answered with the whole object on a cache miss
  request_finished = 11,  // the request ended with a failure or was cancelled
  gap = 12                // the body would start beyond what the sink holds
};

}  // namespace vx::core::net
