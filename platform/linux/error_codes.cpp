#include "platform/error_codes.h"

#include <cerrno>

namespace vx::platform {

std::uint32_t windows_code_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT: return k_error_file_not_found;
    case ENOTDIR: return k_error_path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return k_error_access_denied;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return k_error_sharing_violation;
    case EEXIST: return k_error_already_exists;
    case ENOTEMPTY: return k_error_dir_not_empty;
    case ENOSPC:
    case EDQUOT: return k_error_disk_full;
    case EFBIG: return k_error_file_too_large;
    case ENAMETOOLONG: return k_error_filename_too_long;
    case EIO: return k_error_io_device;
    case ESTALE: return k_error_invalid_handle_state;
    case ENOTCONN:
    case ENODEV:
    case ENXIO: return k_error_device_not_connected;
    default: return k_error_gen_failure;
  }
}

}  // namespace vx::platform
