// Adaptive concurrency: how many requests the fetcher wants in flight (`target`), over how many lanes
// (connections) to the primary origin, and with how many HTTP/2 streams per lane, from the limits the session and
// the pointer set and from the regimes the fetcher detects (HTTP/1.1 compatibility, buffering, a speed cap, a
// slow link, a running game).
//
// One Controller per fetcher, owned and used by the network thread only; the fetcher publishes `target()` to
// other threads itself. Nothing here reads a clock: times are parameters.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace vx::core::net {

// Concurrency limits of a fetcher. `conns`, `streams` and `max_inflight` come from the pointer's net settings
// (0 = the tier's default); `slots` from the session (the fetcher raises it to at least 3); `game_running` from
// set_game_running.
struct FetchLimits {
  std::uint8_t tier = 1;  // 0 "low", 1 "standard", 2 "high"
  std::uint32_t slots = 16;
  std::uint32_t max_inflight = 0;
  std::uint32_t conns = 0;    // connections per origin
  std::uint32_t streams = 0;  // HTTP/2 streams per connection
  bool game_running = false;

  friend bool operator==(const FetchLimits&, const FetchLimits&) = default;
};

struct TierTable {
  std::uint32_t initial, min_target, max_target, min_lanes, default_lanes, default_streams, max_trial_lanes, step;
};

// The row of `tier`: 0 low, 1 standard, 2 high; a tier above 2 counts as 1.
[[nodiscard]] const TierTable& tier_table(std::uint8_t tier);
// "low", "standard", "high"; a tier above 2 counts as 1.
[[nodiscard]] std::string_view tier_name(std::uint8_t tier);

// Requests in flight the slots allow: slots - 2 from 4 slots up, else 1.
[[nodiscard]] std::uint32_t slot_cap(std::uint32_t slots);

class Controller {
 public:
  // What the adaptive half (samples, slow start, lane trials, slow-link detection) has found out. bounds() and
  // lanes_wanted() read it; the fetcher's measurements and the tests write it.
  struct Observed {
    bool more_lanes_help = false;           // a lane trial raised throughput by at least 10 %
    std::uint32_t lanes_found = 0;          // the lanes that trial used
    bool lane_trial_running = false;        // two extra lanes are being tried
    bool slow_link = false;                 // slow-link mode
    double peak_60s = 0.0;                  // highest sample of the 60 s before the last tick, bytes per second
    double throughput = -1.0;               // latest sample in bytes per second; negative while unknown
    std::uint64_t median_size = 2'850'000;  // median size of the last 64 completed objects, bytes
  };

  // What happened in the current sample period. The recorders below add to it; taking a sample clears it.
  struct Period {
    std::int64_t active_ms = 0;
    std::int64_t period_ms = 0;
    std::int64_t underfilled_ms = 0;  // time with fewer active requests than `target`
    std::uint64_t bytes = 0;
    std::uint32_t outcomes = 0;
    std::uint32_t stalls = 0;
    bool rate_limited = false;
    bool mass_stall = false;
  };

  // Starts over with `limits`: the tier's row, the default median size, slow start, and `target` = the tier's
  // initial value clamped into the bounds the limits, the slot cap and the game allow.
  void init(const FetchLimits& limits);
  // Takes new limits (slots, game, the pointer's net settings) and clamps `target` and the saved target into the
  // new bounds.
  void limits_changed(const FetchLimits& limits);

  // (lower, upper) for `target` under the limits and the current regimes; lower <= upper, upper >= 1.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> bounds() const;
  // With a speed cap, `target` = the requests the cap and latency budget need (at least 1); otherwise `target` is
  // clamped into bounds().
  void apply_bounds();

  // Requests wanted in flight, at least 1.
  [[nodiscard]] std::uint32_t target() const { return target_; }
  // Lanes (connections) wanted to the primary origin, 1 to 16.
  [[nodiscard]] std::uint32_t lanes_wanted() const;
  // Maximum concurrent streams of each lane, at least 1 (1 with a speed cap or in HTTP/1.1 mode).
  [[nodiscard]] std::uint32_t streams_per_lane() const;

  // Switches to HTTP/1.1 compatibility mode (once; later calls do nothing): forgets lane-trial results, slow start,
  // step probes and cooldown, and sets `target` to 6 within the bounds.
  void enter_http11();
  // Buffering mode limits `target` to the objects that arrive per minute at the measured throughput.
  void set_buffering(bool on);
  // A speed cap in bytes per second (0 removes it) and the latency budget in ms (at least 1). Removing a cap
  // restores the target from before it.
  void set_cap(std::uint64_t bytes_per_s, std::int64_t latency_budget_ms);

  [[nodiscard]] bool http11_mode() const { return http11_mode_; }
  [[nodiscard]] bool buffering_mode() const { return buffering_mode_; }
  [[nodiscard]] std::uint64_t speed_cap() const { return speed_cap_; }
  [[nodiscard]] std::int64_t latency_budget_ms() const { return latency_budget_ms_; }
  [[nodiscard]] const FetchLimits& limits() const { return limits_; }
  [[nodiscard]] const TierTable& table() const { return *table_; }
  [[nodiscard]] std::uint32_t saved_target() const { return saved_target_; }

  // Recorders for the current period; they change no output until the next sample.
  // A completed request (`stall` false) or a stalled one: no headers in time, a server error, a connection-class
  // libcurl error, a silent lane.
  void count_outcome(bool stall);
  // Body bytes received.
  void count_bytes(std::uint64_t bytes);
  // A 429 answer.
  void mark_rate_limited();
  // Most running requests stalled at once.
  void mark_mass_stall();
  // Asks for a lane trial as soon as one is allowed.
  void request_reevaluation();

  [[nodiscard]] const Period& period() const { return period_; }
  [[nodiscard]] bool reevaluation_requested() const { return reevaluate_; }

  // Measurements and results of the adaptive half; see Observed. After changing them call apply_bounds().
  Observed observed;

 private:
  // Lanes and streams per lane the limits ask for: conns within [min_lanes, 16], streams at most 16, the tier's
  // defaults for 0.
  [[nodiscard]] std::uint32_t configured_lanes() const;
  [[nodiscard]] std::uint32_t configured_streams() const;

  FetchLimits limits_{};
  const TierTable* table_ = &tier_table(1);
  std::uint32_t target_ = 8;
  std::uint32_t saved_target_ = 8;
  Period period_{};
  bool reevaluate_ = false;
  bool slow_start_ = true;
  bool step_probe_ = false;
  std::uint32_t cooldown_ = 0;
  bool recovering_ = false;
  bool http11_mode_ = false;
  bool buffering_mode_ = false;
  std::uint64_t speed_cap_ = 0;
  std::int64_t latency_budget_ms_ = 1;
};

}  // namespace vx::core::net
