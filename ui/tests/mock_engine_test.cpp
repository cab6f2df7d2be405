#include "ui/mock_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "testing/fake_clock.h"

namespace vx::ui {
namespace {

using core::EngineError;
using core::EngineState;
using core::EngineStatus;

// Every wait of the script passes at once: time jumps to the wait's deadline. Only the worker moves it.
class InstantClock final : public core::store::IClock {
 public:
  [[nodiscard]] std::int64_t now_monotonic_ms() const override { return now_ms_.load(); }
  [[nodiscard]] std::int64_t now_wall_ms() const override { return now_ms_.load(); }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, std::int64_t deadline_ms) override {
    if (deadline_ms > now_ms_.load()) now_ms_.store(deadline_ms);
  }
  bool sleep_ms(std::int64_t duration_ms) override {
    now_ms_ += duration_ms;
    return true;
  }

 private:
  std::atomic<std::int64_t> now_ms_{1'000'000};
};

struct Event {
  enum class Kind { state, status, error } kind;
  EngineState state = EngineState::idle;
  EngineStatus status;
  EngineError error;
  std::int64_t at_ms = 0;  // the clock's time when it was reported
};

bool is_download_phase(const std::string& phase) { return phase == "download_part" || phase == "resuming"; }

// Records every callback with the clock's time. `hook` (set before the first command) runs on the worker thread
// after each recorded event and may call the engine, as a window's observer would.
class Recorder final : public core::IEngineObserver {
 public:
  explicit Recorder(const core::store::IClock& clock) : clock_(clock) {}

  void on_state(EngineState state) override { add(Event{Event::Kind::state, state, {}, {}, 0}); }
  void on_status(const EngineStatus& status) override { add(Event{Event::Kind::status, {}, status, {}, 0}); }
  void on_error(const EngineError& error) override { add(Event{Event::Kind::error, {}, {}, error, 0}); }

  // Waits until `done` holds for the events so far; false when it does not within a minute (a hung engine).
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done(events_); });
  }
  bool wait_for_state(EngineState state, int occurrence = 1) {
    return wait_for([&](const std::vector<Event>& events) { return count_states(events, state) >= occurrence; });
  }
  // Waits for the `occurrence`-th status of `phase`, which follows that phase's state change.
  bool wait_for_phase(const std::string& phase, int occurrence = 1) {
    return wait_for([&](const std::vector<Event>& events) {
      int n = 0;
      for (const Event& e : events) n += e.kind == Event::Kind::status && e.status.phase == phase ? 1 : 0;
      return n >= occurrence;
    });
  }
  bool wait_for_statuses(std::size_t count) {
    return wait_for([&](const std::vector<Event>& events) {
      std::size_t n = 0;
      for (const Event& e : events) n += e.kind == Event::Kind::status ? 1 : 0;
      return n >= count;
    });
  }
  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static int count_states(const std::vector<Event>& events, EngineState state) {
    int n = 0;
    for (const Event& e : events) n += e.kind == Event::Kind::state && e.state == state ? 1 : 0;
    return n;
  }

  std::function<void(const Event&)> hook;

 private:
  void add(Event event) {
    event.at_ms = clock_.now_monotonic_ms();
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
    if (hook) hook(event);
  }

  const core::store::IClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

std::vector<EngineState> states_of(const std::vector<Event>& events) {
  std::vector<EngineState> out;
  for (const Event& e : events) {
    if (e.kind == Event::Kind::state) out.push_back(e.state);
  }
  return out;
}

std::vector<EngineStatus> statuses_of(const std::vector<Event>& events) {
  std::vector<EngineStatus> out;
  for (const Event& e : events) {
    if (e.kind == Event::Kind::status) out.push_back(e.status);
  }
  return out;
}

std::vector<EngineStatus> download_statuses(const std::vector<Event>& events) {
  std::vector<EngineStatus> out;
  for (const EngineStatus& s : statuses_of(events)) {
    if (is_download_phase(s.phase)) out.push_back(s);
  }
  return out;
}

std::vector<Event> events_after(const std::vector<Event>& events, std::size_t from) {
  return {events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end()};
}

// The number of leading statuses whose phase is "resuming" and whose time left is still forming.
std::pair<int, int> resuming_and_forming(const std::vector<EngineStatus>& download) {
  int resuming = 0;
  while (resuming < static_cast<int>(download.size()) && download[resuming].phase == "resuming") ++resuming;
  int forming = 0;
  while (forming < static_cast<int>(download.size()) && download[forming].eta_s == core::k_eta_forming) ++forming;
  return {resuming, forming};
}

constexpr std::uint64_t k_download = 18'100'000'000;
constexpr std::uint64_t k_install = 26'000'000'000;
// With MT19937 seeded 42 the first two outputs are 1608637542 and 3421126067: u = 0.7965..., so the first tick
// at 600 MB/s counts (0.85 + 0.3 u) x 60,000,000 bytes, truncated.
constexpr std::uint64_t k_first_tick_bytes = 65'337'773;
constexpr double k_first_tick_speed = 653'377'737.1718122;  // the bytes before truncation, per second
constexpr std::uint64_t k_two_ticks_bytes = 119'639'599;
constexpr int k_ticks_at_default_speed = 302;

// The snapshot fields that follow from the counters (the download share f and the verified bytes).
void expect_derived_fields(const EngineStatus& s, EngineState state) {
  EXPECT_EQ(s.download_bytes, k_download);
  EXPECT_EQ(s.disk_total_bytes, k_install);
  EXPECT_EQ(s.parts, 15U);
  EXPECT_EQ(s.files_total, 16546U);
  EXPECT_LE(s.downloaded_bytes, k_download);
  const double f = static_cast<double>(s.downloaded_bytes) / static_cast<double>(k_download);
  const bool disk_side =
      state == EngineState::verifying || state == EngineState::finalizing || state == EngineState::ready;
  if (!disk_side) {
    EXPECT_EQ(s.disk_done_bytes, static_cast<std::uint64_t>(static_cast<double>(k_install) * f));
  }
  EXPECT_EQ(s.part, std::min(static_cast<std::uint32_t>(15 * f) + 1, 15U));
  EXPECT_EQ(s.files_done, static_cast<std::uint32_t>(static_cast<double>(s.disk_done_bytes) /
                                                     static_cast<double>(k_install) * 16546));
}

class MockEngineTest : public ::testing::Test {
 protected:
  void make(app::DemoSettings settings = {}, core::store::IClock* clock = nullptr) {
    engine_ = std::make_unique<MockEngine>(settings, &recorder_, clock != nullptr ? clock : &clock_);
  }

  InstantClock clock_;
  Recorder recorder_{clock_};
  std::unique_ptr<MockEngine> engine_;
};

TEST_F(MockEngineTest, WholeScriptAtTheDefaultSpeed) {
  make();
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase("ready"));
  const std::vector<Event> events = recorder_.events();

  EXPECT_EQ(states_of(events),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::downloading,
                                      EngineState::verifying, EngineState::finalizing, EngineState::ready}));
  // Each state change comes before the first status of its step; every status is checked against the table.
  const std::map<EngineState, std::string> first_phase = {
      {EngineState::checking, "checking"},         {EngineState::preparing, "preparing"},
      {EngineState::downloading, "download_part"}, {EngineState::verifying, "verifying"},
      {EngineState::finalizing, "finalizing"},     {EngineState::ready, "ready"}};
  EngineState state = EngineState::idle;
  std::map<EngineState, std::int64_t> entered_at;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event::Kind::state) {
      state = events[i].state;
      entered_at[state] = events[i].at_ms;
      ASSERT_LT(i + 1, events.size());
      ASSERT_EQ(events[i + 1].kind, Event::Kind::status);
      EXPECT_EQ(events[i + 1].status.phase, first_phase.at(state));
      continue;
    }
    ASSERT_EQ(events[i].kind, Event::Kind::status);
    SCOPED_TRACE(i);
    expect_derived_fields(events[i].status, state);
    EXPECT_EQ(events[i].status.playable, state == EngineState::ready);
  }

  const std::vector<EngineStatus> download = download_statuses(events);
  ASSERT_EQ(download.size(), static_cast<std::size_t>(k_ticks_at_default_speed));
  EXPECT_EQ(download.front().downloaded_bytes, k_first_tick_bytes);
  EXPECT_DOUBLE_EQ(download.front().speed, k_first_tick_speed);
  EXPECT_EQ(download[1].downloaded_bytes, k_two_ticks_bytes);
  EXPECT_EQ(download.back().downloaded_bytes, k_download);
  EXPECT_EQ(download.back().part, 15U);
  for (std::size_t i = 0; i < download.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(download[i].phase, "download_part");
    EXPECT_GE(download[i].speed, 0.85 * 600e6);
    EXPECT_LE(download[i].speed, 1.15 * 600e6);
    if (i > 0) {
      EXPECT_GT(download[i].downloaded_bytes, download[i - 1].downloaded_bytes);
    }
  }
  EXPECT_EQ(resuming_and_forming(download).second, 20);
  // The 21st tick's time left: the bytes left at the smoothed speed, rounded up.
  EXPECT_EQ(download[20].eta_s,
            static_cast<std::int64_t>(
                std::ceil(static_cast<double>(k_download - download[20].downloaded_bytes) / download[20].speed)));

  std::vector<EngineStatus> verifying;
  for (const EngineStatus& s : statuses_of(events)) {
    if (s.phase == "verifying") verifying.push_back(s);
  }
  ASSERT_EQ(verifying.size(), 104U);  // 26 GB at 2.5 GB/s, 0.1 s a tick
  for (std::size_t i = 0; i < verifying.size(); ++i) {
    EXPECT_EQ(verifying[i].disk_done_bytes, std::min<std::uint64_t>((i + 1) * 250'000'000, k_install));
    EXPECT_EQ(verifying[i].speed, 2.5e9);
    EXPECT_EQ(verifying[i].eta_s, static_cast<std::int64_t>((103 - i + 9) / 10));  // whole seconds left, rounded up
  }
  const EngineStatus ready = statuses_of(events).back();
  EXPECT_EQ(ready.files_done, 16546U);
  EXPECT_EQ(ready.eta_s, core::k_eta_none);
  EXPECT_EQ(ready.speed, 0.0);

  // The script's waits: 800 ms checking, 600 ms preparing, 100 ms per tick, 600 ms finalizing.
  const std::int64_t start = entered_at[EngineState::checking];
  EXPECT_EQ(entered_at[EngineState::preparing] - start, 800);
  EXPECT_EQ(entered_at[EngineState::downloading] - start, 1400);
  EXPECT_EQ(entered_at[EngineState::verifying] - start, 1400 + k_ticks_at_default_speed * 100);
  EXPECT_EQ(entered_at[EngineState::finalizing] - entered_at[EngineState::verifying], 104 * 100);
  EXPECT_EQ(entered_at[EngineState::ready] - entered_at[EngineState::finalizing], 600);
}

TEST_F(MockEngineTest, TicksFollowTheSpeed) {
  const std::pair<double, int> cases[] = {{600e6, k_ticks_at_default_speed}, {60e6, 3015}};
  for (const auto& [speed, ticks] : cases) {
    SCOPED_TRACE(speed);
    Recorder recorder(clock_);
    app::DemoSettings settings;
    settings.speed_bytes_per_s = speed;
    MockEngine engine(settings, &recorder, &clock_);
    engine.start({});
    ASSERT_TRUE(recorder.wait_for_phase("ready"));
    EXPECT_EQ(download_statuses(recorder.events()).size(), static_cast<std::size_t>(ticks));
  }
}

TEST_F(MockEngineTest, SimulatedErrorComesOnceAtFourPercentAndRetryResumes) {
  app::DemoSettings settings;
  settings.demo_error = true;
  make(settings);
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase(""));
  std::vector<Event> events = recorder_.events();
  const std::size_t at_error = events.size();

  // The error, then state 8, then a status without a phase; the tick before was the first at 4 %.
  ASSERT_GE(events.size(), 4U);
  const Event& error = events[at_error - 3];
  ASSERT_EQ(error.kind, Event::Kind::error);
  EXPECT_EQ(error.error, (EngineError{"VX-NET-001", "", true, ""}));
  EXPECT_EQ(events[at_error - 2].kind, Event::Kind::state);
  EXPECT_EQ(events[at_error - 2].state, EngineState::error);
  const EngineStatus& error_status = events[at_error - 1].status;
  EXPECT_EQ(error_status.phase, "");
  EXPECT_EQ(error_status.eta_s, core::k_eta_none);
  EXPECT_EQ(error_status.speed, 0.0);
  const std::vector<EngineStatus> before = download_statuses(events);
  ASSERT_GE(before.size(), 2U);
  EXPECT_GE(before.back().downloaded_bytes, 724'000'000U);
  EXPECT_LT(before[before.size() - 2].downloaded_bytes, 724'000'000U);
  EXPECT_EQ(error_status.downloaded_bytes, before.back().downloaded_bytes);

  engine_->pause();  // no effect outside the download
  engine_->resume();
  ASSERT_TRUE(recorder_.wait_for_phase("ready"));
  events = recorder_.events();
  EXPECT_EQ(states_of(events),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::downloading,
                                      EngineState::error, EngineState::downloading, EngineState::verifying,
                                      EngineState::finalizing, EngineState::ready}));
  const std::vector<EngineStatus> after = download_statuses(events_after(events, at_error));
  ASSERT_GT(after.size(), 20U);
  EXPECT_EQ(resuming_and_forming(after), std::make_pair(11, 20));
  EXPECT_GT(after.front().downloaded_bytes, before.back().downloaded_bytes);
  // The speed starts afresh: the tick's own bytes per second (they were truncated to whole bytes).
  EXPECT_NEAR(after.front().speed,
              static_cast<double>(after.front().downloaded_bytes - before.back().downloaded_bytes) / 0.1, 10.0);
  int errors = 0;
  for (const Event& e : events) errors += e.kind == Event::Kind::error ? 1 : 0;
  EXPECT_EQ(errors, 1);
}

TEST_F(MockEngineTest, ResumingShowsForElevenTicksAfterAPauseAndAfterAStop) {
  // At the 40th tick the player pauses, and resumes as soon as the pause shows; at the 100th tick of the
  // continued download they stop. A new start continues from the bytes counted.
  std::atomic<int> ticks{0};
  recorder_.hook = [&](const Event& e) {
    if (e.kind != Event::Kind::status) return;
    if (is_download_phase(e.status.phase)) {
      const int n = ++ticks;
      if (n == 40) engine_->pause();
      if (n == 140) engine_->stop();
    } else if (e.status.phase == "paused") {
      engine_->resume();
    }
  };
  make();
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase(""));
  std::vector<Event> events = recorder_.events();
  const std::size_t at_stop = events.size();
  EXPECT_EQ(states_of(events),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::downloading,
                                      EngineState::paused, EngineState::downloading, EngineState::idle}));
  const std::vector<EngineStatus> first_run = download_statuses(events);
  ASSERT_EQ(first_run.size(), 140U);
  EXPECT_EQ(resuming_and_forming(first_run), std::make_pair(0, 20));
  const std::vector<EngineStatus> after_pause(first_run.begin() + 40, first_run.end());
  EXPECT_EQ(resuming_and_forming(after_pause), std::make_pair(11, 20));
  // The pause came while the 40th tick waited: its status shows that tick's bytes, with no estimate.
  const std::vector<EngineStatus> all = statuses_of(events);
  const auto paused = std::find_if(all.begin(), all.end(), [](const EngineStatus& s) { return s.phase == "paused"; });
  ASSERT_NE(paused, all.end());
  EXPECT_EQ(paused->downloaded_bytes, first_run[39].downloaded_bytes);
  EXPECT_EQ(paused->eta_s, core::k_eta_none);
  // Stopped: idle, nothing playable, the totals still reported.
  EXPECT_EQ(all.back().downloaded_bytes, first_run.back().downloaded_bytes);
  EXPECT_EQ(all.back().disk_total_bytes, k_install);
  EXPECT_FALSE(all.back().playable);

  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase("ready"));
  events = recorder_.events();
  const std::vector<EngineStatus> second_run = download_statuses(events_after(events, at_stop));
  ASSERT_GT(second_run.size(), 20U);
  EXPECT_EQ(resuming_and_forming(second_run), std::make_pair(11, 20));
  EXPECT_EQ(second_run.front().downloaded_bytes, first_run.back().downloaded_bytes + k_first_tick_bytes);
  engine_.reset();  // before the hook's counter goes
}

TEST_F(MockEngineTest, PauseTakesEffectWithoutWaitingOutTheTick) {
  vx::testing::FakeClock clock;
  make({}, &clock);
  engine_->start({});
  // The clock stands still unless the test moves it, so each step below happens at a known wait.
  ASSERT_TRUE(recorder_.wait_for_statuses(1));
  clock.await_waiters(1);
  clock.advance_ms(800);
  ASSERT_TRUE(recorder_.wait_for_statuses(2));
  clock.await_waiters(1);
  clock.advance_ms(600);
  ASSERT_TRUE(recorder_.wait_for_statuses(3));
  clock.await_waiters(1);
  const std::int64_t now = clock.now_monotonic_ms();

  engine_->pause();
  ASSERT_TRUE(recorder_.wait_for_state(EngineState::paused));
  ASSERT_TRUE(recorder_.wait_for_statuses(4));
  EXPECT_EQ(clock.now_monotonic_ms(), now);
  const std::vector<EngineStatus> statuses = statuses_of(recorder_.events());
  EXPECT_EQ(statuses[3].phase, "paused");
  EXPECT_EQ(statuses[3].downloaded_bytes, k_first_tick_bytes);
  engine_->start({});  // ignored: a script runs
  engine_->repair();   // ignored too
  engine_->resume();
  ASSERT_TRUE(recorder_.wait_for_statuses(5));
  const std::vector<Event> events = recorder_.events();
  EXPECT_EQ(states_of(events),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::downloading,
                                      EngineState::paused, EngineState::downloading}));
  EXPECT_EQ(events.back().status.phase, "resuming");
  // The draws go on where they were: the second tick counts what it counts without a pause.
  EXPECT_EQ(events.back().status.downloaded_bytes, k_two_ticks_bytes);
  engine_.reset();  // before the clock goes
}

TEST_F(MockEngineTest, CommandsThatDoNotApplyAreIgnored) {
  // While verifying the player pauses; while downloading they press start and repair.
  std::atomic<int> ticks{0};
  std::atomic<bool> paused_while_verifying{false};
  recorder_.hook = [&](const Event& e) {
    if (e.kind != Event::Kind::status) return;
    if (is_download_phase(e.status.phase) && ++ticks == 5) {
      engine_->start({});
      engine_->repair();
    }
    if (e.status.phase == "verifying" && !paused_while_verifying.exchange(true)) engine_->pause();
  };
  make();
  engine_->pause();  // idle: nothing happens
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase("ready"));
  // A repair now starts at once with verifying; had the start or repair above been kept, a second script would
  // already have begun with checking or verifying.
  engine_->repair();
  ASSERT_TRUE(recorder_.wait_for_phase("ready", 2));
  const std::vector<Event> events = recorder_.events();
  EXPECT_EQ(states_of(events),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::downloading,
                                      EngineState::verifying, EngineState::finalizing, EngineState::ready,
                                      EngineState::verifying, EngineState::finalizing, EngineState::ready}));
  EXPECT_EQ(download_statuses(events).size(), static_cast<std::size_t>(k_ticks_at_default_speed));
  std::size_t verifying = 0;
  for (const EngineStatus& s : statuses_of(events)) verifying += s.phase == "verifying" ? 1 : 0;
  EXPECT_EQ(verifying, 2U * 104U);
  // The repair's statuses count the check from zero again and report the game as playable throughout.
  const auto second_verify = std::find_if(events.begin(), events.end(), [&, seen = 0](const Event& e) mutable {
    return e.kind == Event::Kind::state && e.state == EngineState::verifying && ++seen == 2;
  });
  ASSERT_NE(second_verify, events.end());
  EXPECT_EQ((second_verify + 1)->status.disk_done_bytes, 250'000'000U);
  EXPECT_TRUE((second_verify + 1)->status.playable);
  engine_.reset();  // before the hook's state goes
}

TEST_F(MockEngineTest, StartAfterReadyChecksAndVerifiesWithoutDownloading) {
  make();
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase("ready"));
  const std::size_t first = recorder_.events().size();
  engine_->start({});
  ASSERT_TRUE(recorder_.wait_for_phase("ready", 2));
  const std::vector<Event> again = events_after(recorder_.events(), first);
  EXPECT_EQ(states_of(again),
            (std::vector<EngineState>{EngineState::checking, EngineState::preparing, EngineState::verifying,
                                      EngineState::finalizing, EngineState::ready}));
  EXPECT_TRUE(download_statuses(again).empty());
}

TEST_F(MockEngineTest, DestroyingTheEngineEndsEveryWaitAtOnce) {
  // The clock never moves: each case ends only because destruction wakes the worker. No callback follows.
  struct Case {
    const char* why;
    std::function<void(MockEngine&, Recorder&, vx::testing::FakeClock&)> reach;
  };
  const auto reach_download = [](MockEngine&, Recorder& recorder, vx::testing::FakeClock& clock) {
    ASSERT_TRUE(recorder.wait_for_statuses(1));
    clock.await_waiters(1);
    clock.advance_ms(800);
    ASSERT_TRUE(recorder.wait_for_statuses(2));
    clock.await_waiters(1);
    clock.advance_ms(600);
    ASSERT_TRUE(recorder.wait_for_statuses(3));
  };
  const Case cases[] = {
      {"checking",
       [](MockEngine&, Recorder& recorder, vx::testing::FakeClock&) { ASSERT_TRUE(recorder.wait_for_statuses(1)); }},
      {"a download tick", reach_download},
      {"paused",
       [&](MockEngine& engine, Recorder& recorder, vx::testing::FakeClock& clock) {
         reach_download(engine, recorder, clock);
         engine.pause();
         ASSERT_TRUE(recorder.wait_for_state(EngineState::paused));
         ASSERT_TRUE(recorder.wait_for_statuses(4));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vx::testing::FakeClock clock;
    Recorder recorder(clock);
    auto engine = std::make_unique<MockEngine>(app::DemoSettings{}, &recorder, &clock);
    engine->start({});
    c.reach(*engine, recorder, clock);
    const std::size_t seen = recorder.events().size();
    engine.reset();
    EXPECT_EQ(recorder.events().size(), seen);
  }
}

TEST_F(MockEngineTest, DestroyingTheEngineEndsTheErrorWaitAndTheDefaultClocksWait) {
  // Waiting for a retry after the simulated error.
  {
    app::DemoSettings settings;
    settings.demo_error = true;
    make(settings);
    engine_->start({});
    ASSERT_TRUE(recorder_.wait_for_state(EngineState::error));
    engine_.reset();
  }
  // The steady clock's 800 ms wait while checking.
  {
    Recorder recorder(clock_);
    MockEngine engine({}, &recorder);
    engine.start({});
    ASSERT_TRUE(recorder.wait_for_statuses(1));
    EXPECT_EQ(recorder.events().front().state, EngineState::checking);
  }
}

}  // namespace
}  // namespace vx::ui
