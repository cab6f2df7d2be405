// The installed record and the manifest cache in the working folder of an install folder I:
//   I/.vxupdate/installed.json                    the record of the completely installed release
//   I/.vxupdate/manifests/<64 hex>.json.zst       compressed manifests exactly as served, named by their key
// and the fast check, which compares the files on disk with the record by size and last-write time only.
//
// Threads: every operation runs on the caller's thread and touches disk only through `fs`. The record and the
// cache belong to the one launcher instance that holds the install folder's lock, so nothing here guards against
// a second writer.
//
// Failures of the seam are converted with to_failure (file_system.h). What a failure leaves behind is stated per
// operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "format/content_key.h"
#include "format/installed_record.h"
#include "format/manifest.h"
#include "format/pointer.h"

namespace vx::core::store {

// The largest installed.json that is read (256 MiB).
inline constexpr std::uint64_t k_max_installed_record_bytes = 268435456;
// The largest cached manifest that is read: the largest manifest object a pointer may name, so that every
// manifest that was cached is also read back.
inline constexpr std::uint64_t k_max_cached_manifest_bytes = format::k_max_manifest_object_bytes;

// I/.vxupdate/installed.json
[[nodiscard]] std::filesystem::path installed_record_path(const std::filesystem::path& install_folder);
// I/.vxupdate/manifests
[[nodiscard]] std::filesystem::path manifest_cache_folder(const std::filesystem::path& install_folder);
// "<64 lowercase hex digits of the key>.json.zst"
[[nodiscard]] std::string cached_manifest_name(const format::ContentKey& key);
// I/.vxupdate/manifests/<cached_manifest_name>
[[nodiscard]] std::filesystem::path cached_manifest_path(const std::filesystem::path& install_folder,
                                                         const format::ContentKey& key);

// The record of `install_folder`, or nothing when it does not exist (the file or a folder on its way is missing:
// Windows codes 2 and 3). Any other read failure is returned converted; a record that does not parse gives the
// reader's "VX-UPD-004" failure (format/installed_record.h). Reads at most k_max_installed_record_bytes.
[[nodiscard]] format::Result<std::optional<format::InstalledRecord>> read_installed_record(
    IFileSystem& fs, const std::filesystem::path& install_folder);

// Writes the record: creates I/.vxupdate (and any missing folder up to I), then replaces installed.json with
// write_file_atomically. A reader sees the old record or the new one, never a mix; a failure may leave
// "installed.json.tmp" behind.
[[nodiscard]] format::Result<void> write_installed_record(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                          const format::InstalledRecord& record);

// Caches a compressed manifest under its key. `bytes` must hash to `key`, else "VX-UPD-001", "The manifest bytes do
// not match their hash." and nothing is written. A cached copy that reads back with the right hash is kept as it
// is; an absent, unreadable or damaged one is replaced atomically (creating the cache folder when needed).
[[nodiscard]] format::Result<void> store_cached_manifest(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                         std::span<const std::uint8_t> bytes,
                                                         const format::ContentKey& key);

// The cached manifest of `key`, after checking that it hashes to the key. A read failure is returned converted (a
// missing file gives the conversion of Windows code 2); a copy that does not hash to the key is "VX-UPD-001",
// "A cached manifest does not match its hash.". Reads at most k_max_cached_manifest_bytes.
[[nodiscard]] format::Result<std::vector<std::uint8_t>> read_cached_manifest(
    IFileSystem& fs, const std::filesystem::path& install_folder, const format::ContentKey& key);

// read_cached_manifest, then open_manifest (format/manifest.h) of the bytes with their own length and `key`: the
// manifest record, or the first failure of either.
[[nodiscard]] format::Result<format::Manifest> open_cached_manifest(IFileSystem& fs,
                                                                    const std::filesystem::path& install_folder,
                                                                    const format::ContentKey& key);

// Deletes every entry of the cache folder that is not a folder and whose name is not exactly the cached name of
// one of `keep` (leftover ".tmp" files included); sub-folders stay. A missing cache folder is empty. Stops at the
// first failure (listing or deletion) and returns it converted; entries after a failed deletion are not visited.
[[nodiscard]] format::Result<void> prune_manifest_cache(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                        std::span<const format::ContentKey> keep);

// What the fast check needs of one manifest file.
struct FastCheckFile {
  std::string_view path;  // the manifest's relative path
  std::uint64_t size = 0;
  std::uint32_t flags = 0;  // the manifest's file flags (format::k_file_flag_keep marks a keep file)
};

// The fast check: the indexes, ascending, of the files (in manifest order) that may differ from what the record
// says was installed, judged by the folder listings alone (no file is opened). A file is present when its folder's
// listing has an entry of its exact name that is not a folder. A keep file is changed only when it is
// not present. Any other file is unchanged only when it is present, the record has an entry for its path (exact,
// case-sensitive), and the listed size equals both the manifest's size and the record's, and the listed
// last-write time equals the record's.
//
// Names are compared byte for byte, folder paths too: on a case-sensitive file system a name that differs only
// in letter case is another file, one the game will not open under its own name.
//
// Each folder is listed at most once. A path that cannot be joined below `root` ends the check with
// join_install_path's failure; a listing failure ends it converted. A missing folder lists as empty.
[[nodiscard]] format::Result<std::vector<std::uint32_t>> changed_files(IFileSystem& fs,
                                                                       const std::filesystem::path& root,
                                                                       const format::InstalledRecord& record,
                                                                       std::span<const FastCheckFile> files);
// The same over the files of `manifest`.
[[nodiscard]] format::Result<std::vector<std::uint32_t>> changed_files(IFileSystem& fs,
                                                                       const std::filesystem::path& root,
                                                                       const format::InstalledRecord& record,
                                                                       const format::Manifest& manifest);

}  // namespace vx::core::store
