// Runs a program as a child process with its own environment and collects what it printed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

struct ProcessResult {
  int exit_code = -1;    // -1 when the process was ended by a signal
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
  bool close_stdout = false;  // start the child with standard output closed
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace vx::testing
