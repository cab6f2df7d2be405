// The store's own file operations below the install folder: every one goes through the link guard.
#include <algorithm>
#include <cctype>
#include <string>

#include "base/error_codes.h"
#include "core/store/install_store.h"
#include "core/store/installed_store.h"

namespace vx::core::store {
namespace {

// Joins the working-folder name from the format constants under the given install root.
std::filesystem::path working_folder(const std::filesystem::path& root) {
  return root / std::string(format::k_working_folder_name);
}

// Each byte passes through unsigned char, since std::tolower on a negative char is undefined. Only
// the C locale's case folding applies, so "Installed.JSON" and "LOCK" match the names skipped
// below.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The link guard runs before listing. A missing folder (file-not-found or path-not-found) yields
// an empty list rather than a failure, so a sweep of a folder that was never made succeeds. Every
// other listing failure is converted and returned.
format::Result<std::vector<DirEntry>> InstallStore::list_folder(const std::filesystem::path& folder) {
  VX_TRY(check_no_links(services_.fs, folders_, root_, folder));
  auto listed = services_.fs.list(folder);
  if (listed.ok()) return std::move(listed).value();
  const std::uint32_t code = listed.failure().win32_code;
  if (code == k_error_file_not_found || code == k_error_path_not_found) return std::vector<DirEntry>{};
  return to_failure(listed.failure());
}

format::Result<void> InstallStore::remove_checked(const std::filesystem::path& path) {
  VX_TRY(check_no_links(services_.fs, folders_, root_, path));
  if (auto removed = services_.fs.remove_file(path); !removed.ok()) return to_failure(removed.failure());
  // The cached listing of the file's folder is dropped only after a successful removal, so later
  // lookups do not see the removed entry.
  listings_->forget_folder_of(path);
  return {};
}

format::Result<FileInfo> InstallStore::stat_checked(const std::filesystem::path& path) {
  VX_TRY(check_no_links(services_.fs, folders_, root_, path));
  auto info = services_.fs.stat(path);
  if (!info.ok()) return to_failure(info.failure());
  return info.value();
}

// Removes every plain file in the working folder except installed.json and lock, then every plain
// file in its parts subfolder, leaving folders alone. It then prunes the manifest cache down to
// the current manifest. The first failing removal stops the sweep and leaves the rest in place.
format::Result<void> InstallStore::clear_working_folder() {
  const std::filesystem::path work = working_folder(root_);
  VX_TRY_ASSIGN(std::vector<DirEntry> entries, list_folder(work));
  for (const DirEntry& entry : entries) {
    const std::string name = lower(entry.name);
    if (entry.is_directory || name == "installed.json" || name == "lock") continue;
    VX_TRY(remove_checked(work / entry.name));
  }
  VX_TRY_ASSIGN(std::vector<DirEntry> parts, list_folder(work / "parts"));
  for (const DirEntry& entry : parts) {
    if (!entry.is_directory) VX_TRY(remove_checked(work / "parts" / entry.name));
  }
  // Only the active manifest's key is kept, so every other cached manifest is deleted.
  const format::ContentKey keep[] = {manifest_b3_};
  return prune_manifest_cache(services_.fs, root_, keep);
}

format::Result<void> InstallStore::create_empty_files() {
  // A file without extents is fed by no position, so nothing would ever write it: it is made here.
  for (std::uint32_t file = 0; file < manifest_->files.size(); ++file) {
    const format::FileEntry& entry = manifest_->files[file];
    // Files with extents are written by fetched positions. Files already done, and files in skip
    // mode, are left as they are.
    if (!entry.extents.empty() || is_done(file) || modes_[file] == format::WriteMode::skip) continue;
    const ClassBTarget target = class_b_target(file);
    // An empty content span makes a zero-length file.
    VX_TRY_ASSIGN(ClassBOutcome outcome, write_class_b_file(services_.fs, folders_, services_.clock, target, {}));
    volume_sync_needed_.store(true);
    // The file counts as recent only when the write did not end in the kept outcome.
    mark_done(file, outcome != ClassBOutcome::kept);
  }
  return {};
}

// Adds the checker's counters into the report and then zeroes them, so a later call adds only work
// done since this one.
void InstallStore::take_hash_counters() {
  report_.files_hashed += checker_->counters().files;
  report_.bytes_hashed += checker_->counters().bytes;
  checker_->reset_counters();
}

}  // namespace vx::core::store
