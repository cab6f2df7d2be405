/*
 * Builds test releases by cutting each file into fixed-size pieces, giving each distinct piece one
 * blob through the manifest builder and keeping its raw bytes, then compressing the manifest
 * document and keying it. Also makes repeatable filler bytes.
 */
#include "testing/release_fixture.h"

#include <algorithm>
#include <unordered_map>

#include "testing/manifest_fixture.h"

namespace vx::testing {

Release make_release(const std::vector<ReleaseFile>& files, std::uint32_t blob_raw, std::uint32_t version) {
  ManifestBuilder builder;
  builder.header().version = version;
  Release release;
  std::unordered_map<format::ContentKey, std::uint32_t> blob_of_key;
  for (const ReleaseFile& file : files) {
    std::vector<format::Extent> extents;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.content.data());
    // A 10-byte file with blob_raw 4 gives pieces of 4, 4 and 2 bytes at offsets 0, 4 and 8. An
    // empty file gives no extents.
    for (std::size_t offset = 0; offset < file.content.size(); offset += blob_raw) {
      const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(blob_raw, file.content.size() - offset));
      const std::span<const std::uint8_t> piece(bytes + offset, length);
      const format::ContentKey key = format::blake3(piece);
      // A repeated piece maps to the index added first, so release.blobs stays aligned with the
      // builder's blob indexes.
      auto [it, added] = blob_of_key.try_emplace(key, 0);
      if (added) {
        // Stored size is half the raw length, at least 1: 4 bytes give 2, and 1 byte gives 1.
        it->second = builder.add_blob(key, length, std::max<std::uint32_t>(1, length / 2));
        release.blobs.emplace_back(piece.begin(), piece.end());
      }
      extents.push_back(format::Extent{it->second, 0, length});
    }
    const std::span<const std::uint8_t> whole(bytes, file.content.size());
    builder.add_file(file.path, file.content.size(), format::blake3(whole), std::move(extents), file.flags);
    release.contents[file.path] = file.content;
  }
  release.manifest = builder.build();
  release.object = compress_document(manifest_document(release.manifest));
  release.b3 = format::blake3(release.object);
  return release;
}

std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (char& byte : bytes) {
    // Each xorshift step with shifts 13, 7 and 17 yields one byte, the low 8 bits of the new
    // state.
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    byte = static_cast<char>(state & 0xFFU);
  }
  return bytes;
}

}  // namespace vx::testing
