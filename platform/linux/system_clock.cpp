#include "platform/system.h"

namespace vx::platform {

// std::chrono's steady clock is CLOCK_MONOTONIC on Linux, and its system clock CLOCK_REALTIME: the shared steady
// clock is this platform's clock as it is.
core::store::IClock& system_clock() { return core::store::steady_clock(); }

}  // namespace vx::platform
