// Install-folder helpers: the install folder of a run and its working folders, and what the launcher window
// uses when the player picks a folder (the normal form of a folder, whether it holds a game, the sub-folder rule,
// the check that decides whether a folder may hold the game at all, and the space check before an install).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "base/services.h"
#include "core/engine_api.h"

namespace vx::core::store {

// The install folder of a run: the resolved form of `folder` (resolve_root of format/install_paths.h). Failures:
// those of resolve_root, and "VX-FILE-004", "The install folder path is too long. Choose a folder with a shorter
// path." when that form has more than k_max_install_path_units UTF-16 units. Network drives are found by the
// drive rules once the volume is known (check_network_drive), since a Linux path does not tell them.
format::Result<std::filesystem::path> resolve_install_folder(const std::filesystem::path& folder);

// Creates "<install_folder>/.vxupdate" and its "manifests", "parts" and "logs" folders, in this order, each with
// its missing parents but nothing at or above `install_folder` (a resolved form). A ".vxupdate" or sub-folder that
// is a symbolic link is refused before anything is created through it ("VX-FILE-003"); any other failure is the
// file system's, converted (to_failure). On failure the folders created before it remain.
format::Result<void> ensure_working_folders(IFileSystem& fs, const std::filesystem::path& install_folder);

// Where the game goes when the player picks `folder` (in its plain form F): "F/Vexaworks" for the root of a
// volume; F itself when it holds an install or one in progress, holds "ironvale.exe", is named "Vexaworks"
// (letter case ignored) or is an empty folder; "F/Vexaworks" for anything else.
std::filesystem::path install_target_for_choice(const Services& services, const std::filesystem::path& folder);

// For a folder without an install or one in progress: "VX-DISK-001" with the shortfall and the drive's mount
// point when the nearest existing folder's volume has less than `required_bytes` available. A volume that
// cannot be asked gives no error: the download's own checks still stand.
std::optional<EngineError> check_space_for_choice(const Services& services, const std::filesystem::path& folder,
                                                  std::uint64_t required_bytes);

// Absolute (against the current folder), without "." and ".." segments and without a trailing '/'.
std::filesystem::path plain_folder_path(const std::filesystem::path& path);

// The plain form of the path itself when it exists, else of its nearest existing ancestor that can be seen;
// empty when none can.
std::filesystem::path nearest_existing_folder(IFileSystem& fs, const std::filesystem::path& path);

// Whether two paths name one folder. The folders' identities decide (the device and inode of the deepest
// existing folder on each path, links followed, and the same missing part below it), not their spellings, so a
// folder reached through a link is the folder itself. Where no identity can be read, the plain forms are
// compared without regard to letter case (simple Unicode upper-case folding).
bool same_folder(const Services& services, const std::filesystem::path& a, const std::filesystem::path& b);

// "<folder>/.vxupdate/installed.json" exists.
bool has_install(IFileSystem& fs, const std::filesystem::path& folder);
// has_install, or "<folder>/.vxupdate/journal.bin" exists (an update in progress).
bool has_install_or_progress(IFileSystem& fs, const std::filesystem::path& folder);

// Whether `folder` may hold the game: a local, writable folder of a supported file system, outside the system
// folders, with a short enough path. Creates nothing that it does not remove again (a probe file and the
// missing folders on the way to it). Returns the refusal, or nothing when the folder is fine.
std::optional<EngineError> check_folder_choice(const Services& services, const std::filesystem::path& folder);

// Longest plain install folder path, in UTF-16 units.
inline constexpr std::size_t k_max_install_path_units = 120;

}  // namespace vx::core::store
