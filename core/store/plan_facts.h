// What plan building and the final scan learn about a release's files from the install folder, through the
// per-folder listing cache (core/store/folder_listing.h): one listing per folder, never one query per file.
//
// Threads: the caller's (the store's command thread, which owns the listing cache). Nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "core/plan/file_bits.h"
#include "core/plan/plan_builder.h"
#include "core/store/folder_listing.h"
#include "format/manifest.h"

namespace vx::core::store {

// One FileFacts per file of `manifest`: done from `done`, and whether anything (file, folder or link) stands at
// the file's path below `install_folder`. Fails with join_install_path's failure for a path that cannot be
// joined, or the listing's failure (a link on the way: "VX-FILE-003").
[[nodiscard]] format::Result<std::vector<plan::FileFacts>> gather_file_facts(
    FolderListings& listings, const std::filesystem::path& install_folder, const format::Manifest& manifest,
    const plan::FileBits& done);

// The files, in index order, that are not right on disk by name and size: a file is right when its path holds a
// regular file (not a folder or a link) whose size is the manifest's, or any size for a file with the keep flag.
// Fails as gather_file_facts does.
[[nodiscard]] format::Result<std::vector<std::uint32_t>> files_not_in_place(FolderListings& listings,
                                                                            const std::filesystem::path& install_folder,
                                                                            const format::Manifest& manifest);

}  // namespace vx::core::store
