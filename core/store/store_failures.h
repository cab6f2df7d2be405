// Failures that every store operation shares.
#pragma once

#include "base/result.h"

namespace vx::core::store {

// Returned by every store operation that finds the install drive gone.
inline format::Failure drive_gone_failure() {
  return format::make_failure("VX-DISK-005", "The install drive is not available. Reconnect it to continue.");
}

}  // namespace vx::core::store
