// The operating system's errors in the seam's error codes.
#pragma once

#include <cstdint>
#include <string>

namespace vx::platform {

// Maps an errno value to its Windows error code; unknown values map to k_error_gen_failure.
std::uint32_t windows_code_from_errno(int errno_value);

// The C library's English description of an errno value, whatever the locale ("Too many levels of symbolic
// links."), or "Error <n>." for a value it does not know.
std::string system_error_text(int errno_value);

}  // namespace vx::platform
