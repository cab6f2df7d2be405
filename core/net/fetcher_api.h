// What the rest of the engine sees of the download transport: the requests it submits (BlobRequest), the sink
// that receives an object's bytes (ITransferSink), the observer of the network's state (INetObserver) and the
// fetcher's operations (IFetcher). The real fetcher (core/net/fetcher.h) and the fakes of session tests both
// implement IFetcher; nothing here knows libcurl.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/net/controller.h"
#include "core/net/types.h"
#include "format/pointer.h"

namespace vx::core::net {

// The largest pointer body accepted when a request names none.
inline constexpr std::uint64_t k_default_pointer_max_size = 65536;
// The largest manifest object a request may name, and the body limit of a manifest submitted without a size.
inline constexpr std::uint64_t k_max_manifest_request_bytes = 67'108'864;
// The largest blob object the release format allows.
inline constexpr std::uint64_t k_max_blob_request_bytes = 8'421'376;
// A transfer resumes with a range once its request holds at least this many bytes.
inline constexpr std::uint64_t k_min_resume_bytes = 65536;

// One object to fetch. `sink` must outlive the request: it receives every callback until on_complete or
// on_failed, after which the fetcher never touches it again.
struct BlobRequest {
  std::uint8_t kind = k_kind_blob;  // k_kind_blob, k_kind_manifest, k_kind_pointer
  std::string path;                 // object path on the server
  std::uint64_t stored_size = 0;    // exact size on the server; required for blobs; 0 = unknown
  std::uint64_t decoded_size = 0;   // declared decoded size (checked against a blob's frame header)
  std::uint64_t resume_offset = 0;  // bytes the sink already holds
  std::uint8_t route = k_route_primary;
  std::int64_t order = 0;         // lower first, ties by id
  std::uint32_t urgent = 0;       // non-zero: a lane of its own
  std::uint32_t failures = 0;     // failures the client already saw for this object
  std::uint64_t deadline_ms = 0;  // 0 = none; else fails with "deadline" this long after it could be issued
  std::uint64_t max_size = 0;     // largest pointer body; 0 = k_default_pointer_max_size
  class ITransferSink* sink = nullptr;
};

struct Submitted {
  std::uint64_t id = 0;
  bool duplicate = false;  // a request for the same path was still open; `id` is that request's
};

struct BeginInfo {
  std::uint64_t offset = 0;  // drop anything held beyond this offset
  bool restart = false;      // drop everything: the body starts again at 0
  std::int32_t http_status = 0;
  std::string cache_status;  // lower-cased cf-cache-status
  std::uint8_t route = k_route_primary;
};

struct Completion {
  std::uint64_t size = 0;  // bytes held
  std::int32_t http_status = 0;
  std::string cache_status;
  std::uint8_t route = k_route_primary;
};

struct FetchFailure {
  std::uint8_t outcome = 0;  // FetchOutcome
  std::string detail;
  std::uint32_t http_status = 0;
  std::uint32_t route = 0;
  std::uint64_t bytes_held = 0;
  std::uint32_t failures = 0;
  std::string ray_id;
};

// Receives one request's bytes. Every call comes on the network thread; on_begin and on_data from inside the
// transfer's processing, so an implementation hands heavy work to its own threads and never waits for the
// network thread from here. Exactly one of on_complete and on_failed arrives per request.
class ITransferSink {
 public:
  virtual ~ITransferSink() = default;
  // A response was accepted; returns the bytes the sink holds afterwards.
  virtual std::uint64_t on_begin(const BeginInfo& info) = 0;
  // Body bytes that belong at `offset` of the object (the sink first drops what it holds beyond `offset`).
  // Returns true to stop this transfer after these bytes (they are kept); the request then continues from what
  // the sink holds with a new transfer.
  virtual bool on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual void on_complete(const Completion& completion) = 0;
  virtual void on_failed(const FetchFailure& failure) = 0;
};

struct NetState {
  std::uint8_t kind = 0;  // NetStateKind
  std::string code;       // a VX- code, or empty
  std::string detail;     // the Ray ID while blocked
  std::int64_t retry_after_s = -1;
  std::int64_t since_data_s = -1;
  std::uint32_t flags = 0;  // k_flag_*

  friend bool operator==(const NetState&, const NetState&) = default;
};

// Receives the network's state on the network thread; implementations only hand it on (to the engine queue).
class INetObserver {
 public:
  virtual ~INetObserver() = default;
  virtual void on_network_state(const NetState& state) = 0;
  virtual void on_slots_available() = 0;
};

// What the scheduler reads before it submits more.
struct FetchCapacity {
  std::uint32_t target_inflight = 0;
  std::uint32_t active = 0;
  std::uint64_t bytes_outstanding = 0;
  std::uint64_t byte_budget = 0;
  bool accepting = false;
};

struct NetStats {
  std::uint64_t requests_started = 0;
  std::uint64_t hedges_started = 0;
  std::uint64_t silent_connections = 0;
  std::uint64_t busy_answers = 0;
  std::uint64_t full_body_hits = 0;    // whole bodies answering a range request, cache hit
  std::uint64_t full_body_misses = 0;  // the same, cache miss
  std::uint64_t range_retries = 0;
  std::uint64_t corrupt_bodies = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t connections_opened = 0;
  double throughput = 0;      // bytes per second, last second
  double throughput_max = 0;  // highest of the last 60 s
  std::uint32_t target_inflight = 0;
  std::uint32_t lanes_wanted = 0;
  std::uint32_t lanes_open = 0;
  std::uint32_t streams_per_lane = 0;
  std::uint32_t running = 0;
  std::uint32_t waiting = 0;
  std::uint32_t hedges_running = 0;
  std::int64_t rtt_mean_ms = 0;
  std::int64_t rtt_min_ms = 0;
  std::int64_t ttfb_p50_ms = 0;
  std::int64_t ttfb_p90_ms = 0;
  bool slow_link = false;
  bool http11 = false;
  bool buffering = false;
  bool speed_cap_active = false;
  std::uint8_t tier = 1;
};

// The fetcher's operations. submit, capacity and stats may be called from any thread; every other operation is
// queued for the network thread and returns at once (pause_and_wait waits for its confirmation). None may be
// called from a sink or observer callback in a way that waits for the network thread.
class IFetcher {
 public:
  virtual ~IFetcher() = default;
  // Checks and queues a request. Failures ("VX-APP-099") leave nothing behind.
  [[nodiscard]] virtual format::Result<Submitted> submit(const BlobRequest& request) = 0;
  virtual void cancel(std::uint64_t id) = 0;
  virtual void set_urgent(std::uint64_t id, bool urgent) = 0;
  // Pauses every transfer (bytes received stay with the sinks); true when the network thread confirmed within
  // `timeout_ms`. A pause that was not confirmed in time still takes effect.
  virtual bool pause_and_wait(std::int64_t timeout_ms) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void resumed_from_sleep() = 0;
  virtual void retry_now() = 0;
  virtual void set_slots(std::uint32_t slots) = 0;
  virtual void set_game_running(bool running) = 0;
  virtual void set_speed_cap(std::uint64_t bytes_per_s) = 0;
  virtual void set_disk_bound(bool disk_bound) = 0;
  virtual void set_endgame(bool endgame) = 0;
  virtual void set_remote(const format::NetConfig& net, const std::vector<std::string>& mirrors) = 0;
  [[nodiscard]] virtual FetchCapacity capacity() const = 0;
  [[nodiscard]] virtual NetStats stats() const = 0;
};

}  // namespace vx::core::net
