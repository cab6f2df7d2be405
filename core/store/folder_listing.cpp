#include "core/store/folder_listing.h"

#include <utility>
#include <vector>

#include "base/error_codes.h"
#include "format/install_paths.h"

namespace vx::core::store {
namespace {

// The folder part of an absolute path: the text before its last '/', or "/" for a name at the root.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

FolderListings::FolderListings(IFileSystem& fs, VerifiedFolders& verified, std::filesystem::path install_folder)
    : fs_(fs), verified_(verified), install_folder_(std::move(install_folder)) {}

format::Result<std::optional<DirEntry>> FolderListings::lookup(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!format::is_below(install_folder_.native(), text) || text.back() == '/') {
    return format::make_failure("VX-APP-099", "A path outside the install folder was used.");
  }
  const std::string folder = folder_of(text);
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    // The install folder itself was checked when it was chosen; every folder below it must not be a link, or
    // the names listed would be those of some other folder.
    if (format::is_below(install_folder_.native(), folder)) {
      VX_TRY(check_no_links(fs_, verified_, install_folder_, std::filesystem::path(folder)));
    }
    IoResult<std::vector<DirEntry>> entries = fs_.list(std::filesystem::path(folder));
    // A file standing where the folder should be holds no names, as a missing folder does.
    if (!entries.ok() && entries.failure().win32_code == k_error_directory) entries = std::vector<DirEntry>{};
    if (!entries.ok()) return to_failure(entries.failure());
    Listing listing;
    listing.reserve(entries->size());
    for (DirEntry& entry : entries.value()) {
      std::string name = entry.name;
      listing.emplace(std::move(name), std::move(entry));
    }
    found = folders_.emplace(folder, std::move(listing)).first;
  }
  const auto entry = found->second.find(text.substr(text.find_last_of('/') + 1));
  if (entry == found->second.end()) return std::optional<DirEntry>();
  return std::optional<DirEntry>(entry->second);
}

void FolderListings::forget_folder_of(const std::filesystem::path& path) { folders_.erase(folder_of(path.native())); }

void FolderListings::clear() { folders_.clear(); }

}  // namespace vx::core::store
