/*
 * Runs check_release in a fixed order. The channel's pointer is read under a size cap and verified
 * against the trusted keys. The manifest object it names is then opened against the pointer's size
 * and hash, and any failure up to there ends the check. Next each blob is read, decoded and
 * hashed, and problems are listed. Only when no blob is bad are files rebuilt from their extents,
 * because that pass stops at the first blob it cannot read or decode. Both passes share one
 * decoder.
 */
#include "tools/publish/release_check.h"

#include <optional>

#include "format/content_key.h"
#include "format/manifest.h"
#include "format/pointer.h"
#include "format/zstd_frame.h"

namespace vx::publish {
namespace {

using format::Result;

// The pointer as launchers fetch it: one above their ceiling is the pointer's own error, not the drive's.
Result<format::Pointer> read_pointer(core::store::IFileSystem& fs, const std::filesystem::path& path,
                                     std::span<const format::TrustedKey> keys, const format::PointerFloor& floor) {
  // A pointer over the format's cap is reported as the pointer's own too-large failure, as
  // launchers report it, not as a read error.
  auto envelope = core::store::read_whole_file(fs, path, format::k_max_pointer_bytes);
  if (!envelope) {
    if (core::store::is_too_large(envelope.failure())) return format::pointer_too_large();
    return core::store::to_failure(envelope.failure());
  }
  return format::verify_pointer(*envelope, keys, floor);
}

Result<format::Manifest> read_manifest_object(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                              const format::Pointer& pointer) {
  // The cap here is the format limit, not pointer.manifest_size; open_manifest then holds the
  // bytes to the pointer's exact size and hash.
  auto object = core::store::read_whole_file(fs, root / pointer.manifest_key, format::k_max_manifest_object_bytes);
  if (!object) {
    if (core::store::is_too_large(object.failure())) {
      return format::make_failure("VX-UPD-001",
                                  "The manifest is over " + std::to_string(format::k_max_manifest_object_bytes) +
                                      " bytes, the pointer says " + std::to_string(pointer.manifest_size) + ".");
    }
    return core::store::to_failure(object.failure());
  }
  return format::open_manifest(*object, pointer.manifest_size, pointer.manifest_b3);
}

// Every blob must be there with the stored size the manifest gives, decode to its raw size and hash to its name.
void check_blobs(core::store::IFileSystem& fs, const std::filesystem::path& root, const format::Manifest& manifest,
                 format::ZstdDecoder& decoder, ReleaseCheck& check) {
  for (const format::BlobEntry& blob : manifest.blobs) {
    const std::string path = format::blob_object_path(blob.key);
    // Each blob adds at most one problem and one to bad_blobs: every failing step before the hash
    // test ends with `continue`.
    const auto problem = [&](const std::string& what) {
      check.problems.push_back(path + ": " + what);
      ++check.bad_blobs;
    };
    // Reading is capped at the stored size the manifest gives: a longer object fails as too large
    // here, and a shorter one is caught by the size test below.
    auto bytes = core::store::read_whole_file(fs, root / path, blob.stored);
    if (!bytes) {
      if (core::store::is_too_large(bytes.failure())) {
        problem("holds more than the " + std::to_string(blob.stored) + " bytes the manifest says");
      } else {
        problem(core::store::to_failure(bytes.failure()).text());
      }
      continue;
    }
    if (bytes->size() != blob.stored) {
      problem("holds " + std::to_string(bytes->size()) + " bytes, the manifest says " + std::to_string(blob.stored));
      continue;
    }
    auto decoded = decoder.decode(*bytes, blob.raw);
    if (!decoded) {
      problem(decoded.failure().text());
      continue;
    }
    // A blob's name is the BLAKE3 of its decoded content, so a mismatch means the object is not
    // the blob it is filed as.
    if (format::blake3(*decoded) != blob.key) problem("its content does not hash to its name");
  }
}

// Every file, put together from its extents as a launcher writes it, must hash to its recorded hash. Consecutive
// files mostly share blobs, so the last decoded blob is kept.
Result<void> check_files(core::store::IFileSystem& fs, const std::filesystem::path& root,
                         const format::Manifest& manifest, format::ZstdDecoder& decoder, ReleaseCheck& check) {
  // Only the last decoded blob is kept. Extents in blobs 4, 4, 7, 4 decode blob 4, then 7, then 4
  // again. An empty index never equals a blob number, so the first extent always loads.
  std::optional<std::uint32_t> cached_index;
  std::vector<std::uint8_t> cached;
  for (const format::FileEntry& file : manifest.files) {
    format::Hasher hasher;
    for (const format::Extent& extent : file.extents) {
      if (cached_index != extent.blob) {
        const format::BlobEntry& blob = manifest.blobs[extent.blob];
        auto bytes = core::store::read_whole_file(fs, root / format::blob_object_path(blob.key), blob.stored);
        auto decoded = bytes ? decoder.decode(*bytes, blob.raw)
                             : Result<std::vector<std::uint8_t>>(core::store::to_failure(bytes.failure()));
        // Here an unreadable or undecodable blob is not listed; it ends the whole check as a
        // failure.
        if (!decoded) return std::move(decoded).failure();
        cached = std::move(decoded).value();
        cached_index = extent.blob;
      }
      // Extents are hashed in their listed order, so the hash covers the file's bytes as a
      // launcher lays them out.
      hasher.update(std::span<const std::uint8_t>(cached).subspan(extent.offset, extent.length));
    }
    if (hasher.finalize() != file.hash) {
      check.problems.push_back(file.path + ": its extents do not hash to the file's recorded hash");
      ++check.bad_files;
    }
  }
  return {};
}

}  // namespace

Result<ReleaseCheck> check_release(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                   std::string_view channel, std::span<const format::TrustedKey> keys,
                                   std::int64_t now_unix_s) {
  ReleaseCheck check;
  // The pointer path is derived from the channel; a channel that pointer_path refuses ends the
  // check.
  VX_TRY_ASSIGN(check.pointer_path, format::pointer_path(channel));
  // The floor's sequence is 0, so any published sequence is accepted; the floor still carries the
  // given time and the channel.
  VX_TRY_ASSIGN(const format::Pointer pointer, read_pointer(fs, root / check.pointer_path, keys,
                                                            format::PointerFloor{0, now_unix_s, std::string(channel)}));
  VX_TRY_ASSIGN(const format::Manifest manifest, read_manifest_object(fs, root, pointer));
  // The counts are filled in before the blob pass, so they are reported even when blobs or files
  // are damaged.
  check.seq = pointer.seq;
  check.version = pointer.version;
  check.files = manifest.files.size();
  check.blobs = manifest.blobs.size();

  format::ZstdDecoder decoder = format::ZstdDecoder::create();
  check_blobs(fs, root, manifest, decoder, check);
  // With a bad blob the file pass is skipped, so `problems` then names only blobs.
  if (check.bad_blobs > 0) return check;
  VX_TRY(check_files(fs, root, manifest, decoder, check));
  return check;
}

}  // namespace vx::publish
