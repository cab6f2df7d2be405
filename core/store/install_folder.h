// Install-folder helpers used before a session runs: the normal form of a folder, whether it holds a game, and
// the check that decides whether a folder may hold the game at all.
#pragma once

#include <filesystem>
#include <optional>

#include "base/services.h"
#include "core/engine_api.h"

namespace vx::core::store {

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
