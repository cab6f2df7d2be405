// Failure values of the rendering code: 32-bit result codes in the Windows style (0x8007xxxx wraps a Windows
// error code), shown to the player as eight upper-case hex digits. Zero is success.
#pragma once

#include <cstdint>
#include <string>

namespace vx::ui {

using HResult = std::uint32_t;

inline constexpr HResult k_ok = 0;
inline constexpr HResult k_fail = 0x80004005;  // unspecified failure
inline constexpr HResult k_out_of_memory = 0x8007000E;
inline constexpr HResult k_invalid_data = 0x8007000D;  // a picture or font that does not decode
inline constexpr HResult k_resource_data_not_found = 0x80070714;
inline constexpr HResult k_file_not_found = 0x80070002;
inline constexpr HResult k_path_not_found = 0x80070003;
inline constexpr HResult k_access_denied = 0x80070005;
inline constexpr HResult k_disk_full = 0x80070070;

[[nodiscard]] constexpr bool failed(HResult value) { return (value & 0x80000000U) != 0; }

// The value for an errno of a file operation: 0x8007xxxx of the matching Windows error where one exists
// (ENOENT, ENOTDIR, EACCES, ENOSPC, ...), out of memory for ENOMEM, else k_fail.
[[nodiscard]] HResult hresult_from_errno(int errno_value);

// "80070003": eight upper-case hex digits.
[[nodiscard]] std::string hresult_text(HResult value);

}  // namespace vx::ui
