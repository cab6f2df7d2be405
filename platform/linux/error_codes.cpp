/*
 * Translates errno values into the seam's Windows-style error codes and into English text, so
 * POSIX failures reach callers in the same form as the built-in errors.
 */
#include "base/error_codes.h"

#include <string.h>

#include <cerrno>

#include "platform/linux/errno_codes.h"

namespace vx::platform {

namespace code = core::store;

// Several errno values fold into one code: a read-only file system or a folder where a file was
// meant both read as access denied. Any value not listed becomes a general failure.
std::uint32_t windows_code_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return code::k_error_file_not_found;
    case ENOTDIR:
      return code::k_error_path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return code::k_error_access_denied;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
      return code::k_error_sharing_violation;
    case EEXIST:
      return code::k_error_already_exists;
    case ENOTEMPTY:
      return code::k_error_dir_not_empty;
    case ENOSPC:
    case EDQUOT:
      return code::k_error_disk_full;
    case EFBIG:
      return code::k_error_file_too_large;
    case ENAMETOOLONG:
      return code::k_error_filename_too_long;
    case EIO:
      return code::k_error_io_device;
    case ESTALE:
      return code::k_error_invalid_handle_state;
    case ENOTCONN:
    case ENODEV:
    case ENXIO:
      return code::k_error_device_not_connected;
    case EOPNOTSUPP:  // also ENOTSUP
    case ENOSYS:
      return code::k_error_not_supported;
    default:
      return code::k_error_gen_failure;
  }
}

std::string system_error_text(int errno_value) {
  // strerrordesc_np ignores the locale and gives null for a value it does not know, which selects
  // the numbered fallback text.
  const char* text = ::strerrordesc_np(errno_value);
  // Sentences, like the built-in texts they stand beside.
  return (text != nullptr ? std::string(text) : "Error " + std::to_string(errno_value)) + ".";
}

}  // namespace vx::platform
