/*
 * Tests Controller, which turns FetchLimits (tier, slots, the pointer's net settings, whether the
 * game runs) into request bounds, a target in flight, the lanes wanted and the streams per lane.
 * Observed link facts and regime switches then adjust these: HTTP/1.1 mode, a speed cap, buffering
 * mode and lane trials. Each table case runs init, then a setup that writes `observed` fields and
 * may call a method, then checks all five results. Further tests follow the target and saved
 * target across limit changes and caps, and check that the recorders only fill the current period.
 */
#include "core/net/controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

namespace vx::core::net {
namespace {

// max_inflight, conns and streams default to 0, which the cases treat as not set by the pointer.
FetchLimits limits(std::uint8_t tier, std::uint32_t slots, std::uint32_t max_inflight = 0, std::uint32_t conns = 0,
                   std::uint32_t streams = 0, bool game_running = false) {
  return FetchLimits{tier, slots, max_inflight, conns, streams, game_running};
}

// The five values expect() compares, in the order of its checks.
struct Expected {
  std::uint32_t lower, upper, target, lanes, streams;
};

struct Case {
  std::string_view why;
  FetchLimits limits;
  std::function<void(Controller&)> setup;  // runs after init
  Expected expected;
};

// Compares all five results and tags each failure with the case's text, so a table row that fails
// names itself.
void expect(const Controller& controller, const Expected& e, std::string_view why) {
  EXPECT_EQ(controller.bounds(), std::make_pair(e.lower, e.upper)) << why;
  EXPECT_EQ(controller.target(), e.target) << why;
  EXPECT_EQ(controller.lanes_wanted(), e.lanes) << why;
  EXPECT_EQ(controller.streams_per_lane(), e.streams) << why;
}

// Setup for cases that only need init.
const auto nothing = [](Controller&) {};

// Worked example from the first row: the standard row starts at 8 within [2, 12]. Its 3 default
// lanes x 4 streams also give 12, and 8 requests need 8 / 4 = 2 lanes.
TEST(Controller, LimitsAndRegimes) {
  const Case cases[] = {
      // Tiers without net settings.
      {"standard, 16 slots: target 8 in [2, 12], 2 of the 3 allowed lanes with 4 streams", limits(1, 16), nothing,
       {2, 12, 8, 2, 4}},
      {"low: 2 lanes x 3 streams cap the upper bound at 6", limits(0, 16), nothing, {2, 6, 4, 2, 2}},
      {"high: 4 lanes x 6 streams", limits(2, 32), nothing, {2, 24, 8, 2, 4}},
      {"a tier above 2 counts as standard", limits(9, 16), nothing, {2, 12, 8, 2, 4}},
      {"3 slots: one request on one lane", limits(1, 3), nothing, {1, 1, 1, 1, 1}},
      {"6 slots: slot cap 4", limits(1, 6), nothing, {2, 4, 4, 2, 2}},
      {"0 slots still allow one request", limits(1, 0), nothing, {1, 1, 1, 1, 1}},
      {"game running: standard bounds halve to [1, 6]", limits(1, 16, 0, 0, 0, true), nothing, {1, 6, 6, 2, 3}},
      {"game running with 3 slots", limits(1, 3, 0, 0, 0, true), nothing, {1, 1, 1, 1, 1}},
      // The pointer's net settings.
      {"max_inflight replaces the upper bound (above max_target)", limits(1, 32, 20, 4, 8), nothing,
       {2, 20, 8, 2, 4}},
      {"max_inflight below the initial target", limits(1, 16, 5), nothing, {2, 5, 5, 2, 3}},
      {"lanes x streams still cap max_inflight", limits(1, 32, 20), nothing, {2, 12, 8, 2, 4}},
      {"conns 1 is raised to min_lanes, streams 1", limits(1, 16, 0, 1, 1), nothing, {2, 2, 2, 2, 1}},
      {"conns and streams above 16 are cut to 16", limits(1, 1000, 300, 40, 40), nothing, {2, 256, 8, 2, 4}},
      {"6 conns of 2 streams: 4 lanes needed for 8", limits(1, 16, 0, 6, 2), nothing, {2, 12, 8, 4, 2}},
      {"2 conns of 2 streams", limits(1, 16, 0, 2, 2), nothing, {2, 4, 4, 2, 2}},
      // HTTP/1.1 compatibility mode.
      {"HTTP/1.1: target 6, one request per lane", limits(1, 16),
       [](Controller& c) { c.enter_http11(); }, {2, 6, 6, 6, 1}},
      {"HTTP/1.1 above 12.5 MB/s: upper 16", limits(1, 32),
       [](Controller& c) {
         // Only the 60-second peak is set, with no further call; the expected upper of 16 shows
         // the bound reads it after enter_http11.
         c.enter_http11();
         // One byte per second above 12,500,000 raises the HTTP/1.1 upper; the next case at
         // exactly that value keeps 6, so the threshold is strict.
         c.observed.peak_60s = 12'500'001.0;
       },
       {2, 16, 6, 6, 1}},
      {"HTTP/1.1 at exactly 12.5 MB/s: upper 6", limits(1, 32),
       [](Controller& c) {
         c.enter_http11();
         c.observed.peak_60s = 12'500'000.0;
       },
       {2, 6, 6, 6, 1}},
      {"HTTP/1.1 fast but 16 slots: the slot cap 14", limits(1, 16),
       [](Controller& c) {
         // A fast link would allow 16, but 16 slots give slot_cap 14, which caps the upper.
         c.enter_http11();
         c.observed.peak_60s = 20e6;
       },
       {2, 14, 6, 6, 1}},
      {"HTTP/1.1 with max_inflight 4", limits(1, 16, 4),
       [](Controller& c) { c.enter_http11(); }, {2, 4, 4, 4, 1}},
      {"HTTP/1.1 ignores the lanes x streams cap", limits(1, 16, 0, 2, 1),
       [](Controller& c) { c.enter_http11(); }, {2, 6, 6, 6, 1}},
      {"HTTP/1.1 while the game runs", limits(1, 16, 0, 0, 0, true),
       [](Controller& c) { c.enter_http11(); }, {1, 3, 3, 3, 1}},
      {"HTTP/1.1 forgets a lane-trial result", limits(1, 16),
       [](Controller& c) {
         // A lane trial result recorded before the switch is dropped by enter_http11: the expected
         // result is the plain HTTP/1.1 one, 6 lanes of one request.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 6;
         c.enter_http11();
       },
       {2, 6, 6, 6, 1}},
      // Speed cap.
      {"cap 1,000,000 B/s, 150 ms budget, default median size: 1 request", limits(1, 16),
       [](Controller& c) { c.set_cap(1'000'000, 150); }, {2, 12, 1, 1, 1}},
      {"cap 100,000,000 B/s, 150 ms: ceil(5.26) = 6", limits(1, 16),
       [](Controller& c) { c.set_cap(100'000'000, 150); }, {2, 12, 6, 6, 1}},
      {"cap with a known median size", limits(1, 16),
       [](Controller& c) {
         // Worked example: 10,000,000 B/s over a 300 ms budget is 3,000,000 bytes in flight, three
         // requests of the 1,000,000-byte median, each on its own lane with one stream.
         c.observed.median_size = 1'000'000;
         c.set_cap(10'000'000, 300);
       },
       {2, 12, 3, 3, 1}},
      {"cap too large to multiply: the slot cap", limits(1, 16),
       [](Controller& c) { c.set_cap(std::numeric_limits<std::uint64_t>::max(), 1'000'000); }, {2, 12, 14, 14, 1}},
      {"cap with many slots: at most 16", limits(1, 64),
       [](Controller& c) { c.set_cap(1'000'000'000'000, 1000); }, {2, 12, 16, 16, 1}},
      {"cap while the game runs: half the slot cap", limits(1, 16, 0, 0, 0, true),
       [](Controller& c) { c.set_cap(1'000'000'000'000, 1000); }, {1, 6, 7, 7, 1}},
      {"cap with a budget of 0 counts as 1 ms", limits(1, 16),
       [](Controller& c) { c.set_cap(5'700'000'000, 0); }, {2, 12, 2, 2, 1}},
      {"removing the cap restores the target", limits(1, 16),
       [](Controller& c) {
         // Setting a cap and then cap 0 brings back the target of 8 with the default 2 lanes of 4
         // streams.
         c.set_cap(1'000'000, 150);
         c.set_cap(0, 150);
       },
       {2, 12, 8, 2, 4}},
      // Slow link.
      {"slow link: upper 4", limits(1, 16),
       [](Controller& c) {
         // The flag alone changes nothing; apply_bounds recomputes the bounds and brings the upper
         // down to 4.
         c.observed.slow_link = true;
         c.apply_bounds();
       },
       {2, 4, 4, 2, 2}},
      {"slow link below 4 keeps its upper bound", limits(1, 5),
       [](Controller& c) {
         // 5 slots give slot_cap 3, already below the slow-link limit of 4, so 3 stays.
         c.observed.slow_link = true;
         c.apply_bounds();
       },
       {2, 3, 3, 2, 2}},
      {"slow link with more lanes helping: 4", limits(1, 16),
       [](Controller& c) {
         // Slow link and helping lanes together pin both bounds to 4; 5 lanes carry one stream
         // each.
         c.observed.slow_link = true;
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 5;
         c.apply_bounds();
       },
       {4, 4, 4, 5, 1}},
      // Buffering mode.
      {"buffering: objects per minute at 95,000 B/s", limits(1, 16),
       [](Controller& c) {
         // At 95,000 B/s with the default median size, buffering allows 2 requests.
         c.observed.throughput = 95'000.0;
         c.set_buffering(true);
       },
       {2, 2, 2, 2, 1}},
      {"buffering with a known median size", limits(1, 16),
       [](Controller& c) {
         // Worked example: 100,000 B/s x 60 s is 6,000,000 bytes a minute, six objects of the
         // 1,000,000-byte median, so both the upper and the target become 6, on 2 lanes of 3
         // streams.
         c.observed.throughput = 100'000.0;
         c.observed.median_size = 1'000'000;
         c.set_buffering(true);
       },
       {2, 6, 6, 2, 3}},
      {"buffering at 0 B/s: 1", limits(1, 16),
       [](Controller& c) {
         // No throughput at all still leaves one request, and the lower bound drops to 1 with it.
         c.observed.throughput = 0.0;
         c.set_buffering(true);
       },
       {1, 1, 1, 1, 1}},
      {"buffering with an unknown throughput changes nothing", limits(1, 16),
       [](Controller& c) { c.set_buffering(true); }, {2, 12, 8, 2, 4}},
      {"buffering on a fast link changes nothing", limits(1, 16),
       [](Controller& c) {
         // At 1e9 B/s the objects per minute exceed the standard row, so buffering leaves every
         // value as it was.
         c.observed.throughput = 1e9;
         c.set_buffering(true);
       },
       {2, 12, 8, 2, 4}},
      {"buffering switched off again", limits(1, 16),
       [](Controller& c) {
         // Switching buffering off restores the bounds [2, 12], but the expected target stays at
         // 2, the value it was clamped to while buffering.
         c.observed.throughput = 95'000.0;
         c.set_buffering(true);
         c.set_buffering(false);
       },
       {2, 12, 2, 2, 1}},
      // After a lane trial found that more lanes help.
      {"more lanes help: upper 2 x lanes found, lower 4, no lanes x streams cap", limits(1, 16),
       [](Controller& c) {
         // Worked example: 5 lanes found give an upper of 2 x 5 = 10 and a lower of 4; the target
         // of 8 over 5 lanes needs 2 streams each.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 5;
         c.apply_bounds();
       },
       {4, 10, 8, 5, 2}},
      {"more lanes help, lanes found counts at least 2 in the bounds", limits(1, 16),
       [](Controller& c) {
         // A single lane found counts as 2 for the bounds (upper 4), while lanes_wanted stays 1;
         // the target, clamped to 4, runs as 4 streams on it.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 1;
         c.apply_bounds();
       },
       {4, 4, 4, 1, 4}},
      {"more lanes help with max_inflight 30 and 64 slots", limits(1, 64, 30),
       [](Controller& c) {
         // 8 lanes give an upper of 16, below max_inflight 30; the target of 8 spreads as one
         // stream per lane.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 8;
         c.apply_bounds();
       },
       {4, 16, 8, 8, 1}},
      {"more lanes help while the game runs", limits(1, 16, 0, 0, 0, true),
       [](Controller& c) {
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 5;
         c.apply_bounds();
       },
       {4, 6, 6, 5, 2}},
      {"more lanes help, lanes are capped by max_trial_lanes", limits(1, 16),
       [](Controller& c) {
         // 12 lanes found are cut to the standard row's max_trial_lanes of 8.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 12;
         c.apply_bounds();
       },
       {4, 12, 8, 8, 1}},
      {"more lanes help and a trial for two more runs", limits(1, 16),
       [](Controller& c) {
         // No recompute call here, yet the bounds are [4, 8] and a running trial adds two lanes to
         // the 4 found: 6 lanes carry the target of 8 as 2 streams.
         c.observed.more_lanes_help = true;
         c.observed.lanes_found = 4;
         c.observed.lane_trial_running = true;
       },
       {4, 8, 8, 6, 2}},
      {"a first lane trial adds two lanes", limits(1, 16),
       [](Controller& c) { c.observed.lane_trial_running = true; }, {2, 12, 8, 4, 2}},
  };
  // A fresh controller per case, so no regime or observed value leaks into the next row.
  for (const Case& c : cases) {
    Controller controller;
    controller.init(c.limits);
    c.setup(controller);
    expect(controller, c.expected, c.why);
  }
}

// Limit changes clamp the current target and the saved target, but never raise them again.
TEST(Controller, LimitsChangedClampsTheTargetAndTheSavedTarget) {
  Controller controller;
  controller.init(limits(1, 16));
  EXPECT_EQ(controller.saved_target(), 8U);
  // 6 slots give slot_cap 4, which clamps both the target and the saved target from 8 to 4.
  controller.limits_changed(limits(1, 6));
  expect(controller, {2, 4, 4, 2, 2}, "6 slots");
  EXPECT_EQ(controller.saved_target(), 4U);
  // Loosening the limits raises only the bounds; the target of 4 stays where it was clamped.
  controller.limits_changed(limits(1, 16));
  expect(controller, {2, 12, 4, 2, 2}, "back to 16 slots: the target stays");
  controller.limits_changed(limits(1, 16, 0, 0, 0, true));
  expect(controller, {1, 6, 4, 2, 2}, "game running");
  // The low row's upper of 6, halved while the game runs, gives 3, and the target is clamped to
  // it.
  controller.limits_changed(limits(0, 16, 0, 0, 0, true));
  EXPECT_EQ(controller.table().max_target, 6U) << "the tier's row follows the limits";
  expect(controller, {1, 3, 3, 2, 2}, "low tier, game running");
  EXPECT_EQ(controller.limits(), limits(0, 16, 0, 0, 0, true));
}

// The saved target comes from the moment the first cap is set, not from init.
TEST(Controller, RemovingACapRestoresTheTargetFromJustBeforeIt) {
  Controller controller;
  controller.init(limits(1, 16));
  controller.observed.throughput = 95'000.0;
  controller.set_buffering(true);
  controller.set_buffering(false);
  ASSERT_EQ(controller.target(), 2U);
  // 1e12 B/s x 1 s is far beyond any request count, so the slot cap of 14 for 16 slots decides.
  controller.set_cap(1'000'000'000'000, 1000);
  EXPECT_EQ(controller.target(), 14U);
  // A second cap while one is active keeps the target saved by the first; only cap 0 restores it.
  controller.set_cap(2'000'000'000'000, 1000);
  controller.set_cap(0, 1000);
  EXPECT_EQ(controller.target(), 2U) << "the target when the first cap was set, not an older saved one";
}

TEST(Controller, RegimeSwitchesAreRecorded) {
  Controller controller;
  controller.init(limits(1, 16));
  EXPECT_FALSE(controller.http11_mode());
  EXPECT_FALSE(controller.buffering_mode());
  EXPECT_EQ(controller.speed_cap(), 0U);
  controller.enter_http11();
  controller.set_buffering(true);
  // A negative latency budget is stored as 1 ms, as the check below shows.
  controller.set_cap(1'000'000, -7);
  EXPECT_TRUE(controller.http11_mode());
  EXPECT_TRUE(controller.buffering_mode());
  EXPECT_EQ(controller.speed_cap(), 1'000'000U);
  EXPECT_EQ(controller.latency_budget_ms(), 1);
  // init resets the regimes: HTTP/1.1 mode is off and the cap is 0 again.
  controller.init(limits(1, 16));
  EXPECT_FALSE(controller.http11_mode()) << "init starts over";
  EXPECT_EQ(controller.speed_cap(), 0U);
}

TEST(Controller, RecordersOnlyFillThePeriod) {
  Controller controller;
  controller.init(limits(1, 16));
  // Each call counts an outcome; true also counts a stall, so three calls with two true give 3
  // outcomes and 2 stalls.
  controller.count_outcome(false);
  controller.count_outcome(true);
  controller.count_outcome(true);
  controller.count_bytes(1000);
  // Adding the largest uint64 to 1000 saturates instead of wrapping.
  controller.count_bytes(std::numeric_limits<std::uint64_t>::max());
  controller.mark_rate_limited();
  controller.mark_mass_stall();
  controller.request_reevaluation();
  const Controller::Period& period = controller.period();
  EXPECT_EQ(period.outcomes, 3U);
  EXPECT_EQ(period.stalls, 2U);
  EXPECT_EQ(period.bytes, std::numeric_limits<std::uint64_t>::max()) << "the byte count saturates";
  EXPECT_TRUE(period.rate_limited);
  EXPECT_TRUE(period.mass_stall);
  EXPECT_TRUE(controller.reevaluation_requested());
  // Recording and requesting reevaluation leave the bounds, target and lanes untouched.
  expect(controller, {2, 12, 8, 2, 4}, "nothing changes until a sample");
}

TEST(Controller, TierTableAndSlotCap) {
  const TierTable& low = tier_table(0);
  const TierTable& standard = tier_table(1);
  const TierTable& high = tier_table(2);
  // Each row compared in field order: initial, min and max target, min lanes, default lanes and
  // streams, max trial lanes, step.
  EXPECT_EQ((std::array{low.initial, low.min_target, low.max_target, low.min_lanes, low.default_lanes,
                        low.default_streams, low.max_trial_lanes, low.step}),
            (std::array<std::uint32_t, 8>{4, 2, 6, 2, 2, 3, 6, 1}));
  EXPECT_EQ((std::array{standard.initial, standard.min_target, standard.max_target, standard.min_lanes,
                        standard.default_lanes, standard.default_streams, standard.max_trial_lanes, standard.step}),
            (std::array<std::uint32_t, 8>{8, 2, 12, 2, 3, 4, 8, 2}));
  EXPECT_EQ((std::array{high.initial, high.min_target, high.max_target, high.min_lanes, high.default_lanes,
                        high.default_streams, high.max_trial_lanes, high.step}),
            (std::array<std::uint32_t, 8>{8, 2, 24, 2, 4, 6, 12, 2}));
  // Any tier above 2 gets the standard row itself, the same object, not a copy.
  EXPECT_EQ(&tier_table(3), &standard);
  EXPECT_EQ(tier_name(0), "low");
  EXPECT_EQ(tier_name(1), "standard");
  EXPECT_EQ(tier_name(2), "high");
  EXPECT_EQ(tier_name(200), "standard");
  // Slot caps for 0 to 6 slots: up to 3 slots allow one request, then 2, 3 and 4.
  const std::uint32_t caps[] = {1, 1, 1, 1, 2, 3, 4};
  for (std::uint32_t slots = 0; slots < 7; ++slots) EXPECT_EQ(slot_cap(slots), caps[slots]) << slots;
}

}  // namespace
}  // namespace vx::core::net
