/*
 * Drives ConsoleRunner through scripted engine states, statuses and errors, then checks its exit
 * codes, the engine commands it sends and the timestamped lines it writes. Each runner gets a fake
 * clock, a memory file system and an engine factory that returns a ScriptedEngine, which only logs
 * commands into a shared EngineLog. Each helper calls an observer callback and then drain_inbox,
 * so events cross from the engine side to the console side as they would between threads. pass
 * moves time forward in 250 ms timer steps. The last two tests check exit_code_for_error and
 * elapsed_prefix directly.
 */
#include "app/console_runner.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"

namespace vx::ui {
namespace {

using core::EngineError;
using core::EngineState;
using core::EngineStatus;

// Records every command the runner gives; the test plays the engine's part by calling the runner's observer
// callbacks directly.
struct EngineLog {
  // Commands in the order the runner issued them; start carries the folder, as in "start
  // /games/Vexaworks".
  std::vector<std::string> calls;
  // Set only by ScriptedEngine's destructor, so a test can see that a finished runner released its
  // engine.
  bool destroyed = false;
};

// Never calls the observer back; every state change comes from the test itself.
class ScriptedEngine final : public core::IEngine {
 public:
  // The log is shared so it outlives the engine and still records destruction.
  explicit ScriptedEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
  ~ScriptedEngine() override { log_->destroyed = true; }
  void start(const std::filesystem::path& folder) override { log_->calls.push_back("start " + folder.string()); }
  void pause() override { log_->calls.push_back("pause"); }
  void resume() override { log_->calls.push_back("resume"); }
  void stop() override { log_->calls.push_back("stop"); }
  void repair() override { log_->calls.push_back("repair"); }

 private:
  std::shared_ptr<EngineLog> log_;
};

// Only the code and the retryable flag matter to these tests; the other fields stay empty.
EngineError error(const std::string& code, bool retryable = true) { return EngineError{code, "", retryable, ""}; }

// Fixed part 1 of 3 at 2,000,000 B/s with 90 s left, which the progress line prints as "2.0 MB/s"
// and "2 min left".
EngineStatus downloading(std::uint64_t done, std::uint64_t total) {
  EngineStatus s;
  s.downloaded_bytes = done;
  s.download_bytes = total;
  s.part = 1;
  s.parts = 3;
  s.speed = 2'000'000;
  s.eta_s = 90;
  s.phase = "download_part";
  return s;
}

class ConsoleRunnerTest : public ::testing::Test {
 protected:
  // Each call replaces runner_. The factory ignores the config and observer and binds the engine
  // to the current log_, so a test that reassigns log_ first gets a fresh log.
  void make_runner(std::int32_t retry_wait_s, bool repair = false) {
    ConsoleRunConfig config;
    config.install_folder = k_folder;
    config.log_path = "/logs/engine.log";
    config.retry_wait_s = retry_wait_s;
    config.repair = repair;
    runner_ = std::make_unique<ConsoleRunner>(
        config, output_, clock_, fs_,
        [this](const core::EngineConfig&, core::IEngineObserver&) { return std::make_unique<ScriptedEngine>(log_); },
        [] {});
    // begin sends start at once, so the log holds "start <folder>" before any callback.
    runner_->begin();
  }

  // Delivers engine callbacks the way the engine thread would, then lets the console thread handle them.
  void state(EngineState s) {
    runner_->on_state(s);
    runner_->drain_inbox();
  }
  void status(const EngineStatus& s) {
    runner_->on_status(s);
    runner_->drain_inbox();
  }
  // The error comes before the error state, as the engine reports them; the runner sees both only
  // after the drain. An error state alone is handled differently, as
  // ErrorStateWithoutAnErrorIsTreatedAsUnexpected shows.
  void fail(const EngineError& e) {
    runner_->on_error(e);
    runner_->on_state(EngineState::error);
    runner_->drain_inbox();
  }
  // Lets `ms` pass in timer steps of 250 ms, as the console loop does.
  void pass(std::int64_t ms) {
    // Stops stepping once the runner has finished. The step size rounds the time up: pass(100)
    // still makes one 250 ms step.
    for (std::int64_t t = 0; t < ms && !runner_->finished(); t += 250) {
      clock_.advance_ms(250);
      runner_->timer_step();
    }
  }

  std::vector<std::string> lines() const {
    // Seeks to the end to get the size, then reads with pread from offset 0 to get everything
    // written so far.
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    pread(fd_, text.data(), text.size(), 0);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Counts matching lines, not matches, so one line with the needle twice still counts once.
  std::size_t count_lines_containing(const std::string& needle) const {
    std::size_t n = 0;
    for (const std::string& line : lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  vx::testing::FakeClock clock_;
  const std::filesystem::path k_folder = "/games/Vexaworks";
  vx::testing::MemoryFileSystem fs_;
  // An in-memory file gives ConsoleOutput a real descriptor that lines() can read back. It is
  // declared before output_ because members are initialised in declaration order.
  int fd_ = memfd_create("console", MFD_CLOEXEC);
  platform::ConsoleOutput output_{fd_};
  std::shared_ptr<EngineLog> log_ = std::make_shared<EngineLog>();
  std::unique_ptr<ConsoleRunner> runner_;
};

// The ready line appears at [00:00] right after the checking line, even though both fall within
// the same 500 ms.
TEST_F(ConsoleRunnerTest, ReadyEndsWithZeroAfterAForcedLine) {
  make_runner(120);
  EXPECT_EQ(log_->calls, std::vector<std::string>{"start " + k_folder.string()});
  state(EngineState::checking);
  state(EngineState::ready);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), 0);
  EXPECT_TRUE(log_->destroyed);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[00:00] Checking for updates...", "[00:00] Ready to play"}));
}

// Each cycle takes 1 s. The first error arrives at 0.5 s, so a 5 s wait runs out at 5.5 s, which
// prints as [00:05]. Twenty cycles is only an upper bound.
TEST_F(ConsoleRunnerTest, RetryWaitEndsAnEngineThatKeepsRetryingWithoutRecovery) {
  // Every retry passes through "checking"; that is no recovery, so the wait must run out.
  make_runner(5);
  for (int cycle = 0; cycle < 20 && !runner_->finished(); ++cycle) {
    state(EngineState::checking);
    pass(500);
    fail(error("VX-NET-002"));
    pass(500);
  }
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_network);
  EXPECT_EQ(count_lines_containing("Waiting up to 5 s for the download to recover by itself (--retry-wait)."), 1U);
  const std::vector<std::string> out = lines();
  ASSERT_GE(out.size(), 2U);
  // The stop line comes last except for the log path line after it.
  EXPECT_EQ(out[out.size() - 2], "[00:05] Stopped: no recovery after 5 s. Error code: VX-NET-002");
  EXPECT_EQ(out.back(), "Details: /logs/engine.log");
}

// Timeline: error at 0 s, progress at 4 s, second error at 5 s. At 9 s the second period is 4 s
// old; at 10 s it reaches 5 s and the run ends.
TEST_F(ConsoleRunnerTest, RecoveryRestartsTheWaitButAnnouncesItOnce) {
  make_runner(5);
  fail(error("VX-NET-001"));
  pass(4000);
  state(EngineState::downloading);  // real progress: the error period is over
  status(downloading(1000, 10'000'000));
  pass(1000);
  fail(error("VX-NET-001"));
  pass(4000);
  EXPECT_FALSE(runner_->finished()) << "the second error period started only 4 s ago";
  pass(1000);
  EXPECT_TRUE(runner_->finished());
  EXPECT_EQ(count_lines_containing("Waiting up to"), 1U);
}

// With a wait of 0, network and data errors end at once. With a 120 s wait, disk, file and
// unexpected errors still end at once, as does any error that is not retryable.
TEST_F(ConsoleRunnerTest, ErrorsThatEndTheRunAtOnce) {
  struct Case {
    std::string code;
    bool retryable;
    std::int32_t retry_wait_s;
    int exit_code;
  };
  const Case cases[] = {
      {"VX-NET-002", true, 0, k_exit_network},  // no wait asked for
      {"VX-CDN-001", true, 0, k_exit_network}, {"VX-UPD-002", true, 0, k_exit_network},
      {"VX-UPD-001", true, 0, k_exit_data},    {"VX-DATA-002", true, 0, k_exit_data},
      {"VX-DISK-006", true, 120, k_exit_disk},  // waiting cannot help these
      {"VX-FILE-002", true, 120, k_exit_disk}, {"VX-FILE-003", true, 120, k_exit_disk},
      {"VX-APP-099", true, 120, k_exit_other}, {"VX-DISK-004", false, 120, k_exit_disk},  // not retryable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    log_ = std::make_shared<EngineLog>();
    // Empties the output so each case counts only its own lines.
    ftruncate(fd_, 0);
    make_runner(c.retry_wait_s);
    fail(error(c.code, c.retryable));
    ASSERT_TRUE(runner_->finished());
    EXPECT_EQ(runner_->exit_code(), c.exit_code);
    EXPECT_EQ(count_lines_containing("Waiting up to"), 0U);
    // The error line names its code in parentheses.
    EXPECT_EQ(count_lines_containing("(" + c.code + ")"), 1U);
    EXPECT_EQ(lines().back(), "Details: /logs/engine.log");
  }
}

// An error state with no error reported first is shown as VX-APP-099 and ends with k_exit_other.
TEST_F(ConsoleRunnerTest, ErrorStateWithoutAnErrorIsTreatedAsUnexpected) {
  make_runner(120);
  state(EngineState::error);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_other);
  EXPECT_EQ(count_lines_containing(
                "Error: Something went wrong. Click Retry. If it keeps happening, contact support with this code. "
                "(VX-APP-099)"),
            1U);
}

// Ctrl+C at 1 s sends pause. With no paused reply, the clock stands at 3.75 s after pass(2750) and
// the run is still going; at 4 s it ends, 3 s after the request.
TEST_F(ConsoleRunnerTest, CtrlCEndsWithinThreeSecondsWhenThePauseIsNeverConfirmed) {
  make_runner(120);
  state(EngineState::checking);
  pass(1000);
  runner_->graceful_stop();
  EXPECT_EQ(log_->calls.back(), "pause");
  runner_->graceful_stop();  // a second Ctrl+C changes nothing
  // If the second request had restarted the 3 s deadline, the run would still be going at 4 s.
  pass(2750);
  EXPECT_FALSE(runner_->finished());
  pass(250);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_cancelled);
  EXPECT_TRUE(log_->destroyed);
  const std::vector<std::string> out = lines();
  EXPECT_EQ(out[out.size() - 2], "[00:01] Stopping: pausing the download and saving progress...");
  EXPECT_EQ(out.back(), "[00:04] Paused. Progress is saved; run the same command again to resume.");
}

// A paused reply ends the run at once, well before the 3 s deadline.
TEST_F(ConsoleRunnerTest, CtrlCEndsAsSoonAsTheEngineIsPaused) {
  make_runner(120);
  state(EngineState::downloading);
  status(downloading(5'000'000, 10'000'000));
  runner_->graceful_stop();
  EXPECT_FALSE(runner_->finished());
  state(EngineState::paused);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_cancelled);
  EXPECT_EQ(count_lines_containing("Paused. Progress is saved"), 1U);
}

// While waiting for recovery there is nothing to pause, so no pause command is sent.
TEST_F(ConsoleRunnerTest, CtrlCWhileWaitingForRecoveryEndsAtOnce) {
  make_runner(120);
  fail(error("VX-NET-001"));
  runner_->graceful_stop();
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_cancelled);
  EXPECT_EQ(std::count(log_->calls.begin(), log_->calls.end(), "pause"), 0);
}

// finish_as_paused ends without waiting for the engine, and still destroys it.
TEST_F(ConsoleRunnerTest, SessionEndFinishesAtOnce) {
  make_runner(120);
  state(EngineState::downloading);
  runner_->finish_as_paused();
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_cancelled);
  EXPECT_TRUE(log_->destroyed);
}

// An engine that goes idle without being asked to counts as cancelled, not as success.
TEST_F(ConsoleRunnerTest, EngineGoingIdleByItselfEndsAsCancelled) {
  make_runner(120);
  state(EngineState::checking);
  state(EngineState::idle);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), k_exit_cancelled);
}

// With an install record under .vxupdate, the first ready starts a repair instead of ending the
// run; the second ready ends it with code 0.
TEST_F(ConsoleRunnerTest, RepairRunsAfterTheFirstReadyOnlyWhenInstalled) {
  fs_.add_file(k_folder / ".vxupdate" / "installed.json", "{}");
  make_runner(120, /*repair=*/true);
  state(EngineState::checking);
  state(EngineState::ready);
  EXPECT_FALSE(runner_->finished());
  EXPECT_EQ(log_->calls.back(), "repair");
  state(EngineState::downloading);
  state(EngineState::ready);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), 0);
}

// Without an install record, ready ends the run at once and no repair is sent.
TEST_F(ConsoleRunnerTest, RepairOfAFolderWithoutAnInstallIsAPlainInstall) {
  // An installed record outside the working folder does not count as an install.
  fs_.add_file(k_folder / "installed.json", "{}");
  make_runner(120, /*repair=*/true);
  state(EngineState::ready);
  ASSERT_TRUE(runner_->finished());
  EXPECT_EQ(runner_->exit_code(), 0);
  EXPECT_EQ(std::count(log_->calls.begin(), log_->calls.end(), "repair"), 0);
}

// Statuses arrive every 100 ms and timer steps every 250 ms over 5 s. Lines must be at least 500
// ms apart, at least 8 of them, and no line may repeat the one before it.
TEST_F(ConsoleRunnerTest, ProgressLinesAreThrottledAndNeverRepeated) {
  make_runner(120);
  state(EngineState::downloading);
  // A status every 100 ms for 5 s, each with new bytes; the runner sees a timer step every 250 ms.
  std::vector<std::int64_t> printed_at = {clock_.now_monotonic_ms()};
  std::size_t seen = lines().size();
  const auto note_new_lines = [&] {
    if (lines().size() != seen) {
      seen = lines().size();
      printed_at.push_back(clock_.now_monotonic_ms());
    }
  };
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      status(downloading(static_cast<std::uint64_t>(i + 1) * 100'000'000, 20'000'000'000));
      note_new_lines();
    }
    clock_.advance_ms(50);
    if (i % 5 == 4) {
      runner_->timer_step();
      note_new_lines();
    }
  }
  EXPECT_GE(printed_at.size(), 8U);
  for (std::size_t i = 1; i < printed_at.size(); ++i) EXPECT_GE(printed_at[i] - printed_at[i - 1], 500);
  const std::vector<std::string> out = lines();
  ASSERT_EQ(out.size(), printed_at.size());
  // substr(8) drops the "[mm:ss] " prefix, so two lines that differ only in time count as a
  // repeat.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_NE(out[i].substr(8), out[i - 1].substr(8));
}

// The error line is forced, yet the same error line a second time is not printed again.
TEST_F(ConsoleRunnerTest, AnUnchangedLineIsNotPrintedAgainEvenWhenForced) {
  make_runner(120);
  fail(error("VX-NET-001"));
  state(EngineState::checking);  // within 500 ms: held back
  fail(error("VX-NET-001"));     // the same error line again
  pass(1000);
  EXPECT_EQ(count_lines_containing("(VX-NET-001)"), 1U);
}

TEST_F(ConsoleRunnerTest, ProgressLineText) {
  make_runner(120);
  state(EngineState::downloading);
  // No status yet, so no sizes: the checking line stands.
  EXPECT_EQ(lines(), std::vector<std::string>{"[00:00] Checking for updates..."});  // no status yet: no sizes
  pass(500);
  status(downloading(0, 0));  // still no total: the same line, not printed again
  EXPECT_EQ(lines().size(), 1U);
  EngineStatus disk_total_only = downloading(0, 0);
  disk_total_only.disk_total_bytes = 10'000'000'000;
  status(disk_total_only);  // nothing to download yet: no percentage or summary
  // Printed at 0.5 s, but the prefix truncates to [00:00].
  EXPECT_EQ(lines().back(), "[00:00] Downloading Part 1 of 3");
  pass(500);
  status(downloading(2'500'000'000, 10'000'000'000));
  // 2.5e9 of 1e10 is 25.0%; sizes show three significant digits (2.50 GB, 10.0 GB); 2,000,000 B/s
  // is 2.0 MB/s; 90 s is 2 min.
  EXPECT_EQ(lines().back(),
            "[00:01] Downloading Part 1 of 3 \xC2\xB7 25.0% \xC2\xB7 2.50 GB of 10.0 GB \xC2\xB7 2.0 MB/s \xC2\xB7 "
            "2 min left");
  pass(500);
  state(EngineState::paused);
  // The paused line keeps the percentage and sizes but drops speed and time left.
  EXPECT_EQ(lines().back(), "[00:01] Paused \xC2\xB7 25.0% \xC2\xB7 2.50 GB of 10.0 GB");
}

// NET, CDN and UPD-002 give 3; DISK and FILE give 4; DATA, UPD-001 and UPD-004 give 2; APP, SYS
// and an empty code give 6.
TEST(ConsoleFormat, ExitCodeForError) {
  const std::pair<const char*, int> cases[] = {
      {"VX-NET-001", 3},  {"VX-CDN-002", 3},  {"VX-UPD-002", 3}, {"VX-DISK-001", 4},
      {"VX-FILE-004", 4}, {"VX-DATA-001", 2}, {"VX-UPD-001", 2}, {"VX-UPD-004", 2},
      {"VX-APP-001", 6},  {"VX-SYS-003", 6},  {"VX-APP-099", 6}, {"", 6},
  };
  for (const auto& [code, exit] : cases) EXPECT_EQ(exit_code_for_error(code), exit) << code;
}

// Seconds are truncated. From one hour on the format becomes h:mm:ss with unpadded hours:
// 36,061,000 ms is 10 h 1 min 1 s.
TEST(ConsoleFormat, ElapsedPrefix) {
  EXPECT_EQ(elapsed_prefix(0), "[00:00]");
  EXPECT_EQ(elapsed_prefix(59'999), "[00:59]");
  EXPECT_EQ(elapsed_prefix(3'599'999), "[59:59]");
  EXPECT_EQ(elapsed_prefix(3'600'000), "[1:00:00]");
  EXPECT_EQ(elapsed_prefix(36'061'000), "[10:01:01]");
}

}  // namespace
}  // namespace vx::ui
