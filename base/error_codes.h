// The error codes of the file-system seam. Every implementation reports its failures in these (Windows) codes,
// which the conversion table (to_failure) turns into the player's VX- codes.
#pragma once

#include <cstdint>

namespace vx::core::store {

inline constexpr std::uint32_t k_error_file_not_found = 2;
inline constexpr std::uint32_t k_error_path_not_found = 3;
inline constexpr std::uint32_t k_error_access_denied = 5;
inline constexpr std::uint32_t k_error_no_more_files = 18;
inline constexpr std::uint32_t k_error_not_ready = 21;
inline constexpr std::uint32_t k_error_crc = 23;
inline constexpr std::uint32_t k_error_sharing_violation = 32;
inline constexpr std::uint32_t k_error_lock_violation = 33;
inline constexpr std::uint32_t k_error_handle_disk_full = 39;
inline constexpr std::uint32_t k_error_dev_not_exist = 55;
inline constexpr std::uint32_t k_error_not_supported = 50;  // the file system cannot do what was asked
inline constexpr std::uint32_t k_error_disk_full = 112;
inline constexpr std::uint32_t k_error_invalid_name = 123;
inline constexpr std::uint32_t k_error_dir_not_empty = 145;
inline constexpr std::uint32_t k_error_already_exists = 183;
inline constexpr std::uint32_t k_error_filename_too_long = 206;
inline constexpr std::uint32_t k_error_file_too_large = 223;
inline constexpr std::uint32_t k_error_virus_infected = 225;
inline constexpr std::uint32_t k_error_virus_deleted = 226;
inline constexpr std::uint32_t k_error_directory = 267;  // "The directory name is invalid": not a folder
inline constexpr std::uint32_t k_error_invalid_handle_state = 1006;
inline constexpr std::uint32_t k_error_io_device = 1117;
inline constexpr std::uint32_t k_error_device_not_connected = 1167;
inline constexpr std::uint32_t k_error_gen_failure = 31;

}  // namespace vx::core::store
