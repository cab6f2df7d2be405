// The command line of vx-publish.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vx::publish {

// Exit codes.
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_usage = 1;
inline constexpr int k_exit_failed = 2;  // the work failed, or (verify) the release is not valid

// Runs one command (`args` without the program name). Results go to `out`, progress and errors to `err`.
int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, std::int64_t now_unix_s);

}  // namespace vx::publish
