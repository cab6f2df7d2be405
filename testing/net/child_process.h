// A long-lived child process for the test servers: its standard input and output can be sockets of this process
// (line-oriented control), and it is stopped, not left behind, when its owner goes.
//
// Thread: one at a time (the owner serialises). Writing never raises SIGPIPE: a child that has gone makes write_line
// throw instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

class ChildProcess {
 public:
  struct Options {
    // Standard input and output are sockets read and written through this object; the child sees its input end
    // when this process ends. Without control, standard input is /dev/null and the child is killed when the
    // thread that started it ends (PR_SET_PDEATHSIG), so start such children on a thread that outlives them.
    bool control = true;
    // Where standard output (when not `control`) and standard error go; empty: inherited from this process.
    std::filesystem::path output_file;
    // Signal sent when stopping; 0 closes standard input instead and sends SIGTERM only after the grace period.
    int stop_signal = 0;
  };

  // Starts argv[0] (an absolute path) with argv. Throws std::runtime_error when it cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const Options& options);

  // stop() with a grace period of 5 s.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's standard input. Throws when the child no longer reads it.
  void write_line(const std::string& line);
  // The next line of the child's standard output without its newline; nullopt when none came within `timeout`.
  // Throws when the output ended (the child closed it or exited).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Whether the child is still running; once it has exited, exit_status() tells how.
  bool running();
  // The wait status (as waitpid reports it) once the child has exited.
  [[nodiscard]] std::optional<int> exit_status() const { return status_; }

  // Asks the child to end (the stop signal, or the end of its standard input), waits up to `grace`, then kills it
  // with SIGKILL and reaps it. Does nothing once the child has been reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  int control_fd_ = -1;
  int stop_signal_ = 0;
  std::optional<int> status_;
  std::string buffer_;
};

}  // namespace vx::testing
