// The platform layer's implementations of the seams: the real file system, clock, volumes and environment of
// this machine. Only the application and the tools reach for these; everything below them receives the seams.
#pragma once

#include <cstddef>

#include "base/services.h"
#include "base/sockets.h"

namespace vx::platform {

core::store::IFileSystem& local_file_system();
core::store::IClock& system_clock();  // CLOCK_MONOTONIC and CLOCK_REALTIME
core::store::IVolumes& system_volumes();
const core::IEnvironment& process_environment();
const core::ISockets& sockets();  // TCP_INFO, TCP_KEEPCNT, SO_RCVBUF, close()
// Asks the kernel to back a large buffer, not yet touched, with huge pages where it offers them on request, so
// that filling it costs a few page faults instead of one per 4 KiB. Failures are ignored.
void advise_large_buffer(void* data, std::size_t size) noexcept;
// Moves the calling thread's disk requests to the idle class (true) or back to the default (false). Failures are
// ignored: the thread keeps its priority.
void set_thread_background_io(bool background) noexcept;

// All of the above in one bundle.
core::Services system_services();

}  // namespace vx::platform
