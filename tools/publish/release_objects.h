// The documents of a release: what the channel's current pointer says, the manifest record of a new version and
// its compressed object, and the signed pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "format/content_key.h"
#include "format/manifest.h"
#include "tools/publish/game_folder.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_writer.h"

namespace vx::publish {

// What the channel's current pointer says, read without checking its signature (the key that signed it may have
// been replaced); only its sequence number and manifest are used.
struct CurrentPointer {
  std::uint64_t seq = 0;
  std::uint32_t version = 0;
  std::uint64_t manifest_size = 0;
  format::ContentKey manifest_b3;
};

// Nothing when the channel has no pointer yet; a failure when one is there but cannot be read, since guessing its
// sequence number could publish one that launchers refuse.
format::Result<std::optional<CurrentPointer>> read_current_pointer(core::store::IFileSystem& fs,
                                                                   const std::filesystem::path& path);

// The predecessor that the current pointer's manifest names, when the manifest is there and launchers would read
// it.
std::optional<format::ContentKey> prev_of_published(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                                    const CurrentPointer& current);

// The record launchers will read: the files in install order with their groups, the blobs, the fetch sequence's
// length and hash, and the parts cut over the sequence, weighted by what each blob stores and snapped to file
// starts.
format::Manifest build_manifest(const PublishOptions& options, const std::vector<SourceFile>& sources,
                                std::vector<format::FileEntry> files, const std::vector<format::BlobEntry>& blobs,
                                const std::optional<format::ContentKey>& prev);

// A manifest object in the release root.
struct ManifestObject {
  std::string path;  // "m/<version>-<16 hex>.json.zst"
  std::uint64_t size = 0;
  format::ContentKey b3;
};

// Writes the record's document as one compressed object, after reading it back as launchers will: a manifest
// they would refuse is never written.
format::Result<ManifestObject> write_manifest_object(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                                     const format::Manifest& record, int compression_level);

// Signs the channel's pointer to `manifest` and writes it over the old one at `root`/`pointer_path`, after
// checking it as launchers will with the publisher's own key.
format::Result<void> write_pointer(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                   const std::string& pointer_path, const PublishOptions& options, std::uint64_t seq,
                                   const ManifestObject& manifest, const SigningKey& key);

}  // namespace vx::publish
