// The fetcher: the engine's only way to the download servers. It checks its origins, runs every HTTP transfer on a
// network thread of its own (the only thread that touches libcurl), spreads requests over lanes (one connection
// each), resumes, retries and classifies every answer, and publishes the network's state to an INetObserver.
//
// Owner: the session creates and destroys it. Threads: see IFetcher; the destructor stops and joins the network
// thread, after which no sink or observer callback arrives. Destroying it from the network thread (from a
// callback) is a programming error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sockets.h"
#include "core/engine_api.h"
#include "core/net/fetcher_api.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace vx::core::net {

struct FetchTimers {
  std::int64_t connect_timeout_ms = 15000;
  std::int64_t header_timeout_ms = 20000;
  std::int64_t silence_timeout_ms = 10000;
  std::int64_t silence_timeout_slow_ms = 20000;
  std::int64_t silence_timeout_peer_ms = 5000;
  std::int64_t silence_timeout_buffering_ms = 40000;
  std::int64_t progress_probe_ms = 15000;
  std::int64_t probe_retry_ms = 5000;
  std::int64_t probe_timeout_ms = 10000;
  std::int64_t reconnect_backoff_base_ms = 1000;
  std::int64_t reconnect_backoff_cap_ms = 10000;
  std::int64_t retry_backoff_base_ms = 1000;
  std::int64_t retry_backoff_cap_ms = 30000;
  std::int64_t range_retry_min_ms = 3000;
  std::int64_t range_retry_max_ms = 5000;
  std::int64_t max_retry_after_ms = 300000;
  std::int64_t blocked_recheck_ms = 300000;
  std::int64_t intercepted_recheck_ms = 30000;
  std::int64_t network_event_settle_ms = 1500;
  std::int64_t proxy_discovery_timeout_ms = 10000;
  std::int64_t restart_spread_ms = 1000;
};

// Where TLS trust comes from. Empty fields leave libcurl's built-in defaults (the system store); the session
// fills them from SSL_CERT_FILE / SSL_CERT_DIR, which libcurl does not read by itself.
struct TlsTrust {
  std::string ca_file;
  std::string ca_path;
};

inline constexpr std::uint8_t k_proxy_auto = 0;
inline constexpr std::uint8_t k_proxy_direct = 1;

struct FetcherConfig {
  std::string base_url = k_default_base_url;
  std::vector<std::string> mirrors;
  bool mirror_enabled = false;
  std::string pointer_path = "ch/live.json";
  std::string app_version = "0.1.0";
  FetchLimits limits;
  std::uint8_t proxy_mode = k_proxy_auto;
  std::filesystem::path work_dir;          // folder of the network memory; empty = none
  std::uint64_t speed_cap = 0;             // bytes per second, 0 = none
  std::shared_ptr<spdlog::logger> logger;  // every line is written as "[net] <text>"; null = no log
  bool allow_http = false;
  bool network_monitor = true;
  FetchTimers timers;
  TlsTrust tls;
  // Milliseconds for every timer, timeout and back-off; must outlive the fetcher. Null = the steady clock.
  const store::IClock* clock = nullptr;
  // The connections' sockets: their round-trip times, keep-alive and receive buffer, and closing them. Null =
  // libcurl's own handling and no round-trip figures (the time to first byte of cache hits stands in).
  const ISockets* sockets = nullptr;
};

// The engine version shown in the User-Agent.
inline constexpr const char* k_engine_version = "0.1.0";

// "VexaLauncher/<app_version> (vxcore/<engine version>)".
[[nodiscard]] std::string user_agent(const std::string& app_version);

class Fetcher final : public IFetcher {
 public:
  // Checks the base URL, the mirrors and the pointer path, sets libcurl up and starts the network thread.
  // Every failure is "VX-APP-099" and leaves nothing running. `observer` may be null and must outlive the fetcher.
  [[nodiscard]] static format::Result<std::unique_ptr<Fetcher>> create(const FetcherConfig& config,
                                                                       INetObserver* observer);
  ~Fetcher() override;

  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  [[nodiscard]] format::Result<Submitted> submit(const BlobRequest& request) override;
  void cancel(std::uint64_t id) override;
  void set_urgent(std::uint64_t id, bool urgent) override;
  bool pause_and_wait(std::int64_t timeout_ms) override;
  void resume() override;
  void suspend() override;
  void resumed_from_sleep() override;
  void retry_now() override;
  void set_slots(std::uint32_t slots) override;
  void set_game_running(bool running) override;
  void set_speed_cap(std::uint64_t bytes_per_s) override;
  void set_disk_bound(bool disk_bound) override;
  void set_endgame(bool endgame) override;
  void set_remote(const format::NetConfig& net, const std::vector<std::string>& mirrors) override;
  [[nodiscard]] FetchCapacity capacity() const override;
  [[nodiscard]] NetStats stats() const override;

  // Test hook: starts a second transfer (a hedge) for the running request `id` on another lane, as the hedging
  // policy would. Nothing happens when the request is not running or already has a hedge.
  void start_hedge_for_test(std::uint64_t id);

  class Impl;

 private:
  explicit Fetcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::core::net
