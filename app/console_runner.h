// The console run: drives one engine without a window, prints throttled progress lines, handles Ctrl+C, the
// end of the user's session and the optional wait for recovery, and ends with an exit code for scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "app/settings.h"
#include "base/services.h"
#include "core/engine_api.h"
#include "platform/console.h"

namespace vx::ui {

// Exit codes of a console run.
enum ExitCode : int {
  k_exit_ready = 0,
  k_exit_usage = 1,
  k_exit_data = 2,
  k_exit_network = 3,
  k_exit_disk = 4,
  k_exit_cancelled = 5,
  k_exit_other = 6,
};

// The exit code a console run ends with for an error code.
int exit_code_for_error(std::string_view code);

// "[mm:ss]" below an hour, "[h:mm:ss]" from an hour on.
std::string elapsed_prefix(std::int64_t elapsed_ms);

using EngineFactory = std::function<std::unique_ptr<core::IEngine>(const core::EngineConfig&, core::IEngineObserver&)>;

struct ConsoleRunConfig {
  core::EngineConfig engine;
  std::filesystem::path install_folder;
  std::filesystem::path log_path;  // shown after "Details: "
  bool repair = false;
  std::int32_t retry_wait_s = app::k_default_retry_wait_s;
};

// The runner's logic. Engine callbacks (any thread) only fill the inbox and call `wake`; every other member
// runs on the console's own thread, one step at a time, so that tests can drive it with a fake clock.
class ConsoleRunner final : public core::IEngineObserver {
 public:
  // `fs` tells whether the folder holds an install (a repair of a folder without one is a plain install).
  ConsoleRunner(ConsoleRunConfig config, const platform::ConsoleOutput& output, core::store::IClock& clock,
                core::store::IFileSystem& fs, EngineFactory make_engine, std::function<void()> wake);
  ~ConsoleRunner();
  ConsoleRunner(const ConsoleRunner&) = delete;
  ConsoleRunner& operator=(const ConsoleRunner&) = delete;

  // Engine thread.
  void on_state(core::EngineState state) override;
  void on_status(const core::EngineStatus& status) override;
  void on_error(const core::EngineError& error) override;

  // Console thread.
  void begin();             // creates the engine and starts it on the install folder
  void drain_inbox();       // handles what the engine reported, in order
  void timer_step();        // every 250 ms
  void graceful_stop();     // Ctrl+C: pause, save, end within 3 s
  void finish_as_paused();  // end of the user's session: end at once, progress saved
  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] int exit_code() const { return exit_code_; }

 private:
  enum class LineMode { periodic, forced };
  using InboxItem = std::variant<core::EngineState, core::EngineStatus, core::EngineError>;

  void post(InboxItem item);
  void handle_state(core::EngineState state);
  void print_progress(LineMode mode);
  std::string compose_line() const;
  void print(const std::string& text) const;
  void finish_with(int code);
  void end_run(int code);
  std::int64_t elapsed_ms() const;

  ConsoleRunConfig config_;
  const platform::ConsoleOutput& output_;
  core::store::IClock& clock_;
  core::store::IFileSystem& fs_;
  EngineFactory make_engine_;
  std::function<void()> wake_;
  std::unique_ptr<core::IEngine> engine_;

  std::int64_t started_at_ = 0;
  core::EngineState state_ = core::EngineState::idle;
  core::EngineStatus status_;
  std::optional<core::EngineError> error_;
  bool playable_ = false;
  std::optional<std::int64_t> error_since_;
  bool repair_pending_ = false;
  bool stopping_ = false;
  std::int64_t stop_deadline_ = 0;
  bool waiting_announced_ = false;
  std::string last_line_;
  std::optional<std::int64_t> last_line_at_;
  bool line_pending_ = false;
  bool finished_ = false;
  int exit_code_ = k_exit_other;

  std::mutex inbox_mutex_;
  std::vector<InboxItem> inbox_;
  bool wake_pending_ = false;
};

// The whole console mode after the single-instance lock is held: header lines, the folder check, then the
// runner on a real event loop. Returns the exit code.
int run_console(const core::Services& services, const app::LauncherSettings& settings,
                const app::TestOverrides& overrides, bool repair, std::int32_t retry_wait_s,
                const platform::ConsoleOutput& output, EngineFactory make_engine);

}  // namespace vx::ui
