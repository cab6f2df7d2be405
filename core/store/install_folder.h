// Install-folder helpers used before a session runs: the normal form of a folder, whether it holds a game, and
// the check that decides whether a folder may hold the game at all.
#pragma once

#include <filesystem>
#include <optional>

#include "core/engine_api.h"

namespace vx::core::store {

// Absolute (against the current folder), without "." and ".." segments and without a trailing '/'.
std::filesystem::path plain_folder_path(const std::filesystem::path& path);

// The path itself when it exists, else its nearest existing ancestor; empty when none exists.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

// The plain forms compared without regard to letter case (simple Unicode upper-case folding).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// "<folder>/.vxupdate/installed.json" exists.
bool has_install(const std::filesystem::path& folder);
// has_install, or "<folder>/.vxupdate/journal.bin" exists (an update in progress).
bool has_install_or_progress(const std::filesystem::path& folder);

// Whether `folder` may hold the game: a local, writable folder of a supported file system, outside the system
// folders, with a short enough path. Creates nothing that it does not remove again (a probe file and the
// missing folders on the way to it). Returns the refusal, or nothing when the folder is fine.
std::optional<EngineError> check_folder_choice(const std::filesystem::path& folder);

// Longest plain install folder path, in UTF-16 units.
inline constexpr std::size_t k_max_install_path_units = 120;

}  // namespace vx::core::store
