#include "ui/render/error.h"

#include <cerrno>
#include <cstdio>

namespace vx::ui {

HResult hresult_from_errno(int errno_value) {
  const auto windows = [](std::uint32_t code) -> HResult { return 0x80070000U | code; };
  switch (errno_value) {
    case ENOENT:
      return windows(2);  // file not found
    case ENOTDIR:
      return windows(3);  // path not found
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return windows(5);  // access denied
    case ENOMEM:
      return k_out_of_memory;
    case EBUSY:
    case ETXTBSY:
      return windows(32);  // sharing violation
    case EEXIST:
      return windows(183);  // already exists
    case ENOSPC:
    case EDQUOT:
      return windows(112);  // disk full
    case EFBIG:
      return windows(223);  // file too large
    case ENAMETOOLONG:
      return windows(206);  // file name too long
    case EIO:
      return windows(1117);  // I/O device error
    default:
      return k_fail;
  }
}

std::string hresult_text(HResult value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace vx::ui
