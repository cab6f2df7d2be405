// The console run on its real event loop, driving the real engine host with scripted sessions: the engine's
// thread, the wake-ups and the signals cross threads here as they do in the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "app/console_runner.h"
#include "core/engine/engine_impl.h"
#include "platform/console.h"
#include "platform/system.h"
#include "testing/fake_system.h"
#include "testing/scripted_session.h"
#include "testing/temp_dir.h"

namespace vx::ui {
namespace {

using core::EngineState;
using core::engine::SessionContext;
using core::engine::SessionEnd;
using core::engine::SessionResult;
using core::engine::StopRequest;

class ConsoleEngineTest : public ::testing::Test {
 protected:
  // The fake environment's home is a fresh temporary folder, so the install folder and anything
  // the engine writes land inside it and are separate for each test.
  void SetUp() override {
    env_.set_home(home_.path());
    overrides_.install_dir = home_ / "game";
    // As in the program: the loop receives the signals, so they are blocked before the engine thread starts.
    platform::block_console_signals();
  }

  // The helper thread starts before run_console blocks this thread on the console loop, so it can
  // act while the engine runs; it is joined only after the run returns. The factory passed in
  // builds a real EngineImpl whose sessions come from sessions_, so each test's script decides
  // what every session launch does.
  int run(std::int32_t retry_wait_s, std::function<void()> while_running = {}) {
    std::thread helper;
    if (while_running) helper = std::thread(while_running);
    const int code =
        run_console(services_, app::LauncherSettings{}, overrides_, false, retry_wait_s, output_,
                    [this](const core::EngineConfig& config, core::IEngineObserver& observer) {
                      core::engine::EngineDeps deps;
                      deps.session_factory = sessions_.factory();
                      return std::make_unique<core::engine::EngineImpl>(config, &observer, services_, deps);
                    });
    if (helper.joinable()) helper.join();
    return code;
  }

  // lseek to the end yields the current size of what was written; pread then reads from offset 0
  // without moving the file offset.
  std::string printed() const {
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    pread(fd_, text.data(), text.size(), 0);
    return text;
  }

  // Waits (in real time, bounded) until the console printed `needle`.
  void await_output(const std::string& needle) const {
    // The bound of 2000 waits of 5 ms caps the wait at about 10 s; on timeout it returns quietly
    // and the test's own expectations report the failure.
    for (int i = 0; i < 2000 && printed().find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  vx::testing::FakeEnvironment env_;
  vx::testing::TempDir home_;
  // The real machine but for the environment, which names the test's own home folder.
  const core::Services services_{platform::local_file_system(), platform::system_volumes(), platform::system_clock(),
                                 env_};
  app::TestOverrides overrides_;
  vx::testing::ScriptedSessions sessions_;
  // An in-memory file takes the console's output, so printed() can read back exactly what a
  // terminal would have shown.
  int fd_ = memfd_create("console", MFD_CLOEXEC);
  platform::ConsoleOutput output_{fd_};
};

// Downloads until the player pauses, then reports paused; ends when stopped.
SessionResult downloads_until_paused(SessionContext& context) {
  context.gate().report_state(EngineState::downloading, "download_part");
  bool paused = false;
  for (;;) {
    // The loop ends only when pump returns a request other than none; a stop request ends the
    // session as stopped, any other request as shut down.
    const StopRequest request = context.pump(20);
    if (request != StopRequest::none) {
      SessionResult result;
      result.kind = request == StopRequest::stop ? SessionEnd::stopped : SessionEnd::shut_down;
      return result;
    }
    // The flag makes the paused state be reported once, even though the player pause bit stays set
    // on later turns.
    if (!paused && (context.pause_reasons() & core::engine::k_pause_player) != 0) {
      paused = true;
      context.gate().report_state(EngineState::paused, "paused");
    }
  }
}

TEST_F(ConsoleEngineTest, ReadyEndsTheRunWithZero) {
  sessions_.add([](SessionContext& context) {
    context.gate().report_state(EngineState::checking, "checking");
    context.gate().report_state(EngineState::ready, "ready");
    return SessionResult{};
  });
  // The session reports checking, then ready, and returns a default result; the console must then
  // exit with 0.
  EXPECT_EQ(run(120), 0);
  EXPECT_NE(printed().find("] Ready to play\n"), std::string::npos) << printed();
}

TEST_F(ConsoleEngineTest, RetryWaitRunsOutAgainstAnEngineThatKeepsRetrying) {
  // Every launch fails asking for a retry after 100 ms, so in a 1 s wait there is room for several
  // launches; at least 3 are required.
  sessions_.set_fallback(
      vx::testing::ScriptedSessions::fails("VX-NET-002", core::engine::Recovery::retry, /*retry_ms=*/100));
  EXPECT_EQ(run(1), k_exit_network);
  EXPECT_GE(sessions_.launch_count(), 3U) << "the engine kept retrying while the console waited";
  EXPECT_NE(printed().find("Stopped: no recovery after 1 s. Error code: VX-NET-002\n"), std::string::npos) << printed();
}

TEST_F(ConsoleEngineTest, CtrlCPausesAndSavesThenEndsWithFive) {
  sessions_.add(downloads_until_paused);
  // Waiting for "Downloading" makes SIGINT arrive while the session is in its pump loop, so the
  // console asks the engine to pause and save instead of ending at once.
  const int code = run(120, [this] {
    await_output("Downloading");
    kill(getpid(), SIGINT);
  });
  EXPECT_EQ(code, k_exit_cancelled);
  const std::string out = printed();
  EXPECT_NE(out.find("Stopping: pausing the download and saving progress...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Paused. Progress is saved; run the same command again to resume.\n"), std::string::npos) << out;
}

TEST_F(ConsoleEngineTest, EndOfTheUsersSessionFinishesAtOnce) {
  sessions_.add(vx::testing::ScriptedSessions::runs_until_stopped());
  // SIGTERM must skip the graceful pause message yet still end with progress saved.
  const int code = run(120, [this] {
    await_output("Downloading");
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(code, k_exit_cancelled);
  EXPECT_EQ(printed().find("Stopping:"), std::string::npos) << "no graceful pause: the session is ending";
  EXPECT_NE(printed().find("Paused. Progress is saved"), std::string::npos);
}

}  // namespace
}  // namespace vx::ui
