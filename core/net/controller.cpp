/*
 * Decides how many requests to keep in flight and how to split them into connections and HTTP/2
 * streams. A Controller points at one row of k_tiers. bounds() combines that row with the limits,
 * the slot cap, the game flag, the modes and the Observed measurements into a range.
 * apply_bounds() moves target_ into that range, or replaces target_ outright while a speed cap is
 * set. init() must run first; lanes_wanted() and streams_per_lane() then derive connections and
 * streams from target_.
 */
#include "core/net/controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vx::core::net {

namespace {

// Rows follow TierTable's field order, so the standard row starts at 8 requests, ranges from 2 to
// 12, and defaults to 3 lanes of 4 streams.
constexpr std::array<TierTable, 3> k_tiers = {{
    {4, 2, 6, 2, 2, 3, 6, 1},
    {8, 2, 12, 2, 3, 4, 8, 2},
    {8, 2, 24, 2, 4, 6, 12, 2},
}};

constexpr std::uint32_t k_max_lanes = 16;
constexpr std::uint32_t k_max_streams = 16;

// The share a running game leaves: half of a value above 3, else 1.
std::uint32_t halved_for_game(std::uint32_t value) { return value > 3 ? value / 2 : 1; }

// Rounds up: ceil_div(9, 4) is 3.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

const TierTable& tier_table(std::uint8_t tier) { return k_tiers[tier <= 2 ? tier : 1]; }

std::string_view tier_name(std::uint8_t tier) {
  static constexpr std::array<std::string_view, 3> k_names = {"low", "standard", "high"};
  return k_names[tier <= 2 ? tier : 1];
}

std::uint32_t slot_cap(std::uint32_t slots) { return slots >= 4 ? slots - 2 : 1; }

std::uint32_t Controller::configured_lanes() const {
  if (limits_.conns == 0) return table_->default_lanes;
  return std::clamp(limits_.conns, table_->min_lanes, k_max_lanes);
}

std::uint32_t Controller::configured_streams() const {
  if (limits_.streams == 0) return table_->default_streams;
  return std::min(limits_.streams, k_max_streams);
}

void Controller::init(const FetchLimits& limits) {
  *this = Controller{};
  limits_ = limits;
  table_ = &tier_table(limits.tier);
  const auto [lower, upper] = bounds();
  target_ = std::clamp(table_->initial, lower, upper);
  saved_target_ = target_;
}

void Controller::limits_changed(const FetchLimits& limits) {
  limits_ = limits;
  table_ = &tier_table(limits.tier);
  apply_bounds();
  const auto [lower, upper] = bounds();
  // The saved target is clamped too, so removing a speed cap later cannot restore a value outside
  // the new bounds.
  saved_target_ = std::clamp(saved_target_, lower, upper);
}

std::pair<std::uint32_t, std::uint32_t> Controller::bounds() const {
  const TierTable& t = *table_;
  const std::uint32_t cap = slot_cap(limits_.slots);
  std::uint32_t lower = t.min_target;
  std::uint32_t upper = t.max_target;
  if (http11_mode_) {
    lower = 2;
    // streams_per_lane() is 1 in this mode, so this bound also limits connections. It rises from 6
    // to 16 only once the 60 s peak exceeds 12.5 MB/s.
    upper = observed.peak_60s > 12'500'000.0 ? 16 : 6;
    if (limits_.max_inflight != 0) upper = std::min(upper, limits_.max_inflight);
  } else {
    if (limits_.max_inflight != 0) upper = limits_.max_inflight;
    // Without a successful lane trial, the target cannot exceed what the configured lanes carry.
    // With standard defaults that is 3 lanes x 4 streams = 12.
    if (!observed.more_lanes_help) upper = std::min(upper, configured_lanes() * configured_streams());
  }
  upper = std::max<std::uint32_t>(std::min(cap, upper), 1);
  if (limits_.game_running) {
    upper = halved_for_game(upper);
    lower = halved_for_game(lower);
  }
  if (observed.more_lanes_help && !http11_mode_) {
    // Allows two requests per lane the trial found, counting within 2 to 16. At this step upper
    // and lower are both at least 4, even when the slot cap is lower.
    const std::uint32_t by_lanes = 2 * std::min(std::max<std::uint32_t>(observed.lanes_found, 2), k_max_lanes);
    upper = std::min(std::max<std::uint32_t>(cap, 4), std::min(by_lanes, std::max<std::uint32_t>(upper, 4)));
    lower = std::max<std::uint32_t>(lower, 4);
  }
  if (observed.slow_link && (observed.more_lanes_help || upper > 4)) upper = 4;
  if (buffering_mode_ && observed.throughput >= 0.0) {
    // Objects that arrive per minute at the measured throughput.
    const double per_minute =
        observed.throughput * 60.0 / static_cast<double>(std::max<std::uint64_t>(observed.median_size, 1));
    // Example: at 1,000,000 B/s with the default median of 2,850,000 bytes, about 21.05 objects
    // arrive per minute, so upper becomes min(21, upper).
    const double bounded = std::clamp(std::floor(per_minute), 1.0, static_cast<double>(upper));
    upper = static_cast<std::uint32_t>(bounded);
  }
  lower = std::min(lower, upper);
  return {lower, upper};
}

void Controller::apply_bounds() {
  if (speed_cap_ > 0) {
    std::uint32_t limit = slot_cap(limits_.slots);
    if (limits_.game_running) limit = halved_for_game(limit);
    limit = std::min(limit, k_max_streams);
    // Requests needed to keep the capped rate flowing across the latency budget: cap x budget / (median x 1000).
    constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
    const auto budget = static_cast<std::uint64_t>(latency_budget_ms_);
    const std::uint64_t median = std::max<std::uint64_t>(observed.median_size, 1);
    std::uint64_t need = limit;
    std::uint64_t bytes = 0;
    std::uint64_t per_request = 0;
    // If cap x budget overflows, need stays at limit. Example: a cap of 50,000,000 B/s and a
    // budget of 300 ms, with the default median, give 15,000,000,000 / 2,850,000,000, which rounds
    // up to 6.
    if (!__builtin_mul_overflow(speed_cap_, budget, &bytes)) {
      if (__builtin_mul_overflow(median, std::uint64_t{1000}, &per_request)) per_request = k_u64_max;
      need = bytes / per_request + (bytes % per_request != 0 ? 1 : 0);
    }
    // The cap path skips bounds(): only the slot cap, the game halving and 16 limit it.
    target_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(need, 1)));
    return;
  }
  const auto [lower, upper] = bounds();
  target_ = std::clamp(target_, lower, upper);
}

std::uint32_t Controller::lanes_wanted() const {
  if (speed_cap_ > 0 || http11_mode_) return std::clamp(target_, std::uint32_t{1}, k_max_lanes);
  const std::uint32_t trial = observed.lane_trial_running ? 2 : 0;
  if (observed.more_lanes_help) {
    const std::uint32_t most = std::min(table_->max_trial_lanes, k_max_lanes);
    // After a successful trial, uses the lanes that trial found, plus two while a new trial runs,
    // up to the row's max_trial_lanes.
    return std::clamp(std::min(most, std::min(observed.lanes_found, k_max_lanes) + trial), std::uint32_t{1},
                      k_max_lanes);
  }
  const std::uint32_t base = configured_lanes();
  const std::uint32_t needed = ceil_div(target_, configured_streams());
  // Example with standard defaults (3 lanes, 4 streams): target 8 needs ceil(8/4) = 2 lanes,
  // raised to min_lanes if lower. If more lanes were needed than configured, the configured count
  // is used.
  const std::uint32_t lanes = (base < needed ? base : std::max(needed, table_->min_lanes)) + trial;
  return std::clamp(std::min(target_, lanes), std::uint32_t{1}, k_max_lanes);
}

std::uint32_t Controller::streams_per_lane() const {
  if (speed_cap_ > 0 || http11_mode_) return 1;
  return std::max<std::uint32_t>(ceil_div(target_, lanes_wanted()), 1);
}

void Controller::enter_http11() {
  if (http11_mode_) return;
  http11_mode_ = true;
  observed.more_lanes_help = false;
  observed.lanes_found = 0;
  observed.lane_trial_running = false;
  slow_start_ = false;
  step_probe_ = false;
  cooldown_ = 0;
  // Starts from 6 before apply_bounds clamps it. saved_target_ then matches, so no target from
  // before the switch is restored later.
  target_ = 6;
  apply_bounds();
  saved_target_ = target_;
}

void Controller::set_buffering(bool on) {
  buffering_mode_ = on;
  apply_bounds();
}

void Controller::set_cap(std::uint64_t bytes_per_s, std::int64_t latency_budget_ms) {
  const bool had_cap = speed_cap_ > 0;
  // The target from before the cap comes back when the cap is removed; while recovering from a mass stall the
  // saved target already holds the one from before the stall.
  if (bytes_per_s > 0 && !had_cap && !recovering_) saved_target_ = target_;
  speed_cap_ = bytes_per_s;
  latency_budget_ms_ = std::max<std::int64_t>(latency_budget_ms, 1);
  if (bytes_per_s == 0 && had_cap) target_ = saved_target_;
  apply_bounds();
}

void Controller::count_outcome(bool stall) {
  if (period_.outcomes < std::numeric_limits<std::uint32_t>::max()) ++period_.outcomes;
  if (stall && period_.stalls < std::numeric_limits<std::uint32_t>::max()) ++period_.stalls;
}

void Controller::count_bytes(std::uint64_t bytes) {
  period_.bytes = bytes > std::numeric_limits<std::uint64_t>::max() - period_.bytes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : period_.bytes + bytes;
}

void Controller::mark_rate_limited() { period_.rate_limited = true; }

void Controller::mark_mass_stall() { period_.mass_stall = true; }

void Controller::request_reevaluation() { reevaluate_ = true; }

}  // namespace vx::core::net
