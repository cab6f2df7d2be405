/*
 * Splits a target path into its levels below the install folder and stats each one, refusing any
 * level that is a link. Folders that pass go into a shared VerifiedFolders set, so later checks
 * skip them. prepare_parent runs that check, creates the missing parent folders through
 * create_folders, and adds every level of the parent to the same set.
 */
#include "core/store/link_guard.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "format/install_paths.h"

namespace vx::core::store {
namespace {

format::Failure outside() { return format::make_failure("VX-APP-099", "A path outside the install folder was used."); }

// The levels from the first one below `install_folder` down to `target`, or nothing when `target` is not a plain
// path strictly below it.
std::optional<std::vector<std::string_view>> levels_below(std::string_view install_folder, std::string_view target) {
  if (!format::is_below(install_folder, target)) return std::nullopt;
  std::vector<std::string_view> levels;
  std::size_t start = install_folder.size();
  // When the install folder text already ends in '/', start already sits on the first name;
  // otherwise the separator is skipped.
  if (target[start] == '/') ++start;
  for (;;) {
    // Each level is a prefix of target: install "/games/vx" with target "/games/vx/data/a.pak"
    // gives "/games/vx/data", then "/games/vx/data/a.pak".
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view component = target.substr(start, end - start);
    // An empty, "." or ".." component (from "//" or a trailing '/') rejects the whole path.
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    levels.push_back(target.substr(0, end));
    if (end == target.size()) return levels;
    start = end + 1;
  }
}

}  // namespace

bool VerifiedFolders::contains(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  return folders_.contains(folder.native());
}

void VerifiedFolders::insert(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert(folder.native());
}

void VerifiedFolders::clear() {
  std::lock_guard lock(mutex_);
  folders_.clear();
}

format::Result<void> check_no_links(IFileSystem& fs, VerifiedFolders& cache,
                                    const std::filesystem::path& install_folder, const std::filesystem::path& target) {
  const auto levels = levels_below(install_folder.native(), target.native());
  if (!levels) return outside();
  for (std::size_t i = 0; i < levels->size(); ++i) {
    const std::filesystem::path level((*levels)[i]);
    const bool is_target = i + 1 == levels->size();
    // The target is never looked up in or added to the cache, so it is queried on every call.
    if (!is_target && cache.contains(level)) continue;
    const IoResult<FileInfo> info = fs.stat(level);
    if (!info.ok()) return to_failure(info.failure());
    // Nothing below a missing level exists, so no link can lie there.
    if (!info->exists) return {};
    if (info->is_reparse_point) {
      return format::make_failure(
          "VX-FILE-003", "\"" + message_path(level) + "\" is a junction or symbolic link; refusing to follow it.");
    }
    // Only directories are remembered; an existing file on the way is not.
    if (!is_target && info->is_directory) cache.insert(level);
  }
  return {};
}

format::Result<void> prepare_parent(IFileSystem& fs, VerifiedFolders& cache,
                                    const std::filesystem::path& install_folder, const std::filesystem::path& target) {
  VX_TRY(check_no_links(fs, cache, install_folder, target));
  const std::string& text = target.native();
  // For a target directly in the install folder, the parent is the install folder itself. That is
  // not below itself, so nothing is created.
  const std::filesystem::path parent(text.substr(0, text.find_last_of('/')));
  if (!format::is_below(install_folder.native(), parent.native()) || cache.contains(parent)) return {};
  const IoResult<void> created = create_folders(fs, install_folder, parent);
  if (!created.ok()) return to_failure(created.failure());
  // Every level made or found on the way is a real folder: create_folders refuses anything else.
  const auto levels = levels_below(install_folder.native(), parent.native());
  if (levels) {
    for (const std::string_view level : *levels) cache.insert(std::filesystem::path(level));
  }
  return {};
}

}  // namespace vx::core::store
