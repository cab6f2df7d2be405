/*
 * Runs one engine without a window and turns its reports into throttled progress lines and a final
 * exit code. Engine callbacks only queue items in a locked inbox and wake the loop once per batch.
 * run_console's loop then calls drain_inbox, timer_step, graceful_stop or finish_as_paused on its
 * own thread until finished() is true. handle_state decides when the run ends: on ready (after an
 * optional repair pass), on an error that may not wait, on an expired retry wait, or on a stop.
 * begin must come first, since it sets the start time and creates the engine.
 */
#include "app/console_runner.h"

#include <fmt/format.h>

#include "core/store/install_folder.h"
#include "core/text/messages.h"
#include "ui/view_model.h"

namespace vx::ui {
namespace {

using core::EngineState;

// Minimum gap between two periodic lines, so at most 2 per second.
constexpr std::int64_t k_line_interval_ms = 500;
constexpr std::int64_t k_stop_grace_ms = 3000;
constexpr std::int64_t k_timer_period_ms = 250;

// rfind starting at position 0 can only match at the very start.
bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// States in which the engine has truly recovered from an error. Checking and preparing are not: every retry
// passes through them, and forgetting the error there would let the retry wait start over forever.
bool is_recovery_state(EngineState s) {
  return s == EngineState::downloading || s == EngineState::verifying || s == EngineState::finalizing ||
         s == EngineState::ready || s == EngineState::paused;
}

// In these states the engine is no longer working, so a stop in progress can end without waiting
// for its deadline.
bool ends_run_while_stopping(EngineState s) {
  return s == EngineState::idle || s == EngineState::ready || s == EngineState::paused || s == EngineState::error;
}

// Errors that waiting cannot clear even though the engine would keep retrying them.
bool ends_run_at_once(std::string_view code) {
  return code == "VX-DISK-006" || code == "VX-FILE-002" || code == "VX-FILE-003" || code == "VX-APP-099";
}

}  // namespace

int exit_code_for_error(std::string_view code) {
  // Order matters: VX-UPD-002 is matched before the VX-UPD- prefix, so it gives 3 while
  // "VX-UPD-001" gives 2; "VX-APP-099" falls through to 6.
  if (starts_with(code, "VX-NET-") || starts_with(code, "VX-CDN-")) return k_exit_network;
  if (code == "VX-UPD-002") return k_exit_network;
  if (starts_with(code, "VX-DISK-") || starts_with(code, "VX-FILE-")) return k_exit_disk;
  if (starts_with(code, "VX-DATA-") || starts_with(code, "VX-UPD-")) return k_exit_data;
  return k_exit_other;
}

std::string elapsed_prefix(std::int64_t elapsed_ms) {
  const std::int64_t total_s = std::max<std::int64_t>(elapsed_ms, 0) / 1000;
  // Example: 65,000 ms gives "[01:05]" and 3,725,000 ms gives "[1:02:05]"; negative values print
  // as "[00:00]".
  if (total_s < 3600) return fmt::format("[{:02}:{:02}]", total_s / 60, total_s % 60);
  return fmt::format("[{}:{:02}:{:02}]", total_s / 3600, total_s / 60 % 60, total_s % 60);
}

ConsoleRunner::ConsoleRunner(ConsoleRunConfig config, const platform::ConsoleOutput& output, core::store::IClock& clock,
                             core::store::IFileSystem& fs, EngineFactory make_engine, std::function<void()> wake)
    : config_(std::move(config)),
      output_(output),
      clock_(clock),
      fs_(fs),
      make_engine_(std::move(make_engine)),
      wake_(std::move(wake)) {}

// Resetting in the body destroys the engine before any member, including the inbox mutex and
// vector declared after engine_, so a callback during the engine's shutdown still finds them.
ConsoleRunner::~ConsoleRunner() { engine_.reset(); }

void ConsoleRunner::on_state(EngineState state) { post(state); }
void ConsoleRunner::on_status(const core::EngineStatus& status) { post(status); }
void ConsoleRunner::on_error(const core::EngineError& error) { post(error); }

void ConsoleRunner::post(InboxItem item) {
  bool need_wake = false;
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(std::move(item));
    // Only the first item after a drain wakes the loop, and wake_ is called after the lock is
    // released.
    need_wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (need_wake && wake_) wake_();
}

std::int64_t ConsoleRunner::elapsed_ms() const { return clock_.now_monotonic_ms() - started_at_; }

void ConsoleRunner::begin() {
  // Set before the engine exists, so the first progress line already measures from here.
  started_at_ = clock_.now_monotonic_ms();
  engine_ = make_engine_(config_.engine, *this);
  // A repair of a folder without an install is a plain install.
  repair_pending_ = config_.repair && core::store::has_install(fs_, config_.install_folder);
  // The repair itself is requested only after the first ready state, in handle_state.
  engine_->start(config_.install_folder);
}

void ConsoleRunner::drain_inbox() {
  std::vector<InboxItem> items;
  {
    std::lock_guard lock(inbox_mutex_);
    // Swapping empties the inbox under the lock; the items are handled without holding it, so
    // callbacks are not blocked meanwhile.
    items.swap(inbox_);
    wake_pending_ = false;
  }
  for (InboxItem& item : items) {
    // Once the run has ended, the remaining items are dropped.
    if (finished_) return;
    if (auto* status = std::get_if<core::EngineStatus>(&item)) {
      status_ = std::move(*status);
      // The install counts as playable if the status says so or the engine is already ready.
      playable_ = status_.playable || state_ == EngineState::ready;
      print_progress(LineMode::periodic);
    } else if (auto* error = std::get_if<core::EngineError>(&item)) {
      // An error is only stored; the error state that follows decides what happens, and a missing
      // one is replaced by VX-APP-099.
      error_ = std::move(*error);
    } else {
      handle_state(std::get<EngineState>(item));
    }
  }
}

void ConsoleRunner::handle_state(EngineState s) {
  state_ = s;
  // Any non-error state clears the stored error, but the time the error began is kept unless the
  // state is a true recovery.
  if (s != EngineState::error) {
    error_.reset();
    if (is_recovery_state(s)) error_since_.reset();
    if (s == EngineState::ready) playable_ = true;
  }
  // While stopping, the switch below is skipped for these states, so a ready or error state ends
  // the run as paused with code 5.
  if (stopping_ && ends_run_while_stopping(s)) {
    finish_as_paused();
    return;
  }
  switch (s) {
    case EngineState::idle:
      // The engine went idle without being asked.
      engine_.reset();
      end_run(k_exit_cancelled);
      return;
    case EngineState::ready:
      print_progress(LineMode::forced);
      if (repair_pending_) {
        repair_pending_ = false;
        // The run continues and the next ready ends it with 0; repair_pending_ is cleared first,
        // so the repair is requested once.
        engine_->repair();
      } else {
        finish_with(k_exit_ready);
      }
      return;
    case EngineState::error: {
      if (!error_) error_ = core::EngineError{"VX-APP-099", "", true, ""};
      // Kept across retries until a recovery state, so the wait counts from the first error.
      if (!error_since_) error_since_ = clock_.now_monotonic_ms();
      print_progress(LineMode::forced);
      // A retry_wait_s of 0, or an error that is not retryable, ends the run at once with its
      // mapped code; the waiting message prints only once per run, even across later errors.
      if (error_->retryable && !ends_run_at_once(error_->code) && config_.retry_wait_s >= 1) {
        if (!waiting_announced_) {
          waiting_announced_ = true;
          print(fmt::format("Waiting up to {} s for the download to recover by itself (--retry-wait).",
                            config_.retry_wait_s));
        }
        return;
      }
      finish_with(exit_code_for_error(error_->code));
      return;
    }
    default:
      print_progress(LineMode::periodic);
      return;
  }
}

void ConsoleRunner::timer_step() {
  if (finished_) return;
  const std::int64_t now = clock_.now_monotonic_ms();
  // A stop deadline wins over the retry wait, which wins over a pending line.
  if (stopping_ && now >= stop_deadline_) {
    finish_as_paused();
  } else if (state_ == EngineState::error && error_since_ &&
             now - *error_since_ >= std::int64_t{config_.retry_wait_s} * 1000) {
    // Example with the default 120 s: an error first seen at 10,000 ms ends the run on the first
    // tick at or after 130,000 ms.
    const std::string code = error_ ? error_->code : "VX-APP-099";
    print(fmt::format("{} Stopped: no recovery after {} s. {}", elapsed_prefix(elapsed_ms()), config_.retry_wait_s,
                      core::error_code_line(code)));
    finish_with(exit_code_for_error(code));
  } else if (line_pending_) {
    print_progress(LineMode::periodic);
  }
}

void ConsoleRunner::graceful_stop() {
  // A repeated Ctrl+C does nothing more, and the first one's deadline still applies.
  if (stopping_ || finished_) return;
  stopping_ = true;
  stop_deadline_ = clock_.now_monotonic_ms() + k_stop_grace_ms;
  print(elapsed_prefix(elapsed_ms()) + " Stopping: pausing the download and saving progress...");
  if (ends_run_while_stopping(state_)) {
    finish_as_paused();
  } else {
    // The run then ends when handle_state sees paused or another ending state, or when timer_step
    // finds the deadline passed.
    engine_->pause();
  }
}

void ConsoleRunner::finish_as_paused() {
  if (finished_) return;
  stopping_ = true;
  // Destroying the engine stops the session, which saves its progress before the thread ends.
  engine_.reset();
  print(elapsed_prefix(elapsed_ms()) + " Paused. Progress is saved; run the same command again to resume.");
  end_run(k_exit_cancelled);
}

void ConsoleRunner::finish_with(int code) {
  if (finished_) return;
  engine_.reset();
  // Only error codes add the log path; ready and cancelled runs do not.
  if (code != k_exit_ready && code != k_exit_cancelled) print("Details: " + config_.log_path.string());
  end_run(code);
}

void ConsoleRunner::end_run(int code) {
  exit_code_ = code;
  finished_ = true;
  // Wakes the loop so that it sees finished() without waiting for the next tick.
  if (wake_) wake_();
}

std::string ConsoleRunner::compose_line() const {
  if (state_ == EngineState::error) {
    const core::EngineError error = error_.value_or(core::EngineError{"VX-APP-099", "", true, ""});
    return "Error: " + error_display_text(error, playable_) + " (" + error.code + ")";
  }
  UiState ui;
  ui.state = state_;
  ui.status = status_;
  ui.installed = playable_;
  const ViewModel vm = build_view_model(ui);
  std::string text = vm.status_text;
  // While downloading with no bytes counted yet, only the status text is shown.
  if (!(state_ == EngineState::downloading && status_.download_bytes == 0)) {
    // U+00B7 MIDDLE DOT between blanks, as in the window's summary line.
    if (!vm.detail_1.empty()) text += " \xC2\xB7 " + vm.detail_1;
    if (!vm.detail_2.empty()) text += " \xC2\xB7 " + vm.detail_2;
  }
  return text;
}

void ConsoleRunner::print_progress(LineMode mode) {
  const std::string text = compose_line();
  // Never two identical lines in a row, forced or not.
  if (text.empty() || text == last_line_) {
    line_pending_ = false;
    return;
  }
  const std::int64_t now = clock_.now_monotonic_ms();
  // Example: after a line at 1,000 ms, a periodic one at 1,200 ms waits, and the first 250 ms tick
  // at or after 1,500 ms recomposes and prints it if it still differs.
  const bool recent = last_line_at_ && now - *last_line_at_ < k_line_interval_ms;
  // Only the forced lines (ready and errors) may follow the previous line closer than the interval; a new state
  // shows at the interval's end at the latest.
  if (mode != LineMode::forced && recent) {
    line_pending_ = true;
    return;
  }
  print(elapsed_prefix(now - started_at_) + " " + text);
  last_line_ = text;
  last_line_at_ = now;
  line_pending_ = false;
}

void ConsoleRunner::print(const std::string& text) const { output_.write_line(text); }

int run_console(const core::Services& services, const app::LauncherSettings& settings,
                const app::TestOverrides& overrides, bool repair, std::int32_t retry_wait_s,
                const platform::ConsoleOutput& output, EngineFactory make_engine) {
  // An empty result from the override and settings falls back to the default folder.
  std::filesystem::path folder = app::resolve_install_dir(services, settings, overrides);
  if (folder.empty()) folder = app::default_install_dir(services, settings);

  ConsoleRunConfig config;
  config.engine = app::build_engine_config(services.environment, settings, overrides);
  config.install_folder = folder;
  config.log_path = core::engine_log_path(config.engine.data_dir);
  config.repair = repair;
  config.retry_wait_s = retry_wait_s;

  output.write_line(fmt::format("Vexaworks Launcher {} (console mode)", config.engine.client_version));
  output.write_line("Install folder: " + folder.string());
  output.write_line(fmt::format("Download server: {} (channel {})", config.engine.base_url, config.engine.channel));
  if (config.engine.trusted_keys.empty()) {
    output.write_line("Warning: no trusted signing key is built in, so every release is rejected (VX-UPD-001).");
  }
  output.write_line("Log file: " + config.log_path.string());

  // The folder is checked before any engine exists, and a refusal ends with the code its error
  // maps to.
  if (std::optional<core::EngineError> refusal = core::store::check_folder_choice(services, folder)) {
    output.write_line("Error: " + refusal->message + " (" + refusal->code + ")");
    return exit_code_for_error(refusal->code);
  }

  platform::ConsoleEventLoop loop(k_timer_period_ms);
  // Without a working loop, no engine is started.
  if (!loop.ok()) return k_exit_other;
  // The loop is declared first, so it outlives the runner whose wake lambda points at it.
  ConsoleRunner runner(std::move(config), output, services.clock, services.fs, std::move(make_engine),
                       [&loop] { loop.wake(); });
  runner.begin();
  while (!runner.finished()) {
    switch (loop.wait()) {
      case platform::ConsoleEventLoop::Event::wake:
        runner.drain_inbox();
        break;
      case platform::ConsoleEventLoop::Event::timer:
        runner.timer_step();
        break;
      case platform::ConsoleEventLoop::Event::interrupt:
        runner.graceful_stop();
        break;
      case platform::ConsoleEventLoop::Event::session_end:
      // An ended session and a failed wait both end the run at once as paused, without the 3 s
      // grace.
      case platform::ConsoleEventLoop::Event::failed:
        runner.finish_as_paused();
        break;
    }
  }
  loop.stop_timer();
  return runner.exit_code();
}

}  // namespace vx::ui
