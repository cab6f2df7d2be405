#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/linux/io_priority.h"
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

void set_thread_background_io(bool background) noexcept {
  // The idle class serves the thread's requests only when the disk has nothing else to do; class "none" is the
  // default, where the priority follows the thread's nice value. Kernels without I/O classes refuse both.
  const int value = background ? ioprio_value(k_ioprio_class_idle, 0) : ioprio_value(k_ioprio_class_none, 0);
  (void)::syscall(SYS_ioprio_set, k_ioprio_who_process, 0, value);
}

}  // namespace vx::platform
