// The per-folder listing cache of an install folder: whether something exists at a path below it, what it is and
// its size, answered from one listing of the path's folder. The reconciliation of files on disk, the choice of
// write modes and the final size scan look up every file of a release; a cache makes that one listing per folder
// instead of one query per file.
//
// Names are compared byte for byte: Linux file systems tell letter case apart, so "Data.pak" is not "data.pak"
// (the same rule as format/install_paths.h and the link guard).
//
// Threads: one thread at a time (the store's command thread). The cache does not see changes made after a folder
// was listed: whoever changes a folder forgets its listing, or the whole cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"

namespace vx::core::store {

class FolderListings {
 public:
  // `fs` and `verified` must outlive the cache; `install_folder` is in normal form (format::resolve_root).
  FolderListings(IFileSystem& fs, VerifiedFolders& verified, std::filesystem::path install_folder);

  // The entry at `path` as its folder's listing shows it, or nothing when the folder holds no such name (also when
  // the folder itself is missing, or is a file). `path` lies strictly below the install folder, in normal form
  // (format::join_install_path). The first lookup in a folder refuses links on the way to it (check_no_links:
  // "VX-FILE-003" for a link, "VX-APP-099" for a path outside the install folder) and lists it; a failed listing
  // is returned converted and not remembered. Later lookups in the same folder touch no disk.
  // A link at `path` itself is reported as an entry with is_reparse_point set.
  [[nodiscard]] format::Result<std::optional<DirEntry>> lookup(const std::filesystem::path& path);

  // Forgets the listing of the folder that holds `path`, so the next lookup there lists it again.
  void forget_folder_of(const std::filesystem::path& path);
  // Forgets every listing.
  void clear();

 private:
  using Listing = std::unordered_map<std::string, DirEntry>;

  IFileSystem& fs_;
  VerifiedFolders& verified_;
  std::filesystem::path install_folder_;
  std::unordered_map<std::string, Listing> folders_;
};

}  // namespace vx::core::store
