/*
 * Keeps the working folder's records: installed.json, and a cache of manifests named by the hex of
 * their content key. Writes create the needed folders and then write atomically. Reads are capped
 * in size, and a cached manifest is hashed again against its key on every read. changed_files
 * compares each file's listed size and last-write time with the installed record, listing each
 * folder only once; IoResult failures become format failures through converted.
 */
#include "core/store/installed_store.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error_codes.h"
#include "format/install_paths.h"
#include "format/manifest.h"

namespace vx::core::store {
namespace {

std::filesystem::path working_folder(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Carries an IoResult over into a format::Result, returning an empty success for void and moving
// the value out otherwise.
template <class T>
format::Result<T> converted(IoResult<T>&& result) {
  if (!result.ok()) {
    return to_failure(result.failure());
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// One folder's listing by entry name.
using Listing = std::unordered_map<std::string, DirEntry>;

}  // namespace

std::filesystem::path installed_record_path(const std::filesystem::path& install_folder) {
  return working_folder(install_folder) / "installed.json";
}

std::filesystem::path manifest_cache_folder(const std::filesystem::path& install_folder) {
  return working_folder(install_folder) / "manifests";
}

std::string cached_manifest_name(const format::ContentKey& key) { return format::to_hex(key) + ".json.zst"; }

std::filesystem::path cached_manifest_path(const std::filesystem::path& install_folder, const format::ContentKey& key) {
  return manifest_cache_folder(install_folder) / cached_manifest_name(key);
}

// A missing file or missing path means no record yet, returned as an empty optional. An oversized
// file becomes a VX-UPD-004 failure, and bytes that fail to parse return the parser's failure.
format::Result<std::optional<format::InstalledRecord>> read_installed_record(
    IFileSystem& fs, const std::filesystem::path& install_folder) {
  IoResult<std::vector<std::uint8_t>> bytes =
      read_whole_file(fs, installed_record_path(install_folder), k_max_installed_record_bytes);
  if (!bytes.ok()) {
    const std::uint32_t code = bytes.failure().win32_code;
    if (code == k_error_file_not_found || code == k_error_path_not_found) {
      return std::optional<format::InstalledRecord>();
    }
    // An oversized record is the record's own fault, worded as its reader words the others.
    if (is_too_large(bytes.failure())) return format::make_failure("VX-UPD-004", "installed.json: it is too large");
    return to_failure(bytes.failure());
  }
  VX_TRY_ASSIGN(format::InstalledRecord record, format::parse_installed_record(bytes.value()));
  return std::optional<format::InstalledRecord>(std::move(record));
}

format::Result<void> write_installed_record(IFileSystem& fs, const std::filesystem::path& install_folder,
                                            const format::InstalledRecord& record) {
  const std::string text = format::serialize_installed_record(record);
  VX_TRY(converted(create_folders(fs, install_folder, working_folder(install_folder))));
  return converted(write_file_atomically(fs, installed_record_path(install_folder), bytes_of(text)));
}

// Bytes whose hash differs from the key are refused first. If a cached copy already reads back and
// matches, nothing is written; a damaged copy fails that read and is overwritten atomically.
format::Result<void> store_cached_manifest(IFileSystem& fs, const std::filesystem::path& install_folder,
                                           std::span<const std::uint8_t> bytes, const format::ContentKey& key) {
  if (format::blake3(bytes) != key) {
    return format::make_failure("VX-UPD-001", "The manifest bytes do not match their hash.");
  }
  if (read_cached_manifest(fs, install_folder, key).ok()) {
    return {};
  }
  VX_TRY(converted(create_folders(fs, install_folder, manifest_cache_folder(install_folder))));
  return converted(write_file_atomically(fs, cached_manifest_path(install_folder, key), bytes));
}

format::Result<std::vector<std::uint8_t>> read_cached_manifest(IFileSystem& fs,
                                                               const std::filesystem::path& install_folder,
                                                               const format::ContentKey& key) {
  IoResult<std::vector<std::uint8_t>> read =
      read_whole_file(fs, cached_manifest_path(install_folder, key), k_max_cached_manifest_bytes);
  // An oversized cache file is reported the same way as a hash mismatch.
  if (!read.ok() && is_too_large(read.failure())) {
    return format::make_failure("VX-UPD-001", "A cached manifest does not match its hash.");
  }
  VX_TRY_ASSIGN(std::vector<std::uint8_t> bytes, converted(std::move(read)));
  if (format::blake3(bytes) != key) {
    return format::make_failure("VX-UPD-001", "A cached manifest does not match its hash.");
  }
  return bytes;
}

format::Result<format::Manifest> open_cached_manifest(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                      const format::ContentKey& key) {
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, read_cached_manifest(fs, install_folder, key));
  return format::open_manifest(bytes, bytes.size(), key);
}

// Every plain file whose name is not a kept manifest name is removed, unrelated files included,
// and folders are left alone. A failure to list the cache folder, such as when it is missing, is
// returned as a failure.
format::Result<void> prune_manifest_cache(IFileSystem& fs, const std::filesystem::path& install_folder,
                                          std::span<const format::ContentKey> keep) {
  const std::filesystem::path folder = manifest_cache_folder(install_folder);
  VX_TRY_ASSIGN(const std::vector<DirEntry> entries, converted(fs.list(folder)));
  std::unordered_set<std::string> kept_names;
  for (const format::ContentKey& key : keep) {
    kept_names.insert(cached_manifest_name(key));
  }
  for (const DirEntry& entry : entries) {
    if (entry.is_directory || kept_names.contains(entry.name)) {
      continue;
    }
    VX_TRY(converted(fs.remove_file(folder / entry.name)));
  }
  return {};
}

// Returns indices into files. For a keep file, unchanged only needs a non-folder entry at the
// name. For other files, the record must hold the path, the expected, listed and recorded sizes
// must all agree, and the last-write times must be equal. Example: sizes 10, 10 and 10 with
// differing last-write times still count as changed.
format::Result<std::vector<std::uint32_t>> changed_files(IFileSystem& fs, const std::filesystem::path& root,
                                                         const format::InstalledRecord& record,
                                                         std::span<const FastCheckFile> files) {
  // The first entry of a path counts; a record this launcher wrote has one per path.
  std::unordered_map<std::string_view, const format::InstalledFile*> recorded;
  // The keys are views into the record's own path strings, which outlive this call.
  recorded.reserve(record.files.size());
  for (const format::InstalledFile& file : record.files) {
    recorded.emplace(file.path, &file);
  }

  // Listings are cached by native folder string, so each folder is listed once. A listing failure
  // ends the whole call.
  std::unordered_map<std::string, Listing> listings;
  std::vector<std::uint32_t> changed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FastCheckFile& file = files[i];
    VX_TRY_ASSIGN(const std::filesystem::path full, format::join_install_path(root, file.path));
    const std::filesystem::path folder = full.parent_path();
    auto listing = listings.find(folder.native());
    if (listing == listings.end()) {
      VX_TRY_ASSIGN(std::vector<DirEntry> entries, converted(fs.list(folder)));
      Listing by_name;
      by_name.reserve(entries.size());
      for (DirEntry& entry : entries) {
        std::string name = entry.name;
        by_name.emplace(std::move(name), std::move(entry));
      }
      listing = listings.emplace(folder.native(), std::move(by_name)).first;
    }

    const auto listed = listing->second.find(full.filename().native());
    // A folder at the file's name counts as no file.
    const DirEntry* entry = listed != listing->second.end() && !listed->second.is_directory ? &listed->second : nullptr;
    bool unchanged = false;
    // Only flags exactly equal to the keep flag take this path; the keep bit combined with other
    // flags gets the size-and-time check.
    if (file.flags == format::k_file_flag_keep) {
      unchanged = entry != nullptr;
    } else if (entry != nullptr) {
      const auto in_record = recorded.find(file.path);
      unchanged = in_record != recorded.end() && file.size == entry->size && in_record->second->size == entry->size &&
                  in_record->second->last_write == entry->last_write;
    }
    if (!unchanged) {
      changed.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return changed;
}

// Files are pushed in manifest order, so the returned indices are manifest file numbers.
format::Result<std::vector<std::uint32_t>> changed_files(IFileSystem& fs, const std::filesystem::path& root,
                                                         const format::InstalledRecord& record,
                                                         const format::Manifest& manifest) {
  std::vector<FastCheckFile> files;
  files.reserve(manifest.files.size());
  for (const format::FileEntry& file : manifest.files) {
    files.push_back({file.path, file.size, file.flags});
  }
  return changed_files(fs, root, record, files);
}

}  // namespace vx::core::store
