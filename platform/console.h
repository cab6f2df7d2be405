// Console output and the console run's event loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_system.h"

namespace vx::platform {

// Writes whole lines to a file descriptor (standard output by default). Each line goes out in one write call
// with its "\n", so that lines from a crashing process are never torn. Nothing is written to a closed
// descriptor. Control characters in a line are shown escaped (base/text.h, escape_controls): a folder name
// cannot end a line early or send escape sequences to the terminal.
class ConsoleOutput {
 public:
  explicit ConsoleOutput(int fd = 1);
  void write_line(std::string_view text) const;
  [[nodiscard]] bool usable() const { return usable_; }
  [[nodiscard]] bool is_console() const { return is_console_; }

 private:
  int fd_;
  bool usable_;
  bool is_console_;
};

// Writes to a closed pipe fail with EPIPE instead of ending the process.
void ignore_broken_pipes();

// Opens /dev/null on each of standard input, output and error that is closed, so that no file this process
// opens later can take their numbers (and receive what is meant for the terminal). Call first thing in main.
void open_missing_standard_streams();

// Standard error as an append-only file (the engine log's copy). Any thread; failures are reported, not fatal.
core::store::IAppendFile& standard_error();

// Stops the interrupt and session-end signals from reaching any thread, so that the console loop receives them
// through its signal descriptor. Call before the first thread is started.
void block_console_signals();

// One loop for the console run: a wake-up that any thread may trigger, a periodic timer, and the signals.
class ConsoleEventLoop {
 public:
  enum class Event {
    wake,         // wake() was called
    timer,        // the period passed
    interrupt,    // SIGINT or SIGQUIT: stop gracefully
    session_end,  // SIGTERM or SIGHUP: finish at once
    failed,       // the loop cannot wait any longer
  };

  explicit ConsoleEventLoop(std::int64_t timer_period_ms);
  ~ConsoleEventLoop();
  ConsoleEventLoop(const ConsoleEventLoop&) = delete;
  ConsoleEventLoop& operator=(const ConsoleEventLoop&) = delete;

  [[nodiscard]] bool ok() const;
  void wake();   // any thread
  Event wait();  // the loop's thread only
  void stop_timer();

 private:
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  int signal_fd_ = -1;
};

}  // namespace vx::platform
