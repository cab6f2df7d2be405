// Failures that every part of the store returns alike, so that the session can recognise them by their code.
#pragma once

#include "base/result.h"

namespace vx::core::store {

// The install drive went away (or the store let go of its files because it did): every later operation on the
// store's open files fails with this until the session opens the store again.
inline format::Failure drive_gone_failure() {
  return format::make_failure("VX-DISK-005", "The install drive is not available. Reconnect it to continue.");
}

// A long read noticed the store's stop flag and gave up before it finished.
inline format::Failure cancelled_failure() {
  return format::make_failure("VX-INT-CANCEL", "Stopped: the launcher is closing.");
}

}  // namespace vx::core::store
