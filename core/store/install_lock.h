// The install folder's lock: only one launcher works on an install folder at a time. The lock is the file
// I/.vxupdate/lock held open without sharing (an exclusive open: on Linux a whole-file lock on the open file),
// so the operating system lets go of it the moment its holder's process ends, however it ends: a launcher that
// was killed or crashed never blocks the next start. The file itself is never deleted.
//
// Threads: acquire_install_lock blocks the calling thread while it waits (on `clock`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"

namespace vx::core::store {

// How long the store waits for another launcher to let go of the folder, and the step of that wait.
inline constexpr std::int64_t k_install_lock_wait_ms = 10000;
inline constexpr std::int64_t k_install_lock_retry_ms = 250;

// I/.vxupdate/lock
[[nodiscard]] std::filesystem::path install_lock_path(const std::filesystem::path& install_folder);

// "VX-APP-001", "Vexaworks is already running."
[[nodiscard]] format::Failure already_running_failure();

// Takes the install folder's lock; it is held until the returned file is closed (destroyed). Creates
// I/.vxupdate when missing; a link on the way or in the lock file's place is refused ("VX-FILE-003", the link
// guard's text) and nothing is created through it. While another opener holds the file (codes 32 and 33) it
// tries again every k_install_lock_retry_ms of `clock` until `wait_ms` has been waited, or at once when
// clock.sleep_ms says to give up, then fails with already_running_failure(): with 10000 ms that is at most 41
// attempts. Any other failure is returned converted; folders made before it remain.
[[nodiscard]] format::Result<std::unique_ptr<IFile>> acquire_install_lock(IFileSystem& fs, VerifiedFolders& folders,
                                                                          const std::filesystem::path& install_folder,
                                                                          IClock& clock, std::int64_t wait_ms);

}  // namespace vx::core::store
