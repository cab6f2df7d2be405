#include <sys/mman.h>

#include <cstdint>

#include "platform/system.h"

namespace vx::platform {

namespace {
constexpr std::uintptr_t k_huge_page = 2 * 1024 * 1024;
}  // namespace

void advise_large_buffer(void* data, std::size_t size) noexcept {
  // Only whole huge pages inside the buffer can be backed by them; the edges stay in small pages.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + k_huge_page - 1) & ~(k_huge_page - 1);
  const std::uintptr_t end = (start + size) & ~(k_huge_page - 1);
  if (end <= first) return;
  // A kernel without transparent huge pages refuses; the buffer then works as it is.
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace vx::platform
