#include "core/session/speed_meter.h"

#include <algorithm>
#include <cmath>

#include "core/engine_api.h"

namespace vx::core::session {
namespace {

constexpr std::int64_t k_point_spacing_ms = 1000;
constexpr std::int64_t k_interval_ms = 500;
// Share of the previous smoothed speed that is kept after one second.
constexpr double k_smoothing_per_s = 0.7;
// A new estimate replaces the shown one only when it differs by more than this share of it.
constexpr double k_replace_share = 0.15;
// Above this many seconds shown, a new estimate replaces the shown one at most once per k_long_replace_ms.
constexpr double k_long_eta_s = 3600.0;
constexpr std::int64_t k_long_replace_ms = 60'000;
// Up to this many seconds shown, the speed behind a new estimate is mostly that of the last minute.
constexpr double k_short_eta_s = 600.0;
constexpr std::int64_t k_min_long_window_ms = 600'000;

// The window of the speed behind a long estimate: 10 minutes, and on long downloads a twentieth of the active time.
// The history reaches a minute further back, so that rate() over that window finds a point at or before its start.
std::int64_t long_window_ms(std::int64_t active_ms) { return std::max(k_min_long_window_ms, active_ms / 20); }

std::int64_t history_span_ms(std::int64_t active_ms) { return long_window_ms(active_ms) + 60'000; }

std::int64_t whole_seconds_up(double seconds) {
  if (seconds >= static_cast<double>(k_max_eta_s)) return k_max_eta_s;
  return static_cast<std::int64_t>(std::ceil(seconds));
}

}  // namespace

void SpeedMeter::reset() { *this = SpeedMeter{}; }

void SpeedMeter::sample(std::int64_t now_ms, std::uint64_t total_bytes, bool active) {
  if (!started_) {
    started_ = true;
    warmup_until_ = now_ms + k_warmup_ms;
    last_tick_ = now_ms;
    last_total_ = total_bytes;
    interval_start_ = now_ms;
    last_update_ = now_ms;
    return;
  }

  const std::uint64_t delta = total_bytes > last_total_ ? total_bytes - last_total_ : 0;
  last_total_ = total_bytes;
  const std::int64_t gap = now_ms > last_tick_ ? now_ms - last_tick_ : 0;
  last_tick_ = now_ms;

  if (active && now_ms >= warmup_until_) {
    active_ms_ += gap;
    active_bytes_ += delta;
    if (history_.empty() || active_ms_ - last_point_ms_ >= k_point_spacing_ms) {
      history_.push_back(Point{active_ms_, active_bytes_});
      last_point_ms_ = active_ms_;
      const std::int64_t oldest_kept_ms = active_ms_ - history_span_ms(active_ms_);
      while (history_.size() > 2 && history_.front().active_ms < oldest_kept_ms) history_.pop_front();
    }
  }

  pending_bytes_ += delta;

  if (now_ms >= last_update_ + k_interval_ms) {
    const double seconds = static_cast<double>(now_ms - interval_start_) / 1000.0;
    double raw = seconds > 0.0 ? static_cast<double>(pending_bytes_ + previous_interval_bytes_) / seconds : 0.0;
    if (smoothed_valid_) {
      const double k = std::pow(k_smoothing_per_s, static_cast<double>(now_ms - last_update_) / 1000.0);
      raw = smoothed_ + (1.0 - k) * (raw - smoothed_);
    } else {
      smoothed_valid_ = true;
    }
    smoothed_ = raw;
    reported_ = raw;
    previous_interval_bytes_ = pending_bytes_;
    pending_bytes_ = 0;
    interval_start_ = last_update_;
    last_update_ = now_ms;
  }

  if (!active) reported_ = 0.0;
}

double SpeedMeter::rate(std::int64_t window_ms) const {
  if (history_.size() < 2 || active_ms_ == 0) return 0.0;
  const std::int64_t threshold = window_ms >= active_ms_ ? 0 : active_ms_ - window_ms;
  const Point* from = &history_.front();
  for (const Point& point : history_) {
    if (point.active_ms > threshold) break;
    from = &point;
  }
  if (from->active_ms == active_ms_) return 0.0;
  return static_cast<double>(active_bytes_ - from->active_bytes) * 1000.0 /
         static_cast<double>(active_ms_ - from->active_ms);
}

std::int64_t SpeedMeter::eta(std::int64_t now_ms, std::uint64_t remaining_bytes, bool reset) {
  if (reset) {
    eta_valid_ = false;
    return k_eta_none;
  }
  if (remaining_bytes == 0) return 0;
  if (active_ms_ < k_eta_min_active_ms || active_bytes_ < k_eta_min_active_bytes) return k_eta_forming;

  const std::int64_t long_window = long_window_ms(active_ms_);
  double shown = -1.0;
  double speed = 0.0;
  if (eta_valid_) {
    // The shown estimate counts down by itself between replacements.
    shown = std::max(0.0, eta_value_ - static_cast<double>(now_ms - eta_at_) / 1000.0);
    speed = shown > k_short_eta_s ? rate(long_window) : 0.7 * rate(60'000) + 0.3 * rate(10'000);
  } else {
    speed = rate(long_window);
  }

  if (speed > 0.0) {
    const double candidate = static_cast<double>(remaining_bytes) / speed + 5.0;
    const bool take = !eta_valid_ || (std::abs(candidate - shown) > k_replace_share * std::max(1.0, shown) &&
                                      (shown <= k_long_eta_s || now_ms - eta_at_ >= k_long_replace_ms));
    if (take) {
      eta_value_ = candidate;
      eta_at_ = now_ms;
      eta_valid_ = true;
      shown = candidate;
    }
  } else if (!eta_valid_) {
    return k_eta_forming;
  }
  return whole_seconds_up(shown);
}

}  // namespace vx::core::session
