/*
 * Turns plain counts into status numbers: bytes, speed and time left of a verification pass, and
 * the 1-based part shown while downloading. Nothing is shared between calls.
 */
#include "core/session/progress.h"

#include <algorithm>
#include <cmath>

#include "core/session/speed_meter.h"

namespace vx::core::session {

void fill_verify_status(EngineStatus& status, const VerifyProgress& progress) {
  const std::uint64_t total = progress.total;
  const std::uint64_t done = std::min(progress.done, total);
  const bool elapsed = progress.elapsed_ms > 0;
  const double elapsed_ms = static_cast<double>(progress.elapsed_ms);
  status.disk_total_bytes = total;
  status.disk_done_bytes = done;
  // speed uses the raw done count over the elapsed time, or 0 when no time has passed.
  status.speed = elapsed ? static_cast<double>(progress.done) * 1000.0 / elapsed_ms : 0.0;

  status.eta_s = k_eta_forming;
  // Below k_verify_eta_min_bytes, and with no elapsed time, eta_s stays k_eta_forming.
  if (progress.done < k_verify_eta_min_bytes) return;
  if (progress.done >= total) {
    status.eta_s = 0;
    return;
  }
  if (!elapsed) return;
  // Dividing by one byte less makes the estimate err long: an exact number of seconds shows as the next one.
  const double rate = static_cast<double>(progress.done - 1) * 1000.0 / elapsed_ms;
  // Example: done 100,000,001 of 300,000,001 after 10,000 ms: rate 10,000,000 bytes/s, 200,000,000
  // bytes left, eta 20 s.
  const double seconds = std::ceil(static_cast<double>(total - progress.done) / rate);
  // Capped before the cast, so a tiny rate cannot overflow the int64.
  status.eta_s = seconds >= static_cast<double>(k_max_eta_s) ? k_max_eta_s : static_cast<std::int64_t>(seconds);
}

std::uint32_t shown_part(const plan::PlanIndex& index, std::size_t lowest_open_item) {
  const auto parts = static_cast<std::uint32_t>(index.part_count());
  if (index.item_count() == 0) return parts;
  // item_count() is not zero here, so the subtraction cannot wrap. Example: with items 0..9,
  // lowest_open_item 15 counts as item 9.
  const std::size_t item = std::min(lowest_open_item, index.item_count() - 1);
  return std::min(static_cast<std::uint32_t>(index.part_of_item(item) + 1), parts);
}

}  // namespace vx::core::session
