// The link guard: nothing below the install folder is written, renamed or deleted through a symbolic link. A
// release names its files; a link planted in the install folder (by another program or another user) could
// otherwise turn a game file's write into a write anywhere on the machine.
//
// Paths are the normal forms of format/install_paths.h (resolve_root, join_install_path) and are compared byte
// for byte: Linux file systems tell letter case apart, so "/games/vx/Data" and "/games/vx/data" are two folders.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/file_system.h"
#include "base/result.h"

namespace vx::core::store {

// Folders below one install folder that are known to be real folders (not links). Shared by every writer of
// that install folder; any thread may use it. The mutex is held for one lookup or one insertion, never across a
// file-system call, so two writers may check the same folder at once: both reach the same verdict.
class VerifiedFolders {
 public:
  [[nodiscard]] bool contains(const std::filesystem::path& folder) const;
  void insert(const std::filesystem::path& folder);
  // Forgets every folder, for example after the store removed folders it had verified.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> folders_;
};

// Refuses links on the way from `install_folder` down to `target`, the target itself included.
// - `target` not strictly below `install_folder` (or with "", "." or ".." components):
//   "VX-APP-099", "A path outside the install folder was used."
// - a level that is a symbolic link: "VX-FILE-003", "\"<level>\" is a junction or symbolic link; refusing to
//   follow it."
// - a failed stat: its IoError converted by to_failure.
// A level that does not exist ends the check successfully: nothing below it can be a link. Folders that pass are
// remembered in `cache` and not queried again; the target is always queried.
format::Result<void> check_no_links(IFileSystem& fs, VerifiedFolders& cache,
                                    const std::filesystem::path& install_folder, const std::filesystem::path& target);

// check_no_links, then creates the missing folders between `install_folder` and the parent of `target` and
// remembers them. A creation failure is returned converted by to_failure; the folders made before it remain.
format::Result<void> prepare_parent(IFileSystem& fs, VerifiedFolders& cache,
                                    const std::filesystem::path& install_folder, const std::filesystem::path& target);

}  // namespace vx::core::store
