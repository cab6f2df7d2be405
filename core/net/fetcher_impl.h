// The fetcher's state and the network thread's operations. Private to core/net: fetcher.cpp holds the facade,
// the commands, the thread's round and the status publication; transfer.cpp the lanes, transfers and libcurl
// callbacks; response_rules.cpp what every answer, stop and error means for its request.
//
// Threads: everything below "network thread only" is touched by the network thread alone; the members above it
// name the lock or atomic that guards them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/net/backoff.h"
#include "core/net/controller.h"
#include "core/net/fetcher.h"
#include "core/net/origin.h"
#include "core/net/reaction.h"
#include "core/net/response.h"
#include "core/net/types.h"

namespace vx::core::net {

inline constexpr std::uint8_t k_job_waiting = 0;
inline constexpr std::uint8_t k_job_running = 1;
inline constexpr std::uint8_t k_job_done = 2;

// Lane ids start at 1: 0 means "no lane" wherever a lane is named (the lane a retry avoids).
inline constexpr std::uint32_t k_no_lane = 0;

// A sibling this far behind the leading transfer of the same request is stopped.
inline constexpr std::uint64_t k_lead_to_drop_bytes = 1'048'576;
// A whole body answering a range request from this offset on, on a cache miss, is retried once.
inline constexpr std::uint64_t k_range_retry_from_bytes = 1'048'576;
// The largest zstd frame header.
inline constexpr std::size_t k_frame_prefix_bytes = 18;
inline constexpr std::size_t k_zstd_magic_bytes = 4;

struct Job;
struct Lane;

struct Transfer {
  Fetcher::Impl* fetcher = nullptr;
  Job* job = nullptr;
  Lane* lane = nullptr;
  std::uint32_t lane_id = k_no_lane;
  CURL* easy = nullptr;
  bool is_hedge = false;
  std::uint8_t route = k_route_primary;
  std::uint32_t origin_index = 0;
  std::string url;
  std::string range;
  std::uint64_t start_offset = 0;
  std::uint64_t response_start = 0;
  ResponseHeaders headers;
  ClassResult classification;
  bool headers_done = false;
  bool usable = false;
  bool frame_check_needed = false;
  bool frame_checked = false;
  std::array<std::uint8_t, k_frame_prefix_bytes> first_bytes{};
  std::size_t first_bytes_held = 0;
  std::uint64_t delivered_to = 0;
  std::uint64_t bytes_received = 0;
  bool sink_paused = false;
  bool stopping = false;
  StopReason stop_reason = StopReason::none;
  bool ended = false;
  std::int64_t started_at = 0;
  std::int64_t headers_at = 0;
  std::int64_t last_data_at = 0;
  std::int64_t connection_id = -1;
};

struct Lane {
  std::uint32_t id = k_no_lane;
  CURLM* multi = nullptr;
  std::uint32_t origin_index = 0;
  std::vector<Transfer*> transfers;
  std::int64_t opened_at = 0;
  std::int64_t last_data_at = 0;
  bool closing = false;
  bool version_known = false;
  bool multiplexed = false;
  bool http11_only = false;
  std::int32_t recv_buffer = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t connection_id = -1;
  Fetcher::Impl* fetcher = nullptr;
  // What libcurl waits for on each of the lane's sockets (CURL_POLL_IN, _OUT, _INOUT), and its next timeout
  // (-1 = none): the lane is driven by socket events, not by polling every transfer.
  std::vector<std::pair<curl_socket_t, int>> watched;
  std::int64_t timer_at = -1;
  // The sockets opened for this lane and not yet closed (kept only with a sockets seam).
  std::vector<curl_socket_t> sockets;
};

struct Job {
  std::uint64_t id = 0;
  std::uint8_t kind = k_kind_blob;
  std::string path;
  std::uint64_t stored_size = 0;
  std::uint64_t decoded_size = 0;
  std::uint64_t resume_offset = 0;
  std::uint8_t route = k_route_primary;
  std::int64_t order = 0;
  std::uint32_t urgent = 0;
  bool urgent_now = false;
  std::uint32_t failures = 0;
  std::uint64_t deadline_ms = 0;
  std::uint64_t max_size = 0;
  ITransferSink* sink = nullptr;
  std::uint8_t state = k_job_waiting;
  std::int64_t next_attempt = 0;
  std::uint64_t held = 0;
  std::uint32_t restarts = 0;
  bool no_resume = false;     // the next attempt starts at 0
  bool never_resume = false;  // restarted twice: never resumes again
  std::uint32_t mirror_index = 0;
  Transfer* primary = nullptr;
  Transfer* hedge = nullptr;
  std::uint32_t avoid_lane = k_no_lane;
  std::int64_t submitted_at = 0;
  std::int64_t deadline_at = 0;  // 0 = none
  Backoff backoff;
  std::int32_t last_http_status = 0;
  std::string last_ray_id;
  bool range_retried = false;
  bool transport_error = false;

  [[nodiscard]] std::uint32_t origin_index() const { return route == k_route_mirror ? 1 + mirror_index : 0; }
  [[nodiscard]] std::uint64_t size_limit() const { return stored_size != 0 ? stored_size : max_size; }
  // Bytes still to come; a request of unknown size counts as holding everything.
  [[nodiscard]] std::uint64_t outstanding() const { return std::max(stored_size, held) - held; }
};

class Fetcher::Impl {
 public:
  Impl(const FetcherConfig& config, INetObserver* observer);
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Creation after the origins were checked: libcurl, the share object, the main multi handle, the headers, the
  // thread. A failure leaves nothing running.
  [[nodiscard]] format::Result<void> init(std::vector<Origin> origins);

  // ---- any thread ----
  [[nodiscard]] format::Result<Submitted> submit(const BlobRequest& request);
  // Queues `command` for the network thread and wakes it.
  void post(std::function<void()> command);
  bool pause_and_wait(std::int64_t timeout_ms);
  [[nodiscard]] FetchCapacity capacity() const;
  [[nodiscard]] NetStats stats() const;

  // ---- network thread only (commands) ----
  void cancel_request(std::uint64_t id);
  void set_urgent_request(std::uint64_t id, bool urgent);
  void do_pause();
  void do_resume();
  void do_suspend();
  void do_resumed_from_sleep();
  void do_retry_now();
  void do_set_limits(const FetchLimits& limits);
  void do_set_speed_cap(std::uint64_t cap);
  void do_set_remote(const format::NetConfig& net, const std::vector<Origin>& mirrors, bool mirror_enabled);
  void do_start_hedge(std::uint64_t id);

  // ---- used by the transfer callbacks (network thread) ----
  std::size_t on_header(Transfer& transfer, std::string_view line);
  std::size_t on_body(Transfer& transfer, const std::uint8_t* bytes, std::size_t size);

  [[nodiscard]] const FetcherConfig& config() const { return config_; }
  [[nodiscard]] const std::vector<Origin>& origins() const { return origins_; }

 private:
  friend class Fetcher;

  std::int64_t now() const;
  void log_info(const std::string& text) const;
  void log_debug(const std::string& text) const;

  // The network thread.
  void run();
  void run_commands();
  void tick(std::int64_t now);
  void issue(std::int64_t now);
  void wait(std::int64_t now);
  [[nodiscard]] bool issuable(const Job& job, std::int64_t now) const;
  void drive_lanes(std::int64_t now);
  void housekeep_lanes(std::int64_t now);
  std::int64_t next_event_time(std::int64_t now) const;
  void publish(std::int64_t now);
  void measure_throughput(std::int64_t now);
  NetState derive_state(std::int64_t now) const;
  void shut_down();

  // Requests.
  void insert_job(std::unique_ptr<Job> job);
  Job* find_job(std::uint64_t id);
  void complete(Job& job, std::int32_t http_status, const std::string& cache_status, std::uint8_t route);
  void fail(Job& job, FetchOutcome outcome, const std::string& detail, std::uint32_t http_status = 0);
  void forget_path(const std::string& path);
  void make_due(Job& job, std::int64_t at, std::uint32_t avoid_lane);

  // libcurl's callbacks for a lane's multi handle and its connections' sockets.
  static int multi_socket_callback(CURL* easy, curl_socket_t socket, int what, void* lane, void* socket_data);
  static int multi_timer_callback(CURLM* multi, long timeout_ms, void* lane);
  static int socket_option_callback(void* lane, curl_socket_t socket, curlsocktype purpose);
  static int close_socket_callback(void* lane, curl_socket_t socket);

  // Lanes and transfers.
  Lane* choose_lane(const Job& job, std::uint32_t avoid_lane, bool want_own_lane, std::int64_t now);
  Lane* open_lane(std::uint32_t origin_index, std::int64_t now);
  void close_lane(Lane& lane, StopReason reason, std::int64_t now);
  bool start_transfer(Job& job, Lane& lane, bool is_hedge, std::int64_t now);
  void stop_transfer(Transfer& transfer, StopReason reason);
  void end_transfer(Transfer& transfer, CURLcode result, std::int64_t now);
  void end_stopping_transfers(std::int64_t now);
  void stop_all(StopReason reason);
  void accept_response(Transfer& transfer, std::int64_t now);
  bool check_frame_prefix(Transfer& transfer);
  bool deliver(Transfer& transfer, const std::uint8_t* bytes, std::size_t size);
  [[nodiscard]] std::uint32_t lanes_wanted_for(const Job& job) const;
  [[nodiscard]] std::uint32_t lane_capacity(const Lane& lane) const;
  void apply_speed_cap();
  // Hands the cap and the latency budget to the controller and the new per-transfer share to every transfer.
  void spread_speed_cap();
  void switch_to_http11();

  // What answers, stops and errors mean.
  void handle_response_class(Job& job, Transfer& transfer, std::int64_t now);
  void handle_stop_reason(Job& job, Transfer& transfer, std::int64_t now);
  void handle_curl_error(Job& job, Transfer& transfer, CURLcode code, std::int64_t now);
  void handle_clean_end(Job& job, Transfer& transfer, std::int64_t now);
  void retry_later(Job& job, std::int64_t now, std::int64_t min_wait_ms, const std::string& detail);
  void transport_error(Job& job, Transfer& transfer, std::int64_t now, bool counts);
  void restart_without_resume(Job& job, std::int64_t now);
  void enter_block(BlockKind kind, const std::string& ray_id);
  [[nodiscard]] bool other_transfer_runs(const Job& job, const Transfer& transfer) const;
  [[nodiscard]] std::int64_t retry_after_ms(const ResponseHeaders& headers) const;

  // Measurements.
  void record_ttfb(std::int64_t now, std::int64_t ttfb_ms, bool hit);
  void recompute_ttfb_percentiles(std::int64_t now);
  void measure_rtt(std::int64_t now);

  FetcherConfig config_;
  INetObserver* observer_;
  const store::IClock* clock_;

  // ---- command queue (command mutex) ----
  std::mutex command_mutex_;
  std::vector<std::function<void()>> commands_;
  // ---- path -> id of open requests (request-map mutex) ----
  std::mutex map_mutex_;
  std::unordered_map<std::string, std::uint64_t> open_paths_;
  std::atomic<std::uint64_t> next_id_{0};
  // ---- capacity snapshot (atomics) ----
  std::atomic<std::uint32_t> cap_target_{0};
  std::atomic<std::uint32_t> cap_active_{0};
  std::atomic<std::uint64_t> cap_outstanding_{0};
  std::atomic<std::uint64_t> cap_budget_{0};
  std::atomic<bool> cap_accepting_{false};
  // ---- published state (statistics mutex) ----
  mutable std::mutex stats_mutex_;
  NetState published_state_;
  bool state_published_ = false;
  NetStats published_stats_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> pause_confirmed_{false};
  std::thread thread_;
  bool curl_initialised_ = false;
  CURLSH* share_ = nullptr;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  CURLM* main_multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string user_agent_;
  std::string protocols_;

  // ---- network thread only ----
  std::vector<Origin> origins_;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  // The sockets of the last wait and the lanes they belong to.
  std::vector<curl_waitfd> wait_fds_;
  std::vector<Lane*> wait_lanes_;
  std::uint32_t next_lane_id_ = 1;
  Controller controller_;
  Random random_;
  FetchLimits limits_;
  bool mirror_enabled_ = false;
  std::uint64_t speed_cap_ = 0;
  bool disk_bound_ = false;
  bool endgame_ = false;
  bool paused_ = false;
  bool suspended_ = false;
  bool offline_ = false;
  bool probing_after_sleep_ = false;
  bool proxy_resolved_ = false;
  bool http11_mode_ = false;
  bool http11_switched_ = false;  // switched on for this network, not by a libcurl without HTTP/2
  bool buffering_mode_ = false;
  bool tls_trouble_ = false;
  BlockKind block_ = BlockKind::none;
  std::string ray_id_;
  std::uint32_t busy_count_ = 0;
  std::uint32_t reconnects_ = 0;  // transport errors since data last arrived
  Backoff reconnect_backoff_;
  std::int64_t global_not_before_ = 0;
  std::vector<std::int64_t> origin_not_before_;
  std::int64_t last_data_at_ = -1;  // -1 = never
  std::int64_t last_stall_check_ = 0;
  // No request's deadline comes before this; a lower bound, lowered when a request with a deadline arrives.
  std::int64_t next_deadline_at_ = std::numeric_limits<std::int64_t>::max();
  // A request became done since the last round: the round removes those without transfers.
  bool jobs_ended_ = false;
  std::int64_t last_publish_ = -1;
  bool dirty_ = true;
  std::uint32_t last_free_slots_ = 0;
  std::int64_t last_throughput_at_ = 0;
  std::uint64_t bytes_total_ = 0;
  std::uint64_t bytes_at_last_sample_ = 0;
  double throughput_ = 0;
  std::deque<std::pair<std::int64_t, double>> throughput_window_;  // (time, bytes per second), 60 s
  struct TtfbSample {
    std::int64_t at = 0;
    std::int64_t ms = 0;
    bool hit = false;  // answered from the CDN's cache
  };
  std::deque<TtfbSample> ttfb_window_;  // 60 s, at most 4096
  double ttfb_ewma_ms_ = 0;
  double hit_ttfb_ewma_ms_ = 0;
  std::int64_t ttfb_p50_ms_ = 0;
  std::int64_t ttfb_p90_ms_ = 0;
  std::int64_t last_percentiles_at_ = 0;
  std::int64_t last_rtt_at_ = 0;
  std::int64_t last_cap_spread_at_ = 0;
  bool rtt_150_seen_ = false;
  std::int64_t rtt_mean_ms_ = 0;
  std::int64_t rtt_min_ms_ = 0;
  NetStats counters_;
};

}  // namespace vx::core::net
