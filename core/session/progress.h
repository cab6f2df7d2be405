// The parts of a progress snapshot that are plain arithmetic: the numbers of a verification pass, and the part
// shown while downloading.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/engine_api.h"
#include "core/plan/plan_index.h"

namespace vx::core::session {

// Bytes checked of a verification's total so far, and the milliseconds it has run.
struct VerifyProgress {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::int64_t elapsed_ms = 0;
};

// Bytes checked before the time left of a verification is estimated.
inline constexpr std::uint64_t k_verify_eta_min_bytes = 67'108'864;

// Sets disk_total_bytes, disk_done_bytes (never above the total), speed and eta_s of a verifying status; leaves
// every other field as it is.
void fill_verify_status(EngineStatus& status, const VerifyProgress& progress);

// The 1-based part shown while downloading: the part of `lowest_open_item` (the first item the scheduler has not
// finished; items past the last count as the last), at most the plan's part count, which is also the answer for a
// plan without items.
[[nodiscard]] std::uint32_t shown_part(const plan::PlanIndex& index, std::size_t lowest_open_item);

}  // namespace vx::core::session
