/*
 * Checks ObserverGate against a recording observer and a fake clock. A table of state and error
 * sequences is compared with expected callback traces, then timed scenarios cover status
 * throttling, the blocking report_status_now and flush_status. Every case builds its own
 * GateFixture, so no gate state carries between them.
 */
#include "core/engine/observer_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine_harness.h"
#include "testing/fake_clock.h"

namespace vx::core::engine {
namespace {

EngineError error_of(std::string code, bool retryable = true, std::string ray_id = {}) {
  return EngineError{code, "message of " + code, retryable, std::move(ray_id)};
}

EngineStatus status_of(std::uint64_t downloaded) {
  EngineStatus status;
  status.downloaded_bytes = downloaded;
  status.phase = "download_part";
  return status;
}

// Members are built in declaration order, so the clock exists before the observer and gate that
// hold references to it.
struct GateFixture {
  testing::FakeClock clock;
  testing::RecordingObserver observer{clock};
  ObserverGate gate{observer, clock};
};

TEST(ObserverGateTest, StatesAndErrorsFollowTheDeliveryRules) {
  using Step = std::function<void(ObserverGate&)>;
  // Each helper wraps one gate call as a Step, so a case lists its calls as data; the phase key
  // plays no part in these checks.
  const auto state = [](EngineState s) { return Step([s](ObserverGate& g) { g.report_state(s, "key"); }); };
  const auto error = [](EngineError e) { return Step([e](ObserverGate& g) { g.report_error(e); }); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string trace;
  };
  // A trace lists callbacks in order, states by number (1 checking, 2 preparing, 8 error) and
  // errors by code; an empty trace means no callback at all.
  const Case cases[] = {
      {"an unchanged state is not repeated",
       {state(EngineState::checking), state(EngineState::checking), state(EngineState::preparing)},
       "state:1 state:2"},
      {"an error is followed by state 8",
       {state(EngineState::checking), error(error_of("VX-NET-001"))},
       "state:1 error:VX-NET-001 state:8"},
      {"an equal error in state 8 is dropped",
       {error(error_of("VX-NET-001")), error(error_of("VX-NET-001"))},
       "error:VX-NET-001 state:8"},
      {"another error is delivered",
       {error(error_of("VX-NET-001")), error(error_of("VX-NET-002"))},
       "error:VX-NET-001 state:8 error:VX-NET-002 state:8"},
      {"errors differing in retryable are not equal",
       {error(error_of("VX-NET-001", true)), error(error_of("VX-NET-001", false))},
       "error:VX-NET-001 state:8 error:VX-NET-001 state:8"},
      {"errors differing in ray id are not equal",
       {error(error_of("VX-CDN-002", true, "a1")), error(error_of("VX-CDN-002", true, "b2"))},
       "error:VX-CDN-002 state:8 error:VX-CDN-002 state:8"},
      {"a state change forgets the last error",
       {error(error_of("VX-NET-001")), state(EngineState::checking), error(error_of("VX-NET-001"))},
       "error:VX-NET-001 state:8 state:1 error:VX-NET-001 state:8"},
      {"state 8 is never reported without an error", {state(EngineState::error)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, since last_state_ and last_error_ would otherwise leak into the
    // next case.
    GateFixture f;
    for (const Step& step : c.steps) step(f.gate);
    EXPECT_EQ(f.observer.trace(), c.trace);
  }
}

TEST(ObserverGateTest, StatusesAreThrottledAndTheNewestHeldOneIsDeliveredWhenDue) {
  GateFixture f;
  const std::int64_t t0 = f.clock.now_monotonic_ms();
  f.gate.report_status(status_of(1));  // first ever: at once
  f.clock.advance_ms(50);
  f.gate.report_status(status_of(2));  // held
  f.clock.advance_ms(10);
  f.gate.report_status(status_of(3));  // replaces 2
  // The last delivery was at t0, so the held snapshot is due at t0 + 100 whichever one is held.
  EXPECT_EQ(f.gate.held_due_ms(), t0 + 100);
  f.clock.advance_ms(39);
  f.gate.deliver_due();  // 99 ms: not yet
  f.clock.advance_ms(1);
  f.gate.deliver_due();  // 100 ms: 3
  EXPECT_EQ(f.gate.held_due_ms(), std::nullopt);
  f.clock.advance_ms(100);
  f.gate.report_status(status_of(4));  // 100 ms after the last delivery: at once

  std::vector<std::pair<std::int64_t, std::uint64_t>> delivered;
  // One (ms after t0, downloaded bytes) pair per on_status call; 2 never appears because 3
  // replaced it while held.
  for (const auto& call : f.observer.calls()) delivered.emplace_back(call.at_ms - t0, call.status.downloaded_bytes);
  EXPECT_EQ(delivered, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{0, 1}, {100, 3}, {200, 4}}));
}

TEST(ObserverGateTest, ReportStatusNowWaitsOutTheRestOfTheIntervalAndDropsTheHeldSnapshot) {
  GateFixture f;
  const std::int64_t t0 = f.clock.now_monotonic_ms();
  f.gate.report_status(status_of(1));
  f.clock.advance_ms(30);
  f.gate.report_status(status_of(2));  // held, then superseded
  // report_status_now sleeps 100 - 30 = 70 ms of clock time, so it runs on its own thread while
  // the test moves the clock.
  std::thread engine([&] { f.gate.report_status_now(status_of(3)); });
  // The clock moves only once one waiter is registered, so the 69 ms step is seen by the sleeping
  // thread as not yet enough.
  f.clock.await_waiters(1);
  f.clock.advance_ms(69);
  EXPECT_EQ(f.observer.statuses().size(), 1U);
  f.clock.advance_ms(1);
  engine.join();
  // Delivering 3 dropped the held 2, so this late deliver_due adds no call.
  f.clock.advance_ms(500);
  f.gate.deliver_due();

  const auto calls = f.observer.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].status.downloaded_bytes, 3U);
  EXPECT_EQ(calls[1].at_ms - t0, 100);
}

TEST(ObserverGateTest, FlushStatusDeliversTheHeldSnapshot) {
  GateFixture f;
  f.gate.flush_status();  // nothing held: nothing to do
  f.gate.report_status(status_of(1));
  // Reported at the same clock time as the first delivery, so 2 is held.
  f.gate.report_status(status_of(2));
  f.clock.advance_ms(100);
  // left = 0 + 100 - 100 = 0, so there is no sleep and the held 2 is delivered at once.
  f.gate.flush_status();
  const auto statuses = f.observer.statuses();
  ASSERT_EQ(statuses.size(), 2U);
  EXPECT_EQ(statuses[1].downloaded_bytes, 2U);
  // After delivery nothing is held, so latest_status() reads the delivered copy.
  EXPECT_EQ(f.gate.latest_status().downloaded_bytes, 2U);
}

}  // namespace
}  // namespace vx::core::engine
