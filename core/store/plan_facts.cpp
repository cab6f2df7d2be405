/*
 * Walks a manifest's files in index order, joins each path under the install folder and asks the
 * shared FolderListings cache what stands there. gather_file_facts pairs that presence with the
 * file's done bit. files_not_in_place keeps the indexes whose entry is absent, a folder, a reparse
 * point, or of the wrong size without the keep flag. Both return the first join or lookup failure,
 * so no partial result is handed back.
 */
#include "core/store/plan_facts.h"

#include <optional>

#include "format/install_paths.h"

namespace vx::core::store {

format::Result<std::vector<plan::FileFacts>> gather_file_facts(FolderListings& listings,
                                                               const std::filesystem::path& install_folder,
                                                               const format::Manifest& manifest,
                                                               const plan::FileBits& done) {
  // Sized up front so facts[i] lines up with manifest.files[i]; `done` is read with the same
  // index, so its bits follow manifest order.
  std::vector<plan::FileFacts> facts(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    VX_TRY_ASSIGN(const std::filesystem::path path, format::join_install_path(install_folder, manifest.files[i].path));
    VX_TRY_ASSIGN(const std::optional<DirEntry> entry, listings.lookup(path));
    facts[i] = plan::FileFacts{done.test(i), entry.has_value()};
  }
  return facts;
}

format::Result<std::vector<std::uint32_t>> files_not_in_place(FolderListings& listings,
                                                              const std::filesystem::path& install_folder,
                                                              const format::Manifest& manifest) {
  std::vector<std::uint32_t> missing;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const format::FileEntry& file = manifest.files[i];
    VX_TRY_ASSIGN(const std::filesystem::path path, format::join_install_path(install_folder, file.path));
    VX_TRY_ASSIGN(const std::optional<DirEntry> entry, listings.lookup(path));
    // Example: a keep-flagged file of manifest size 100 with 40 bytes on disk counts as in place;
    // the same file without the flag is listed as missing.
    const bool in_place = entry && !entry->is_directory && !entry->is_reparse_point &&
                          ((file.flags & format::k_file_flag_keep) != 0 || entry->size == file.size);
    if (!in_place) missing.push_back(static_cast<std::uint32_t>(i));
  }
  return missing;
}

}  // namespace vx::core::store
