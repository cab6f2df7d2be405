// Operating-system errors expressed as the Windows error codes that the engine's conversion tables use.
#pragma once

#include <cstdint>

namespace vx::platform {

inline constexpr std::uint32_t k_error_file_not_found = 2;
inline constexpr std::uint32_t k_error_path_not_found = 3;
inline constexpr std::uint32_t k_error_access_denied = 5;
inline constexpr std::uint32_t k_error_not_ready = 21;
inline constexpr std::uint32_t k_error_sharing_violation = 32;
inline constexpr std::uint32_t k_error_disk_full = 112;
inline constexpr std::uint32_t k_error_already_exists = 183;
inline constexpr std::uint32_t k_error_filename_too_long = 206;
inline constexpr std::uint32_t k_error_file_too_large = 223;
inline constexpr std::uint32_t k_error_invalid_handle_state = 1006;
inline constexpr std::uint32_t k_error_io_device = 1117;
inline constexpr std::uint32_t k_error_device_not_connected = 1167;
inline constexpr std::uint32_t k_error_gen_failure = 31;

// Maps an errno value to its Windows error code; unknown values map to k_error_gen_failure.
std::uint32_t windows_code_from_errno(int errno_value);

}  // namespace vx::platform
