// Runs a program as a child process with its own environment and collects what it printed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process was ended by a signal
  int term_signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{60000};  // killed with SIGKILL after this
  // Sends this signal once the standard output contains `signal_after_output`.
  int signal = 0;
  std::string signal_after_output;
  // Or sends `signal` once this returns true; asked with the output so far whenever output arrives and at least
  // every 100 ms, from the thread that runs the process.
  std::function<bool(const std::string& out)> signal_when;
  bool close_stdout = false;  // start the child with standard output closed
  bool close_stderr = false;  // start the child with standard error closed
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `body` in a forked child process and returns its exit code (`body`'s result, or 128 + the signal that
// ended it), so that a test can change what a process may only change once (its user, its mount namespace)
// without touching the test runner.
int in_child(const std::function<int()>& body);

// What a child returns when the machine does not allow what the test needs (the test then skips).
inline constexpr int k_child_skip = 77;

}  // namespace vx::testing
