/*
 * Takes the install folder's lock by opening the lock file under the working folder exclusively,
 * creating it if needed. prepare_parent runs before the first open. Only sharing and lock
 * violations are retried; any other open failure ends the attempt at once.
 */
#include "core/store/install_lock.h"

#include "base/error_codes.h"
#include "format/manifest.h"

namespace vx::core::store {

std::filesystem::path install_lock_path(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name / "lock";
}

format::Failure already_running_failure() {
  return format::make_failure("VX-APP-001", "Vexaworks is already running.");
}

format::Result<std::unique_ptr<IFile>> acquire_install_lock(IFileSystem& fs, VerifiedFolders& folders,
                                                            const std::filesystem::path& install_folder, IClock& clock,
                                                            std::int64_t wait_ms) {
  const std::filesystem::path path = install_lock_path(install_folder);
  VX_TRY(prepare_parent(fs, folders, install_folder, path));
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  options.exclusive = true;
  std::int64_t waited_ms = 0;
  for (;;) {
    IoResult<std::unique_ptr<IFile>> file = fs.open(path, options);
    if (file.ok()) return std::move(file).value();
    const std::uint32_t code = file.failure().win32_code;
    if (code != k_error_sharing_violation && code != k_error_lock_violation) return to_failure(file.failure());
    // waited_ms counts the sleeps rather than measuring real time. Because it is checked before
    // each sleep, a wait_ms of 0 gives exactly one attempt.
    if (waited_ms >= wait_ms || !clock.sleep_ms(k_install_lock_retry_ms)) return already_running_failure();
    waited_ms += k_install_lock_retry_ms;
  }
}

}  // namespace vx::core::store
