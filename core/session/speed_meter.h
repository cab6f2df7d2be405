// The download speed and the time left that a session shows, made calm for the player: the speed is smoothed
// over 500 ms intervals, the time left ignores the first 3 s of a session and forms only after 10 s of active
// downloading and 4 MiB, counts down by itself, and is replaced only when a new estimate differs by more than
// 15 % (with more than an hour left, at most once a minute).
//
// Owner: the session, one meter per session, reset when the session starts. Threads: the engine thread only; the
// meter keeps no clock of its own, every call is given the tick (milliseconds of a steady clock). Nothing fails.
#pragma once

#include <cstdint>
#include <deque>

namespace vx::core::session {

// Estimates above this many seconds are shown as this many; beyond it a double no longer holds whole seconds.
inline constexpr std::int64_t k_max_eta_s = std::int64_t{1} << 53;

class SpeedMeter {
 public:
  // Time spent in a session before bytes count towards the time left.
  static constexpr std::int64_t k_warmup_ms = 3000;
  // Active downloading time and bytes before a time left is estimated.
  static constexpr std::int64_t k_eta_min_active_ms = 10'000;
  static constexpr std::uint64_t k_eta_min_active_bytes = 4'194'304;

  // Forgets everything: the next sample starts a new warm-up.
  void reset();

  // Called before each status is built. `total_bytes` is the session's count of blob body bytes received so far;
  // `active` is true only while the session downloads and neither it nor the network is paused or long offline.
  // A total below the previous one adds nothing, and neither does a tick before the previous one.
  void sample(std::int64_t now_ms, std::uint64_t total_bytes, bool active);

  // Bytes per second over the last `window_ms` of active time after the warm-up; 0 while fewer than two points
  // of history exist.
  [[nodiscard]] double rate(std::int64_t window_ms) const;

  // Seconds left for `remaining_bytes`, rounded up: k_eta_forming (-1) while not yet known, k_eta_none (-2) when
  // `reset` is set (the session is not downloading or the network is not online), which also drops the shown
  // estimate so that the next call forms one again from the history.
  std::int64_t eta(std::int64_t now_ms, std::uint64_t remaining_bytes, bool reset);

  // The speed shown, bytes per second: the smoothed speed while active, else 0.
  [[nodiscard]] double reported() const { return reported_; }
  // Milliseconds of active downloading after the warm-up, and the bytes received in them.
  [[nodiscard]] std::int64_t active_ms() const { return active_ms_; }
  [[nodiscard]] std::uint64_t active_bytes() const { return active_bytes_; }

 private:
  struct Point {
    std::int64_t active_ms = 0;
    std::uint64_t active_bytes = 0;
  };

  bool started_ = false;
  std::int64_t warmup_until_ = 0;
  std::int64_t last_tick_ = 0;
  std::uint64_t last_total_ = 0;

  std::int64_t active_ms_ = 0;
  std::uint64_t active_bytes_ = 0;
  std::deque<Point> history_;  // at most one point per 1000 ms of active time, oldest first
  std::int64_t last_point_ms_ = 0;

  std::uint64_t pending_bytes_ = 0;
  std::uint64_t previous_interval_bytes_ = 0;
  std::int64_t interval_start_ = 0;
  std::int64_t last_update_ = 0;
  double smoothed_ = 0.0;
  bool smoothed_valid_ = false;
  double reported_ = 0.0;

  bool eta_valid_ = false;
  double eta_value_ = 0.0;  // seconds, as shown at eta_at_
  std::int64_t eta_at_ = 0;
};

}  // namespace vx::core::session
