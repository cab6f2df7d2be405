/*
 * Drives EngineImpl through its public commands against an in-memory file system, fake volumes, a
 * fake environment and a step clock, with sessions scripted through ScriptedSessions. Each test
 * creates the engine, sends commands through act() and moves time with clock_.advance. It then
 * checks the observer's trace, the launches the factory recorded, the drive probes, and the engine
 * log read back from the memory file system. TearDown destroys the engine before inspecting the
 * observer, so every call has finished by then. Table-driven tests create and destroy one engine
 * per case inside a single fixture.
 */
#include "core/engine/engine_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text/messages.h"
#include "testing/engine_harness.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"
#include "testing/scripted_session.h"

namespace vx::core::engine {
namespace {

using testing::RecordingObserver;
using testing::ScriptedSessions;
using testing::StepClock;

// The game lives on a drive of its own, mounted at k_drive.
const std::filesystem::path k_drive = "/games";
// The game folder sits under k_drive: learn_drive can record k_drive as the mount point only once
// this folder exists and the drive's volume is present.
const std::filesystem::path k_game = "/games/ironvale";
// The configured data folder; the engine writes its log to logs/engine.log below it, where
// log_lines() reads it back.
const std::filesystem::path k_data = "/home/u/data";

// The lines of the engine log in `data_dir` without their time stamps: "[info] engine created: ...".
std::vector<std::string> log_lines_in(const testing::MemoryFileSystem& fs, const std::filesystem::path& data_dir) {
  const std::string text = fs.file_text(data_dir / "logs" / "engine.log").value_or("");
  std::vector<std::string> lines;
  // Splits on CRLF only, so text after the last CRLF is not returned; each kept line loses its
  // first 25 characters, the time stamp.
  for (std::size_t begin = 0, end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    lines.push_back(text.substr(begin + 25, end - begin - 25));
  }
  return lines;
}

using Deliveries = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// The delivered statuses as (ms after t0, downloaded_bytes).
Deliveries status_deliveries(const RecordingObserver& observer, std::int64_t t0) {
  // Keeps only status calls, turning their times into offsets from t0 so that expectations read as
  // milliseconds since the start command.
  Deliveries out;
  for (const auto& call : observer.calls()) {
    if (call.kind == RecordingObserver::Kind::status) out.emplace_back(call.at_ms - t0, call.status.downloaded_bytes);
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  // Destroying the engine first joins the engine thread; only then is the recorded list complete,
  // and each call must have run off the test thread without overlapping another.
  void TearDown() override {
    engine_.reset();
    for (const auto& call : observer_.calls()) EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_FALSE(observer_.overlapped());
  }

  EngineConfig config() const {
    EngineConfig config;
    config.data_dir = k_data;
    config.watch_system = false;
    config.keep_awake = false;
    return config;
  }

  // Scripts go to the fixture's shared sessions_; table-driven cases that need a fresh script per
  // case replace the factory with their own ScriptedSessions.
  EngineDeps deps() {
    EngineDeps deps;
    deps.session_factory = sessions_.factory();
    return deps;
  }

  void SetUp() override {
    // The root volume is always there, as on a real machine; the game's drive comes and goes.
    volumes_.set_volume("/", testing::local_volume("/", 1));
  }

  void create() { create_with(config(), deps()); }
  void create_with(EngineConfig config, EngineDeps deps) {
    clock_.step(
        [&] { engine_ = std::make_unique<EngineImpl>(std::move(config), &observer_, services_, std::move(deps)); });
  }

  // The drive probes so far; each must ask about the drive's mount point.
  std::size_t probes() const {
    // The engine asks volumes_ only from drive_answers with a known mount point, which must be
    // k_drive here; the count is the number of probes.
    const auto calls = volumes_.answer_calls();
    for (const auto& mount_point : calls) EXPECT_EQ(mount_point, k_drive);
    return calls.size();
  }
  // Adding or removing the k_drive volume decides what the engine's next probe of the mount point
  // finds.
  void set_drive_present(bool present) {
    if (present) {
      volumes_.set_volume(k_drive, testing::local_volume(k_drive, 7));
    } else {
      volumes_.remove_volume(k_drive);
    }
  }
  void act(const std::function<void(EngineImpl&)>& command) {
    clock_.step([&] { command(*engine_); });
  }

  std::vector<std::string> log_lines() const { return log_lines_in(fs_, k_data); }
  // Lines are compared whole, level prefix included, so "[info] x" and "[warn] x" count
  // separately.
  std::size_t log_count(const std::string& line) const {
    const auto lines = log_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  testing::MemoryFileSystem fs_;
  testing::FakeVolumes volumes_;
  testing::FakeEnvironment environment_;
  StepClock clock_;
  const Services services_{fs_, volumes_, clock_, environment_};
  RecordingObserver observer_{clock_};
  ScriptedSessions sessions_;
  std::unique_ptr<EngineImpl> engine_;
};

// Only the kind is set; status, code and recovery keep their defaults.
SessionResult ended(SessionEnd kind) {
  SessionResult result;
  result.kind = kind;
  return result;
}

// The kind keeps its default; the recheck tests pass only because act_on schedules rechecks in the
// done case, so that default is done.
SessionResult done_and_recheck_later() {
  SessionResult result;
  result.recheck_later = true;
  return result;
}

// With no folder and no held error, pause and resume wait, stop has nothing to report, and an hour
// passes without a recheck, since recheck_at_ is unset.
TEST_F(EngineTest, CommandsWithoutASessionOrHeldErrorDoNothing) {
  create();
  act([](EngineImpl& e) { e.pause(); });
  act([](EngineImpl& e) { e.resume(); });
  act([](EngineImpl& e) { e.stop(); });
  // Without a start, folder_ is empty, so handle_idle_event logs the ignore line instead of
  // switching to repair mode.
  act([](EngineImpl& e) { e.repair(); });  // no folder known yet
  clock_.advance(3'600'000);
  EXPECT_EQ(observer_.trace(), "");
  EXPECT_EQ(sessions_.launch_count(), 0U);
  EXPECT_EQ(log_count("[info] command ignored: no install folder is known"), 1U);
}

// While the session runs, commands reach it through its pumps instead of handle_idle_event; the
// second start and the repair are each expected to log the busy line once.
TEST_F(EngineTest, StartAndRepairWhileBusyAreIgnoredAndLogged) {
  sessions_.add(ScriptedSessions::runs_until_stopped());
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  act([](EngineImpl& e) { e.start("/elsewhere"); });
  act([](EngineImpl& e) { e.repair(); });
  EXPECT_EQ(log_count("[info] command ignored: the engine is busy"), 2U);
  EXPECT_EQ(observer_.trace(), "state:3");

  act([](EngineImpl& e) { e.stop(); });
  // The stop ends the session as stopped: act_on reports its final status at once, then the idle
  // state, in that order.
  EXPECT_EQ(observer_.trace(), "state:3 status:download_part state:0");
  const auto launches = sessions_.launches();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].folder, k_game);
  EXPECT_EQ(launches[0].mode, SessionMode::normal);
}

// Pause adds k_pause_player to whatever reasons the session set. Resume removes the player, game
// and battery reasons but keeps k_pause_system, and records which of the game and battery pauses
// it overrode.
TEST_F(EngineTest, PauseAndResumeSetAndClearThePauseReasons) {
  struct Case {
    std::uint32_t reasons_before;
    std::uint32_t reasons_after_resume;
    ResumeEffects effects;
  };
  const Case cases[] = {
      {0, 0, {false, false}},
      {k_pause_game, 0, {true, false}},
      {k_pause_battery | k_pause_system, k_pause_system, {false, true}},
      {k_pause_game | k_pause_battery, 0, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons_before);
    sessions_.add([&](SessionContext& context) {
      context.set_pause_reasons(c.reasons_before);
      std::vector<std::uint32_t> seen;
      while (context.pump(1000) == StopRequest::none) seen.push_back(context.pause_reasons());
      EXPECT_EQ(seen, (std::vector<std::uint32_t>{c.reasons_before | k_pause_player, c.reasons_after_resume}));
      EXPECT_EQ(context.player_continues_with_game(), c.effects.game_pause_overridden);
      EXPECT_EQ(context.player_continues_on_battery(), c.effects.battery_pause_overridden);
      return ended(SessionEnd::stopped);
    });
    // resumes() accumulates over every case of the shared sessions_, so only the entry this case
    // adds is checked.
    const std::size_t resumes_before = sessions_.resumes().size();
    create();
    act([](EngineImpl& e) { e.start(k_game); });
    act([](EngineImpl& e) { e.pause(); });
    act([](EngineImpl& e) { e.resume(); });
    act([](EngineImpl& e) { e.stop(); });
    const auto resumes = sessions_.resumes();
    ASSERT_EQ(resumes.size(), resumes_before + 1);
    EXPECT_EQ(resumes.back().game_pause_overridden, c.effects.game_pause_overridden);
    EXPECT_EQ(resumes.back().battery_pause_overridden, c.effects.battery_pause_overridden);
    // Each case needs a new engine; its start runs the session this case just added to sessions_.
    engine_.reset();
  }
}

TEST_F(EngineTest, ResumeAfterAnErrorRunsTheSameKindOfSessionAgain) {
  struct Case {
    const char* name;
    bool repair;
    bool plan_resumed;
    SessionMode resumed_mode;
  };
  // act_on keeps the failed session's mode for the resume, except that a recheck, or a repair that
  // resumed a stored plan, falls back to normal.
  const Case cases[] = {
      {"a normal session stays normal", false, false, SessionMode::normal},
      {"a repair stays a repair", true, false, SessionMode::repair},
      {"a repair that resumed a stored plan falls back to normal", true, true, SessionMode::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSessions sessions;
    // The start must run and finish first so folder_ is known; otherwise the repair would only be
    // logged as ignored.
    if (c.repair) sessions.add(ScriptedSessions::ends(SessionEnd::done));
    sessions.add([&](SessionContext&) {
      SessionResult result = testing::error_result("VX-FILE-001", Recovery::none);
      result.plan_resumed = c.plan_resumed;
      return result;
    });
    EngineDeps d = deps();
    d.session_factory = sessions.factory();
    create_with(config(), std::move(d));
    act([](EngineImpl& e) { e.start(k_game); });
    if (c.repair) act([](EngineImpl& e) { e.repair(); });
    // With an error held, resume returns run_session and reruns whatever mode_ act_on chose.
    act([](EngineImpl& e) { e.resume(); });
    const auto launches = sessions.launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches.back().mode, c.resumed_mode);
    EXPECT_EQ(launches.back().folder, k_game);
    engine_.reset();
  }
}

// The session reports the same error twice and act_on reports it again for the held result; the
// gate delivers it only once.
TEST_F(EngineTest, AnErrorRepeatedBySessionAndResultIsDeliveredOnce) {
  sessions_.add([](SessionContext& context) {
    context.gate().report_state(EngineState::checking, "checking");
    const SessionResult result = testing::error_result("VX-NET-001", Recovery::none);
    context.gate().report_error(result.error());
    context.gate().report_error(result.error());
    return result;
  });
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  EXPECT_EQ(observer_.trace(), "state:1 error:VX-NET-001 state:8 status:checking");
}

// Fifty snapshots are reported 7 ms apart, without pumping. Each delivery happens at the first
// report at least 100 ms after the previous one: 15×7=105 ms carries 15, 210 ms carries 30, 315 ms
// carries 45. The session returns at 350 ms with 49 held, and the idle loop's deliver_due sends it
// at 315+100=415 ms.
TEST_F(EngineTest, ABurstOfProgressIsDeliveredAtMostEvery100MsEndingWithTheLastSnapshot) {
  sessions_.add([this](SessionContext& context) {
    EngineStatus status;
    for (std::uint64_t i = 0; i < 50; ++i) {
      status.downloaded_bytes = i;
      context.gate().report_status(status);
      clock_.advance_here(7);
    }
    SessionResult result;
    result.status = status;
    return result;
  });
  create();
  const std::int64_t t0 = clock_.now_monotonic_ms();
  act([](EngineImpl& e) { e.start(k_game); });
  clock_.advance(65);  // the session ended at 350 ms holding snapshot 49, due at 415 ms

  EXPECT_EQ(status_deliveries(observer_, t0), (Deliveries{{0, 0}, {105, 15}, {210, 30}, {315, 45}, {415, 49}}));
}

// Snapshot 1 goes out at once and 2 is held. While the session waits in pump, 2 goes out at 100
// ms. The stopped result's status 3 is then held until 200 ms, and the idle state follows it.
TEST_F(EngineTest, ASnapshotHeldWhileTheSessionWaitsInPumpIsDeliveredWhenDue) {
  sessions_.add([](SessionContext& context) {
    EngineStatus status;
    for (std::uint64_t i = 1; i <= 2; ++i) {
      status.downloaded_bytes = i;
      context.gate().report_status(status);
    }
    while (context.pump(10'000) == StopRequest::none) {
    }
    SessionResult result = ended(SessionEnd::stopped);
    result.status.downloaded_bytes = 3;
    return result;
  });
  create();
  const std::int64_t t0 = clock_.now_monotonic_ms();
  act([](EngineImpl& e) { e.start(k_game); });
  clock_.advance(100);
  act([](EngineImpl& e) { e.stop(); });  // the final snapshot waits out another 100 ms
  clock_.advance(100);

  EXPECT_EQ(status_deliveries(observer_, t0), (Deliveries{{0, 1}, {100, 2}, {200, 3}}));
  EXPECT_EQ(observer_.trace(), "status: status: status: state:0");
}

// act_on turns an error that follows a stop into a stopped end, with a warning; nothing is held,
// so the retry of 1000 ms never runs within the hour.
TEST_F(EngineTest, AnErrorOnTheWayOutOfAStoppedSessionIsNotHeldOrRetried) {
  sessions_.add([](SessionContext& context) {
    context.gate().report_state(EngineState::downloading, "download_part");
    while (context.pump(1000) == StopRequest::none) {
    }
    return testing::error_result("VX-DISK-001", Recovery::retry, 1000);
  });
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  act([](EngineImpl& e) { e.stop(); });
  EXPECT_EQ(observer_.trace(), "state:3 status:checking state:0");
  EXPECT_EQ(log_count("[warn] session ended with VX-DISK-001 after a stop; treated as stopped"), 1U);
  clock_.advance(3'600'000);
  EXPECT_EQ(sessions_.launch_count(), 1U);
}

// With the engine idle, stop reports the held error's status and the idle state, then drops the
// error, so its 30 s retry is never scheduled.
TEST_F(EngineTest, StopWhileIdleWithAHeldErrorReportsItsStatusAndIdleAndEndsTheRetries) {
  sessions_.add(ScriptedSessions::fails("VX-NET-001", Recovery::retry, 30'000));
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  EXPECT_EQ(observer_.trace(), "state:1 status:checking error:VX-NET-001 state:8");
  act([](EngineImpl& e) { e.stop(); });  // waits out the 100 ms since the last status
  clock_.advance(100);
  EXPECT_EQ(observer_.trace(), "state:1 status:checking error:VX-NET-001 state:8 status:checking state:0");
  clock_.advance(3'600'000);
  EXPECT_EQ(sessions_.launch_count(), 1U);
}

// A held error reruns only for Recovery::retry with a nonzero retry_ms; failures_in_a_row_ is 0
// after the successful start, so the wait is exactly 30,000 ms.
TEST_F(EngineTest, AnErrorIsRetriedOnlyWhenItsRecoveryAsksForIt) {
  struct Case {
    const char* name;
    Recovery recovery;
    std::uint32_t retry_ms;
    bool retried;
  };
  const Case cases[] = {
      {"retry after retry_ms", Recovery::retry, 30'000, true},
      {"retry_ms 0 waits for the player", Recovery::retry, 0, false},
      {"no recovery", Recovery::none, 30'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSessions sessions;
    sessions.add(ScriptedSessions::ends(SessionEnd::done));
    sessions.add(ScriptedSessions::fails("VX-NET-002", c.recovery, c.retry_ms));
    EngineDeps d = deps();
    d.session_factory = sessions.factory();
    create_with(config(), std::move(d));
    act([](EngineImpl& e) { e.start(k_game); });
    // The repair runs the failing session; a retried repair stays a repair, because act_on keeps
    // mode_ at the failed mode.
    act([](EngineImpl& e) { e.repair(); });
    clock_.advance(29'999);
    EXPECT_EQ(sessions.launch_count(), 2U);
    clock_.advance(1);
    if (c.retried) {
      ASSERT_EQ(sessions.launch_count(), 3U);
      EXPECT_EQ(sessions.launches()[2].mode, SessionMode::repair);
    }
    clock_.advance(3'600'000);
    EXPECT_EQ(sessions.launch_count(), c.retried ? 3U : 2U);
    engine_.reset();
  }
}

// The first failure waits 15 s; each earlier failure in the row doubles it once more: 30, 60, 120,
// 240, then 480 capped to 300. failures_left=7 makes launches one to seven fail and the eighth
// succeed, which resets the count.
TEST_F(EngineTest, ARepeatedFailureIsRetriedAfter15SecondsDoublingToFiveMinutesUntilASessionSucceeds) {
  int failures_left = 7;
  const auto fail = ScriptedSessions::fails("VX-NET-002", Recovery::retry, 15'000);
  const auto succeed = ScriptedSessions::ends(SessionEnd::done);
  sessions_.set_fallback([&failures_left, fail, succeed](SessionContext& context) {
    return failures_left-- > 0 ? fail(context) : succeed(context);
  });
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  std::size_t launches = 1;
  for (const std::int64_t seconds : {15, 30, 60, 120, 240, 300, 300}) {
    SCOPED_TRACE(seconds);
    clock_.advance(seconds * 1000 - 1);
    EXPECT_EQ(sessions_.launch_count(), launches);
    clock_.advance(1);
    ASSERT_EQ(sessions_.launch_count(), ++launches);
  }
  // That session succeeded: the next failure starts again at 15 s.
  failures_left = 1;
  // The new start fails once with failures_in_a_row_ back at 0, so its retry comes after the base
  // 15 s.
  act([](EngineImpl& e) { e.start(k_game); });
  ++launches;
  clock_.advance(14'999);
  EXPECT_EQ(sessions_.launch_count(), launches);
  clock_.advance(1);
  EXPECT_EQ(sessions_.launch_count(), launches + 1);
}

// The start finds the folder and drive present, so learn_drive records k_drive. The session
// removes the drive, and act_on sets the first probe 5 s later. Probes at 5 s and 10 s fail. The
// probe at 15 s finds the drive back, and the next session runs with DriveBack::yes.
TEST_F(EngineTest, ADriveErrorWaitsForTheDriveProbingEveryFiveSeconds) {
  fs_.add_folder(k_game);
  set_drive_present(true);
  sessions_.add([this](SessionContext&) {
    set_drive_present(false);  // the drive goes during the session
    return testing::error_result("VX-DISK-005", Recovery::wait_for_drive, 0);
  });
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  clock_.advance(4'999);
  EXPECT_EQ(probes(), 0U);
  clock_.advance(1);
  EXPECT_EQ(probes(), 1U);
  clock_.advance(5'000);
  EXPECT_EQ(probes(), 2U);
  EXPECT_EQ(sessions_.launch_count(), 1U);

  set_drive_present(true);
  clock_.advance(4'999);
  EXPECT_EQ(sessions_.launch_count(), 1U);
  clock_.advance(1);
  EXPECT_EQ(probes(), 3U);
  const auto launches = sessions_.launches();
  ASSERT_EQ(launches.size(), 2U);
  EXPECT_EQ(launches[1].drive_back, DriveBack::yes);
  EXPECT_EQ(launches[1].mode, SessionMode::normal);
}

// A drive that was already gone when the folder was chosen has no known mount point (the folder it was mounted
// on is still there on the root volume, which always answers): it counts as back once the install folder is
// there again.
TEST_F(EngineTest, WithoutAKnownMountPointTheDriveIsBackWithTheFolder) {
  // Only the mount folder exists, not the game folder, so learn_drive finds nothing at the start.
  // drive_answers then stats the install folder instead of asking volumes_.
  fs_.add_folder(k_drive);
  sessions_.add(ScriptedSessions::fails("VX-DISK-005", Recovery::wait_for_drive));
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  clock_.advance(5'000);
  clock_.advance(5'000);
  EXPECT_EQ(sessions_.launch_count(), 1U);
  EXPECT_EQ(volumes_.answer_calls().size(), 0U) << "no mount point to ask about";

  fs_.add_folder(k_game);
  set_drive_present(true);
  // At 15 s the folder exists: drive_answers calls learn_drive, reports the drive back, and the
  // rerun gets DriveBack::yes.
  clock_.advance(5'000);
  ASSERT_EQ(sessions_.launch_count(), 2U);
  EXPECT_EQ(sessions_.launches()[1].drive_back, DriveBack::yes);
}

// An arrival notice sets probe_at_ to now while a wait_for_drive error is held, so the same loop
// pass probes and reruns. A removal only acknowledges. Either way the ack is set.
TEST_F(EngineTest, AVolumeArrivalProbesTheDriveAtOnce) {
  struct Case {
    std::uint8_t kind;
    bool probes;
  };
  // sessions_ is shared across cases, so each case adds its own failing session before creating
  // its engine.
  for (const Case& c : {Case{k_system_volume_arrived, true}, Case{k_system_volume_removed, false}}) {
    SCOPED_TRACE(int{c.kind});
    sessions_.add(ScriptedSessions::fails("VX-DISK-003", Recovery::wait_for_drive));
    volumes_.clear_answer_calls();
    fs_.add_folder(k_game);
    set_drive_present(true);
    create();
    act([](EngineImpl& e) { e.start(k_game); });
    const std::size_t launches_before = sessions_.launch_count();
    auto ack = std::make_shared<Ack>();
    act([&](EngineImpl& e) { e.post(SystemNotice{SystemEvent{c.kind, 0}, ack}); });
    EXPECT_TRUE(ack->done());
    EXPECT_EQ(probes(), c.probes ? 1U : 0U);
    EXPECT_EQ(sessions_.launch_count(), launches_before + (c.probes ? 1U : 0U));
    engine_.reset();
  }
}

// The first done session with recheck_later waits 60 s; each recheck then uses the stored delay
// and doubles it: 120, 240, 480, 960, then 1920 capped to 1800. A start runs in normal mode, so
// the delay returns to 60 s.
TEST_F(EngineTest, ReChecksBackOffFromAMinuteToHalfAnHourAndAStartResetsThem) {
  sessions_.set_fallback([](SessionContext&) { return done_and_recheck_later(); });
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  std::size_t launches = 1;
  for (const std::int64_t seconds : {60, 120, 240, 480, 960, 1800, 1800}) {
    SCOPED_TRACE(seconds);
    clock_.advance(seconds * 1000 - 1);
    EXPECT_EQ(sessions_.launch_count(), launches);
    clock_.advance(1);
    ASSERT_EQ(sessions_.launch_count(), ++launches);
    EXPECT_EQ(sessions_.launches().back().mode, SessionMode::recheck);
  }
  act([](EngineImpl& e) { e.start(k_game); });
  ++launches;
  clock_.advance(59'999);
  EXPECT_EQ(sessions_.launch_count(), launches);
  clock_.advance(1);
  EXPECT_EQ(sessions_.launch_count(), launches + 1);
}

// act_on puts mode_ back to normal after a failed recheck; Recovery::none means only the resume
// runs it again.
TEST_F(EngineTest, AFailedReCheckIsResumedAsANormalSession) {
  sessions_.add([](SessionContext&) { return done_and_recheck_later(); });
  sessions_.add(ScriptedSessions::fails("VX-NET-001", Recovery::none));
  create();
  act([](EngineImpl& e) { e.start(k_game); });
  clock_.advance(60'000);
  act([](EngineImpl& e) { e.resume(); });
  const auto launches = sessions_.launches();
  ASSERT_EQ(launches.size(), 3U);
  EXPECT_EQ(launches[1].mode, SessionMode::recheck);
  EXPECT_EQ(launches[2].mode, SessionMode::normal);
}

// The session waits on the latch until 1300 notices, the stop and five more notices are all
// queued. Each pump hands over at most 512 events in order: 512+512+276=1300, and the third pump
// also returns the stop. The five later notices come after the session ends, and handle_idle_event
// drops them.
TEST_F(EngineTest, QueuedEventsReachTheSessionInOrderAtMost512PerPump) {
  constexpr std::uint64_t k_events = 1300;
  std::latch queued(1);
  std::vector<std::size_t> per_pump;
  sessions_.add([&](SessionContext& context) {
    queued.wait();  // everything below is queued before the first pump
    StopRequest request = StopRequest::none;
    while (request == StopRequest::none) {
      const std::size_t before = sessions_.event_count();
      request = context.pump(0);
      per_pump.push_back(sessions_.event_count() - before);
    }
    return ended(SessionEnd::stopped);
  });
  create();
  act([&](EngineImpl& e) {
    e.start(k_game);
    for (std::uint64_t i = 0; i < k_events; ++i) e.post(BlobNotice{i});
    e.stop();
    for (std::uint64_t i = 0; i < 5; ++i) e.post(BlobNotice{k_events + i});  // after the stop: not for the session
    queued.count_down();
  });
  EXPECT_EQ(per_pump, (std::vector<std::size_t>{512, 512, 276}));
  const auto events = sessions_.events();
  ASSERT_EQ(events.size(), k_events);
  for (std::uint64_t i = 0; i < k_events; ++i) EXPECT_EQ(std::get<BlobNotice>(events[i]).request_id, i);
  EXPECT_EQ(observer_.trace(), "status: state:0");
}

// Destruction sets shutting_down and queues shut_down, which the pump returns. act_on leaves for
// each ending, since stop_request is shut_down, so no idle state or held error is reported after
// the session's own state.
TEST_F(EngineTest, DestructionDuringASessionShutsItDownAndLogsEngineStoppedLast) {
  struct Case {
    const char* name;
    SessionEnd ends_with;
  };
  const Case cases[] = {
      {"the session ends shut down", SessionEnd::shut_down},
      {"an error while shutting down counts as shut down", SessionEnd::error},
      {"a session that finishes anyway", SessionEnd::done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs to its own data folder, so the expected lines of one case cannot mix with
    // those of another.
    const std::filesystem::path data = k_data / c.name;
    observer_.clear();
    std::optional<StopRequest> seen;
    bool shutting_down = false;
    sessions_.add([&](SessionContext& context) {
      context.gate().report_state(EngineState::downloading, "download_part");
      StopRequest request = StopRequest::none;
      while (request == StopRequest::none) request = context.pump(1000);
      seen = request;
      shutting_down = context.shutting_down();
      context.log().info("session saved its progress");
      SessionResult result = testing::error_result("VX-DISK-001", Recovery::retry, 1000);
      result.kind = c.ends_with;
      return result;
    });
    EngineConfig cfg = config();
    cfg.data_dir = data;
    // Two empty keys make the created line count 2 trusted keys; only the size is logged.
    cfg.trusted_keys.resize(2);
    create_with(cfg, deps());
    act([](EngineImpl& e) { e.start(k_game); });
    engine_.reset();

    EXPECT_EQ(seen, StopRequest::shut_down);
    EXPECT_TRUE(shutting_down);
    EXPECT_EQ(observer_.trace(), "state:3");
    EXPECT_EQ(log_lines_in(fs_, data),
              (std::vector<std::string>{
                  "[info] engine created: https://download.vexaworks.com/client/ channel live, 2 trusted key(s)",
                  "[info] session saved its progress",
                  "[info] engine stopped",
              }));
  }
}

TEST_F(EngineTest, AnExceptionEndsTheSessionWithAnErrorCode) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string code;
    std::string message;
    std::string log_line;
    bool retried_after_5s;
  };
  // run_guarded catches both exceptions and builds the result through failure_result. The status
  // is gate_.latest_status(), empty here, since the session reported only a state. A bad_alloc
  // gets the low-memory code with an empty message and a retry; any other exception gets the
  // unexpected-error code and no recovery.
  const Case cases[] = {
      {"unexpected exception", [] { throw std::runtime_error("disk on fire"); }, "VX-APP-099",
       engine_message(k_unexpected_error_code, {}), "[error] engine error: disk on fire", false},
      {"out of memory", [] { throw std::bad_alloc(); }, "VX-SYS-003", "", "[error] engine error: std::bad_alloc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSessions sessions;
    sessions.add([&](SessionContext& context) -> SessionResult {
      context.gate().report_state(EngineState::checking, "checking");
      c.raise();
      return {};
    });
    observer_.clear();
    EngineDeps d = deps();
    d.session_factory = sessions.factory();
    create_with(config(), std::move(d));
    act([](EngineImpl& e) { e.start(k_game); });

    EXPECT_EQ(observer_.trace(), "state:1 status: error:" + c.code + " state:8");
    for (const auto& call : observer_.calls()) {
      if (call.kind != RecordingObserver::Kind::error) continue;
      EXPECT_EQ(call.error.message, c.message);
      EXPECT_TRUE(call.error.retryable);
    }
    EXPECT_EQ(log_count(c.log_line), 1U);
    clock_.advance(4'999);
    EXPECT_EQ(sessions.launch_count(), 1U);
    clock_.advance(1);
    // Only the low-memory case reruns, after exactly 5,000 ms, because failures_in_a_row_ is still
    // 0 for the first failure.
    EXPECT_EQ(sessions.launch_count(), c.retried_after_5s ? 2U : 1U);
    engine_.reset();
  }
}

TEST_F(EngineTest, TheDefaultSessionReportsThatTheReleaseCheckIsNotAvailable) {
  EngineDeps d = deps();
  // An empty factory makes the constructor fall back to default_session_factory().
  d.session_factory = nullptr;
  create_with(config(), std::move(d));
  act([](EngineImpl& e) { e.start(k_game); });

  EXPECT_EQ(observer_.trace(), "state:1 status:checking error:VX-APP-099 state:8");
  const auto calls = observer_.calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[2].error,
            (EngineError{"VX-APP-099",
                         "Something went wrong. Click Retry. If it keeps happening, contact support with this code.",
                         true, ""}));
  // Recovery::none means no rerun within the hour, so the error line is logged exactly once.
  clock_.advance(3'600'000);
  EXPECT_EQ(log_count("[error] session: the release check is not available in this build"), 1U);
}

// With both the configured and the fallback data folder empty, the log path stays empty. Sessions
// still run, and nothing at all is written to the file system.
TEST_F(EngineTest, WithoutADataFolderTheEngineRunsAndLogsNowhere) {
  EngineConfig cfg = config();
  cfg.data_dir.clear();
  create_with(cfg, deps());
  EXPECT_TRUE(engine_->log_path().empty());
  act([](EngineImpl& e) { e.start(k_game); });
  EXPECT_EQ(sessions_.launch_count(), 1U);
  engine_.reset();
  EXPECT_EQ(fs_.tree(), std::vector<std::string>{});
}

// The log is copied to standard error (the mirror the application hands in) only when the variable asks for it.
TEST_F(EngineTest, TheLogIsMirroredOnlyWhenTheVariableStartsWithOne) {
  // append can be called from the creating thread, the engine thread and the destroying thread,
  // hence the mutex. Each call is taken to carry one whole line, whose first 25 characters are the
  // time stamp.
  class Mirror final : public store::IAppendFile {
   public:
    store::IoResult<void> append(std::span<const std::uint8_t> bytes) override {
      std::lock_guard lock(mutex);
      lines += std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()).substr(25);
      return {};
    }
    std::mutex mutex;
    std::string lines;
  };
  struct Case {
    std::optional<std::string> value;
    bool mirrors;
  };
  // Only a value beginning with '1' turns the mirror on; the other cases, including an unset
  // variable, leave it off.
  const Case cases[] = {{"1", true}, {"1yes", true}, {"0", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      environment_.set(k_log_mirror_variable, *c.value);
    } else {
      environment_.unset(k_log_mirror_variable);
    }
    Mirror mirror;
    EngineDeps d = deps();
    d.log_mirror = &mirror;
    create_with(config(), std::move(d));
    // Destruction joins the engine thread and logs the last line, so the mirror is complete before
    // it is read.
    engine_.reset();
    std::lock_guard lock(mirror.mutex);
    EXPECT_EQ(mirror.lines, c.mirrors ? "[info] engine created: https://download.vexaworks.com/client/ channel live, 0 "
                                        "trusted key(s)\r\n[info] engine stopped\r\n"
                                      : "");
  }
}

}  // namespace
}  // namespace vx::core::engine
