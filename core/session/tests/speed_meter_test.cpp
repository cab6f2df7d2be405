/*
 * Tests drive SpeedMeter through a Session helper that feeds it cumulative byte totals at fixed
 * ticks. They check the warm-up before an estimate forms, the countdown, and the rules for
 * replacing a shown estimate. They also check the rate over a window of active time, how long
 * history points are kept, the smoothed reported speed, and reset. Time counts as active only for
 * samples flagged active, and eta takes a held flag that yields k_eta_none. The last tests cover
 * fill_verify_status, which turns VerifyProgress into engine status, and shown_part, which maps an
 * item index to a part number.
 */
#include "core/session/speed_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/engine_api.h"
#include "core/plan/plan_index.h"
#include "core/session/progress.h"

namespace vx::core::session {
namespace {

// Bytes in a mebibyte, 2^20; the warm-up needs 4 MiB of active bytes before an estimate can form.
constexpr std::uint64_t k_mib = 1'048'576;

// A session that samples every `step_ms` from `start_ms`, as the session publishes its status.
struct Session {
  // Samples once at construction, so the meter has a baseline clock and total before the first
  // step.
  explicit Session(std::int64_t start_ms = 0, std::uint64_t start_total = 0) : now(start_ms), total(start_total) {
    meter.sample(now, total, true);
  }
  // Moves the clock and the cumulative total together, so the meter sees a tick that never goes
  // back and a total that never falls; tests that need either call meter.sample directly.
  void step(std::int64_t ms, std::uint64_t bytes, bool active = true) {
    now += ms;
    total += bytes;
    meter.sample(now, total, active);
  }

  SpeedMeter meter;
  // Clock of the latest sample in ms; total is the cumulative byte count passed with it.
  std::int64_t now;
  std::uint64_t total;
};

// One megabyte per second in samples of 100 ms. The first active sample comes at 3000 ms with 100 ms of active
// time; each later one adds 100 ms, so at tick t the meter has t - 2900 ms and (t - 2900) * 1000 bytes active.
constexpr std::uint64_t k_steady_bytes_per_100ms = 100'000;
// The first tick with 10 s of active time.
constexpr std::int64_t k_steady_first_estimate_ms = 12'900;

// Steps of 100 ms at 1 MB/s until the clock reaches until_ms. When until_ms is a whole number of
// steps ahead, it stops exactly on it: from 0 to 12,900 takes 129 steps.
void run_steady_until(Session& session, std::int64_t until_ms) {
  while (session.now < until_ms) session.step(100, k_steady_bytes_per_100ms);
}

// Steps each case in 100 ms samples until eta first returns a non-negative value, then checks that
// tick. In the 327,680 B/s case, 4 MiB / 32,768 B per sample is 128 active samples. The first
// comes at 3000 ms, so the 128th is at 3000 + 127 × 100 = 15,700 ms, already past 10 s of active
// time.
TEST(SpeedMeterEta, FormsOnlyAfterTheWarmUpTenActiveSecondsAndFourMebibytes) {
  struct Case {
    std::int64_t start_ms;
    std::uint64_t warmup_burst;     // bytes in the first 100 ms of the session
    std::uint64_t bytes_per_100ms;  // after that
    std::int64_t pause_from_ms;     // samples in [pause_from_ms, pause_to_ms) are not active
    std::int64_t pause_to_ms;
    std::int64_t first_estimate_ms;
    const char* comment;
  };
  const Case cases[] = {
      {0, 0, 100'000, 0, 0, 12'900, "1 MB/s: the 10 s of active time come last, counted from 3 s"},
      {50'000, 0, 100'000, 0, 0, 62'900, "the warm-up runs from the session's first sample, not from tick 0"},
      {0, 0, 32'768, 0, 0, 15'700, "327,680 B/s: 4 MiB come last, exactly 4 MiB after 128 active samples"},
      {0, 100 * k_mib, 32'768, 0, 0, 15'700, "bytes received during the warm-up do not count"},
      {0, 0, 100'000, 5000, 8000, 15'900, "paused samples add no active time"},
  };
  // So much is left that a formed estimate is far from 0 and cannot be mistaken for the end.
  constexpr std::uint64_t k_remaining = 1'000'000'000'000;
  for (const Case& c : cases) {
    Session session(c.start_ms);
    bool first = true;
    std::int64_t formed_at = -1;
    // Gives up after 100 s of session time; formed_at then stays -1 and the final check fails.
    while (formed_at < 0 && session.now < c.start_ms + 100'000) {
      // Counts from the session start to the sample about to be taken, so pause bounds are
      // relative to start_ms.
      const std::int64_t tick = session.now + 100 - c.start_ms;
      // In the pause case, ticks 5000 to 7900 are inactive: 30 samples, which move the first
      // estimate 3000 ms past the steady 12,900.
      const bool active = tick < c.pause_from_ms || tick >= c.pause_to_ms;
      session.step(100, c.bytes_per_100ms + (first ? c.warmup_burst : 0), active);
      first = false;
      // Passing !active as the held flag makes an inactive sample expect k_eta_none, and an active
      // one before the warm-up ends expect k_eta_forming.
      const std::int64_t eta = session.meter.eta(session.now, k_remaining, !active);
      if (eta >= 0) {
        formed_at = session.now;
      } else {
        ASSERT_EQ(eta, active ? k_eta_forming : k_eta_none) << c.comment << " at " << session.now;
      }
    }
    EXPECT_EQ(formed_at, c.first_estimate_ms) << c.comment;
  }
}

// Downloads 1 GB in 100 ms steps. The first estimate must form at 12.9 s and then drop exactly one
// second per second of clock, never rising, until the last 30 s.
TEST(SpeedMeterEta, SteadyDownloadCountsDownOneSecondPerSecondWithoutReplacement) {
  struct Case {
    std::uint64_t slow_bytes_per_100ms;  // in even seconds
    std::uint64_t fast_bytes_per_100ms;  // in odd seconds
    std::int64_t first_eta_s;
    const char* comment;
  };
  const Case cases[] = {
      {100'000, 100'000, 993, "constant 1 MB/s: 987.1 s left at 12.9 s, plus 5 s, rounded up"},
      {88'000, 112'000, 992,
       "1 MB/s on average, 12 % slower and faster by turns each second: each new estimate is off by up to a "
       "second or so, well within 15 %"},
  };
  constexpr std::uint64_t k_size = 1'000'000'000;
  for (const Case& c : cases) {
    Session session;
    std::int64_t formed_at = -1;
    std::int64_t first_eta = -1;
    std::int64_t previous = -1;
    while (session.total < k_size) {
      // Whole seconds of session clock alternate: even ones use the slow rate, odd ones the fast
      // rate.
      const bool slow = (session.now / 1000) % 2 == 0;
      // The last step is clamped so the total lands exactly on k_size.
      session.step(100, std::min(slow ? c.slow_bytes_per_100ms : c.fast_bytes_per_100ms, k_size - session.total));
      const std::int64_t eta = session.meter.eta(session.now, k_size - session.total, false);
      if (session.total == k_size) {
        EXPECT_EQ(eta, 0) << c.comment;
        break;
      }
      // A negative value means the estimate is still forming.
      if (eta < 0) continue;
      if (formed_at < 0) {
        formed_at = session.now;
        first_eta = eta;
        EXPECT_EQ(eta, c.first_eta_s) << c.comment;
      }
      // In the last seconds one second is more than 15 % of what is left, and a new estimate may be taken.
      if (eta <= 30) continue;
      if (previous >= 0) {
        // A shown estimate may only fall while more than 30 s are left.
        ASSERT_LE(eta, previous) << c.comment << " at " << session.now;
      }
      previous = eta;
      const std::int64_t elapsed_ms = session.now - formed_at;
      // At each whole second after forming, the value must be the first one minus the elapsed
      // seconds; 5 s after 993 it must read 988.
      if (elapsed_ms % 1000 == 0) {
        ASSERT_EQ(eta, first_eta - elapsed_ms / 1000) << c.comment << " at " << session.now;
      }
    }
    EXPECT_EQ(formed_at, k_steady_first_estimate_ms) << c.comment;
    // previous only takes values above 30, so 31 is the last value seen when the countdown was
    // never replaced.
    EXPECT_EQ(previous, 31) << c.comment << ": the countdown ran to its end";
  }
}

// Each scenario starts from a steady 1 MB/s download at its first estimate (tick t0 = 12.9 s) and then asks for
// estimates at later ticks (the download going on at 1 MB/s) with the remaining bytes given, so that each new
// candidate estimate is remaining / 1 MB/s + 5 s exactly.
TEST(SpeedMeterEta, ReplacesTheShownEstimateOnlyPastFifteenPercentAndOnceAMinuteAboveAnHour) {
  // after_ms counts from the first estimate at 12.9 s; steps with equal after_ms query again at
  // the same tick.
  struct Step {
    std::int64_t after_ms;  // after t0
    std::uint64_t remaining;
    std::int64_t expected;
    const char* comment;
  };
  struct Scenario {
    std::vector<Step> steps;
  };
  // In scenario 1, 5005 is shown, which is above an hour, so the 10,005 candidate waits. By 59.9 s
  // the shown value is 5005 − 59.9 = 4945.1, rounded up to 4946. Scenario 3 tests both edges of
  // the 15 % band: 1600 × 1.15 = 1840 and 1600 × 0.85 = 1360 are rejected. Once 1359 is shown,
  // 1600 exceeds 1359 × 1.15 ≈ 1562.9 and is taken.
  const Scenario scenarios[] = {
      {{
          {0, 5'000'000'000, 5005, "formed"},
          {1000, 10'000'000'000, 5004, "more than an hour shown: a twice as long candidate waits"},
          {59'900, 10'000'000'000, 4946, "still within the minute"},
          {60'000, 10'000'000'000, 10'005, "a minute after the shown one was set"},
          {61'000, 5'000'000'000, 10'004, "a shorter candidate waits as well"},
          {119'900, 5'000'000'000, 9946, "still within the minute"},
          {120'000, 5'000'000'000, 5005, "a minute later"},
      }},
      {{
          {0, 3'596'000'000, 3601, "formed"},
          {0, 5'000'000'000, 3601, "3601 s shown is more than an hour"},
          {1000, 5'000'000'000, 5005, "3600 s shown: a new candidate is taken at once"},
      }},
      {{
          {0, 1'595'000'000, 1600, "formed"},
          {0, 1'835'000'000, 1600, "a candidate exactly 15 % longer is not taken"},
          {0, 1'355'000'000, 1600, "a candidate exactly 15 % shorter is not taken"},
          {0, 1'354'000'000, 1359, "a shorter one is"},
          {0, 1'595'000'000, 1600, "and so is one more than 15 % longer"},
          {0, 1'836'000'000, 1841, "a longer one is"},
      }},
  };
  // A fresh session per scenario, since earlier steps decide which estimate is shown.
  for (const Scenario& scenario : scenarios) {
    Session session;
    run_steady_until(session, k_steady_first_estimate_ms);
    for (const Step& step : scenario.steps) {
      // Only moves the clock forward; the remaining bytes are given directly, while the total
      // keeps growing at 1 MB/s.
      run_steady_until(session, k_steady_first_estimate_ms + step.after_ms);
      EXPECT_EQ(session.meter.eta(session.now, step.remaining, false), step.expected) << step.comment;
    }
  }
}

// 1 MB/s for 100.1 s of active time, 2 MB/s for 50 s, 4 MB/s for 10 s: 1.5 MB/s over everything, 2.33 MB/s over the
// last minute and 4 MB/s over the last 10 s.
TEST(SpeedMeterEta, TheSpeedBehindTenMinutesOrLessIsMostlyTheLastMinutes) {
  // first_eta comes from the ten-minute speed, and second_eta from the speed chosen once first_eta
  // is shown. With the blend 0.7 × 2.33 + 0.3 × 4 ≈ 2.83 MB/s, 1.2 GB takes about 423.5 s; adding
  // 5 s and rounding up gives 429. At 1.5 MB/s, 1.8 GB gives 1200 + 5 = 1205.
  struct Case {
    std::uint64_t first_remaining;
    std::int64_t first_eta;
    std::uint64_t second_remaining;
    std::int64_t second_eta;
    const char* comment;
  };
  const Case cases[] = {
      {300'000'000, 205, 1'200'000'000, 429,
       "205 s shown: 0.7 of the last minute's speed and 0.3 of the last 10 s's, 2.83 MB/s"},
      {1'200'000'000, 805, 1'800'000'000, 1205, "805 s shown: the speed over the last 10 minutes, 1.5 MB/s"},
  };
  for (const Case& c : cases) {
    // Phases end by active_ms rather than the clock, so the speeds in the heading are per second
    // of active time.
    Session session;
    while (session.meter.active_ms() < 100'100) session.step(100, 100'000);
    while (session.meter.active_ms() < 150'100) session.step(100, 200'000);
    while (session.meter.active_ms() < 160'100) session.step(100, 400'000);
    // 300 MB at 1.5 MB/s is 200 s, plus 5 s: 205.
    EXPECT_EQ(session.meter.eta(session.now, c.first_remaining, false), c.first_eta)
        << c.comment << ": a first estimate uses the speed over the last 10 minutes";
    EXPECT_EQ(session.meter.eta(session.now, c.second_remaining, false), c.second_eta) << c.comment;
  }
}

TEST(SpeedMeterEta, AnEstimateThatRunsOutWhileNothingArrivesShowsZero) {
  // At 13 s, 15 MB left at 1 MB/s gives 15 + 5 = 20 s.
  Session session;
  // At 13 s the newest history point is at the newest sample.
  run_steady_until(session, 13'000);
  ASSERT_EQ(session.meter.eta(session.now, 15'000'000, false), 20);
  // Two minutes of active time without a byte: no speed over the last minute, and the 20 s have run out.
  session.step(120'000, 0);
  EXPECT_EQ(session.meter.rate(60'000), 0.0);
  EXPECT_EQ(session.meter.eta(session.now, 15'000'000, false), 0) << "never below 0, which would read as forming";
}

// Holds the download for 30 s (300 steps of 100 ms without bytes) at 20 s, where 980 MB are left
// and 980 + 5 = 985 is shown. It then resumes with one 100 ms step at 1 MB/s.
TEST(SpeedMeterEta, NoEstimateWhileHeldAndFormedAgainFromTheHistoryAfterwards) {
  struct Case {
    bool active;  // while held: paused (not active), or the network not online (active, no bytes arriving)
    std::int64_t active_ms_after;
    std::int64_t eta_after;
    const char* comment;
  };
  const Case cases[] = {
      {false, 17'200, 985, "paused: the history still says 1 MB/s, 979.9 MB are left"},
      {true, 47'200, 2705, "reconnecting: 30 s of active time without bytes, 17.1 MB in 47.1 s"},
  };
  constexpr std::uint64_t k_size = 1'000'000'000;
  for (const Case& c : cases) {
    Session session;
    run_steady_until(session, 20'000);
    ASSERT_EQ(session.meter.eta(session.now, k_size - session.total, false), 985) << c.comment;
    ASSERT_GT(session.meter.reported(), 0.0) << c.comment;
    for (int i = 0; i < 300; ++i) {
      session.step(100, 0, c.active);
      // The held flag gives k_eta_none throughout the hold, whether the samples are active or not.
      EXPECT_EQ(session.meter.eta(session.now, k_size - session.total, true), k_eta_none) << c.comment;
      if (!c.active) {
        ASSERT_EQ(session.meter.reported(), 0.0) << c.comment << " at " << session.now;
      }
    }
    session.step(100, k_steady_bytes_per_100ms);
    // Paused samples add no active time: 17,100 ms at 20 s plus the resuming 100 ms gives 17,200.
    // Active samples add their 30 s even without bytes, giving 47,200.
    EXPECT_EQ(session.meter.active_ms(), c.active_ms_after) << c.comment;
    // 17.1 MB of active bytes at 20 s, plus 100 kB from the resuming step, in both cases.
    EXPECT_EQ(session.meter.active_bytes(), 17'200'000U) << c.comment;
    EXPECT_EQ(session.meter.eta(session.now, k_size - session.total, false), c.eta_after) << c.comment;
  }
}

TEST(SpeedMeterEta, ResetStartsANewWarmUp) {
  Session session;
  run_steady_until(session, 20'000);
  ASSERT_GE(session.meter.eta(session.now, 1'000'000'000, false), 0);
  // Reset clears the counters, the history and the reported speed.
  session.meter.reset();
  EXPECT_EQ(session.meter.active_ms(), 0);
  EXPECT_EQ(session.meter.active_bytes(), 0U);
  EXPECT_EQ(session.meter.reported(), 0.0);
  EXPECT_EQ(session.meter.rate(10'000), 0.0);
  const std::int64_t start = session.now;
  // Sets a new baseline at the current clock and total, as the Session constructor does, so the
  // warm-up counts from here.
  session.meter.sample(start, session.total, true);
  while (session.meter.eta(session.now, 1'000'000'000, false) == k_eta_forming) session.step(100, 100'000);
  // The warm-up repeats in full: the first estimate comes the same 12.9 s after the new baseline.
  EXPECT_EQ(session.now, start + k_steady_first_estimate_ms);
}

TEST(SpeedMeterEta, EndsAtZeroAndCapsAnAbsurdEstimate) {
  Session session;
  // Brings the session to 3 s with exactly 4 MiB.
  session.step(3000, 4 * k_mib);
  EXPECT_EQ(session.meter.eta(session.now, 0, false), 0) << "nothing left is 0 s, even before an estimate";
  // One byte in 10^12 ms after 4 MiB: an estimate beyond any clock.
  session.step(1'000'000'000'000, 1);
  // The largest unsigned 64-bit remaining count makes the raw estimate far exceed any time, so it
  // must be clamped to k_max_eta_s.
  EXPECT_EQ(session.meter.eta(session.now, std::numeric_limits<std::uint64_t>::max(), false), k_max_eta_s);
}

// Total bytes grow with the square of the active time after the warm-up (a² / 1000 bytes at a ms), sampled every
// 1000 ms, so that history points sit at every whole second of active time and the rate from a point at p ms to
// the newest at a ms is exactly a + p bytes per second.
struct SquareRun {
  // Two zero-byte steps of 1000 ms bring the clock to 2000 ms. The next step, at 3000 ms, is then
  // the first with active time, and it adds a full 1000 ms.
  SquareRun() : session(0) {
    session.step(1000, 0);
    session.step(1000, 0);
  }
  void run_until_active(std::int64_t active_ms) {
    while (session.meter.active_ms() < active_ms) {
      // a is the active time after this step, and the step brings the total to a² / 1000; at a =
      // 2000 ms that is 4000 bytes.
      const auto a = static_cast<std::uint64_t>(session.meter.active_ms() + 1000);
      session.step(1000, a * a / 1000 - session.total);
    }
  }
  // The active time of the oldest history point.
  [[nodiscard]] std::int64_t oldest_point_ms() const {
    // An unbounded window reaches the oldest point p, where the rate is a + p, so subtracting a
    // leaves p. A rate of 11,000 at a = 10,000 means p = 1000.
    return static_cast<std::int64_t>(session.meter.rate(std::numeric_limits<std::int64_t>::max())) -
           session.meter.active_ms();
  }

  Session session;
};

// At 3900 ms the meter has 1000 ms of active time but only one point, and a rate needs two.
TEST(SpeedMeterRate, NeedsTwoPoints) {
  Session session;
  run_steady_until(session, 3900);
  ASSERT_EQ(session.meter.active_ms(), 1000);
  EXPECT_EQ(session.meter.rate(60'000), 0.0) << "one point, at 100 ms of active time";
  session.step(100, k_steady_bytes_per_100ms);
  // The second point comes 1000 ms later with 1 MB more, which is exactly 1,000,000 B/s.
  EXPECT_EQ(session.meter.rate(60'000), 1'000'000.0) << "a second point, 1000 ms later";
}

// At a = 10,000 the rate from point p is 10,000 + p. A 1500 ms window starts at 8500, takes the
// point at 8000 and gives 18,000.
TEST(SpeedMeterRate, StartsAtTheLastPointNotAfterTheWindowStart) {
  SquareRun run;
  EXPECT_EQ(run.session.meter.rate(1000), 0.0) << "no history";
  run.run_until_active(1000);
  EXPECT_EQ(run.session.meter.rate(1000), 0.0) << "one point";
  run.run_until_active(10'000);
  struct Case {
    std::int64_t window_ms;
    double expected;
    const char* comment;
  };
  const Case cases[] = {
      {0, 0.0, "the window starts at the newest point itself"},
      {1000, 19'000.0, "a point exactly at the window's start is used"},
      {1500, 18'000.0, "else the last one before it"},
      {5000, 15'000.0, ""},
      {9000, 11'000.0, "the oldest point, at 1000 ms, exactly at the start"},
      {9001, 11'000.0, "no point before the start: the oldest"},
      {10'000, 11'000.0, "a window of all the active time"},
      {std::numeric_limits<std::int64_t>::max(), 11'000.0, "a window longer than the active time"},
  };
  for (const Case& c : cases) EXPECT_EQ(run.session.meter.rate(c.window_ms), c.expected) << c.comment;
}

// Points older than max(11 minutes, active time / 20 + 1 minute) are dropped. At 12,020,000 ms the
// span is 601,000 + 60,000 = 661,000, so the oldest kept point is at 11,359,000.
TEST(SpeedMeterHistory, KeepsElevenMinutesOrATwentiethOfTheActiveTimePlusAMinute) {
  struct Case {
    std::int64_t active_ms;
    std::int64_t oldest_ms;
    const char* comment;
  };
  const Case cases[] = {
      {10'000, 1000, "short: all points"},
      {660'000, 1000, "11 minutes: still all"},
      {661'000, 1000, "a point exactly 11 minutes old stays"},
      {662'000, 2000, "an older one goes"},
      {12'000'000, 11'340'000, "a twentieth of the active time is 10 minutes: 11 minutes"},
      {12'020'000, 11'359'000, "then a twentieth plus a minute"},
      {13'000'000, 12'290'000, "650 s plus a minute"},
  };
  // One run serves all cases, so they must come in order of rising active time.
  SquareRun run;
  for (const Case& c : cases) {
    run.run_until_active(c.active_ms);
    ASSERT_EQ(run.session.meter.active_ms(), c.active_ms);
    EXPECT_EQ(run.oldest_point_ms(), c.oldest_ms) << c.comment;
  }
}

TEST(SpeedMeterHistory, TheTwoNewestPointsStayHoweverOld) {
  SquareRun run;
  run.run_until_active(1000);
  // One sample after a long gap: two points, the older far outside the history's span.
  const std::uint64_t a = 2'001'000;
  // Keeps the total on the square curve, a² / 1000 at a = 2,001,000, after a single 2,000,000 ms
  // step.
  run.session.step(2'000'000, a * a / 1000 - run.session.total);
  ASSERT_EQ(run.session.meter.active_ms(), 2'001'000);
  EXPECT_EQ(run.oldest_point_ms(), 1000);
  run.run_until_active(2'002'000);
  EXPECT_EQ(run.oldest_point_ms(), 2'001'000) << "a third point lets the old one go";
}

// Calls meter.sample directly; session.now and session.total stay at the 4000 ms sample, so each
// call below is relative to it.
TEST(SpeedMeterHistory, IgnoresAFallingTotalAndABackwardTick) {
  Session session;
  run_steady_until(session, 4000);
  ASSERT_EQ(session.meter.active_ms(), 1100);
  ASSERT_EQ(session.meter.active_bytes(), 1'100'000U);
  // A total 500 kB below the last one adds 100 ms but no bytes.
  session.meter.sample(session.now + 100, session.total - 500'000, true);
  EXPECT_EQ(session.meter.active_ms(), 1200);
  EXPECT_EQ(session.meter.active_bytes(), 1'100'000U) << "a smaller total adds nothing";
  // Bytes count from the fallen total: 600 kB above it, so 1.1 MB + 600 kB = 1.7 MB.
  session.meter.sample(session.now + 200, session.total + 100'000, true);
  EXPECT_EQ(session.meter.active_bytes(), 1'700'000U) << "counting goes on from the smaller total";
  // A clock of 3000 is before the last tick of 4200, so it adds no time; the 100 kB above the last
  // total still counts.
  session.meter.sample(session.now - 1000, session.total + 200'000, true);
  EXPECT_EQ(session.meter.active_ms(), 1300) << "a tick before the previous one adds no time";
  EXPECT_EQ(session.meter.active_bytes(), 1'800'000U);
}

// Each half-second interval that ends moves the smoothed speed towards the measured one by 1 −
// 0.7^s, where s is the seconds since the previous interval ended. At 1000 ms that gives 1,000,000
// + (1 − 0.7^0.5) × (1,500,000 − 1,000,000) ≈ 1,081,670.
TEST(SpeedMeterReported, SmoothedOverHalfSecondIntervalsAndZeroWhileNotActive) {
  struct Sample {
    std::int64_t now_ms;
    std::uint64_t total;
    bool active;
    double reported;
    const char* comment;
  };
  const Sample samples[] = {
      {0, 0, true, 0.0, "first sample"},
      {300, 300'000, true, 0.0, "no interval has ended"},
      {500, 500'000, true, 1'000'000.0, "the first interval is taken as it is: 500,000 B in 0.5 s"},
      {1000, 1'500'000, true, 1'081'669.9867329623,
       "1.5 MB in the last two intervals (1 s), moved towards by 1 - 0.7^0.5"},
      {1200, 1'700'000, false, 0.0, "not active: 0 at once"},
      {1500, 1'800'000, false, 0.0, "the smoothing goes on (1.3 MB/s measured) but 0 is shown"},
      {1700, 1'900'000, true, 0.0, "active again: 0 until the next interval ends"},
      {2000, 2'000'000, true, 1'016'497.0119403341, "500 kB/s measured, smoothed from 1,117,332 B/s"},
      {3000, 2'000'000, true, 751'547.9083582339, "1 s since the last interval: moved towards by 1 - 0.7"},
  };
  // A bare meter without Session, so its first sample is the one at 0 with a total of 0.
  SpeedMeter meter;
  for (const Sample& s : samples) {
    meter.sample(s.now_ms, s.total, s.active);
    EXPECT_NEAR(meter.reported(), s.reported, 1e-6) << s.comment;
  }
}

// speed is checked bytes per second of elapsed time; 50 MiB in 10 s is 5,242,880 B/s. A time left
// appears only from 64 MiB checked. disk_done_bytes is capped at total, while speed still uses the
// uncapped count: 120 MiB / 10 s.
TEST(VerifyStatus, SpeedAndTimeLeftOfAVerification) {
  struct Case {
    VerifyProgress progress;
    std::uint64_t disk_done;
    double speed;
    std::int64_t eta_s;
    const char* comment;
  };
  constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {{104'857'600, 52'428'800, 10'000},
       52'428'800,
       5'242'880.0,
       k_eta_forming,
       "half of 100 MiB in 10 s: 5 MiB/s, but below 64 MiB checked no time left yet"},
      {{209'715'200, 104'857'600, 20'000},
       104'857'600,
       5'242'880.0,
       21,
       "half of 200 MiB in 20 s: one byte less in the divisor makes 20 s into 21"},
      {{134'217'728, 67'108'864, 10'000}, 67'108'864, 6'710'886.4, 11, "exactly 64 MiB checked"},
      {{134'217'728, 67'108'863, 10'000}, 67'108'863, 6'710'886.3, k_eta_forming, "a byte short of 64 MiB"},
      {{134'217'728, 134'217'728, 10'000}, 134'217'728, 13'421'772.8, 0, "all checked"},
      {{100 * k_mib, 120 * k_mib, 10'000}, 100 * k_mib, 12'582'912.0, 0, "more checked than the total"},
      {{134'217'728, 100'000'000, 0}, 100'000'000, 0.0, k_eta_forming, "no time elapsed"},
      {{1'000'000, 1'000'000, 1000},
       1'000'000,
       1'000'000.0,
       k_eta_forming,
       "a verification smaller than 64 MiB never shows a time left"},
      {{k_u64_max, 67'108'864, k_i64_max},
       67'108'864,
       67'108'864'000.0 / static_cast<double>(k_i64_max),
       k_max_eta_s,
       "an estimate beyond any clock is capped"},
  };
  for (const Case& c : cases) {
    // files_total, phase and eta_s are preset: the first two must survive, and eta_s is
    // overwritten in every case.
    EngineStatus status;
    status.files_total = 7;
    status.phase = "verifying";
    status.eta_s = 42;
    fill_verify_status(status, c.progress);
    EXPECT_EQ(status.disk_total_bytes, c.progress.total) << c.comment;
    EXPECT_EQ(status.disk_done_bytes, c.disk_done) << c.comment;
    EXPECT_DOUBLE_EQ(status.speed, c.speed) << c.comment;
    EXPECT_EQ(status.eta_s, c.eta_s) << c.comment;
    EXPECT_EQ(status.files_total, 7U) << c.comment;
    EXPECT_EQ(status.phase, "verifying") << c.comment;
  }
}

// part_bounds {0, 3, 5, 9} make part 1 = [0, 3), part 2 = [3, 5) and part 3 = [5, 9); any index
// past the end maps to the last part.
TEST(ShownPart, PartOfTheLowestOpenItem) {
  plan::PlanIndex index;
  index.item_positions.resize(9);
  index.part_bounds = {0, 3, 5, 9};
  struct Case {
    std::size_t item;
    std::uint32_t part;
    const char* comment;
  };
  const Case cases[] = {
      {0, 1, "first item"},       {2, 1, "last item of part 1"}, {3, 2, "first item of part 2"},
      {5, 3, "first of part 3"},  {8, 3, "last item"},           {9, 3, "past the last item: the last part"},
      {1'000'000, 3, "far past"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_part(index, c.item), c.part) << c.comment;

  plan::PlanIndex empty;
  // Bounds holding only the leading 0 define no part.
  empty.part_bounds = {0};
  EXPECT_EQ(shown_part(empty, 0), 0U) << "no items, no parts";
}

}  // namespace
}  // namespace vx::core::session
