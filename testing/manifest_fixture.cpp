/*
 * Builds manifests for tests. ManifestBuilder collects blobs and files, including made-up ones
 * whose keys come from splitmix64 mixing. build() copies them into a Manifest and runs derive_all
 * on that copy. derive_all sorts the files into install order and then fills in, in that order,
 * the groups, the fetch-sequence count and hash, and the stages. The remaining helpers turn a
 * manifest into its written document, its parsed JSON, or a zstd-compressed copy of the document.
 */
#include "testing/manifest_fixture.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "format/part_cuts.h"

namespace vx::testing {
namespace {

using format::Manifest;

// The splitmix64 finalizer adds a fixed step, then xor-shifts and multiplies twice, so
// neighbouring inputs give unrelated outputs.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Salts that keep made-up blob keys and made-up file hashes apart.
constexpr std::uint64_t k_blob_salt = 0x626c6f62;
constexpr std::uint64_t k_file_salt = 0x66696c65;

}  // namespace

ManifestBuilder::ManifestBuilder() { header_.version = 1; }

format::ContentKey ManifestBuilder::made_up_key(std::uint64_t salt, std::uint64_t counter) {
  format::ContentKey key;
  // The first word is a bijection of the counter, so keys of one salt never repeat.
  std::uint64_t words[4] = {splitmix64(counter ^ splitmix64(salt)), splitmix64(counter + 1), splitmix64(salt),
                            splitmix64(counter * 3 + salt)};
  // Copies the four words in the machine's byte order, filling the first 32 bytes of the key.
  std::memcpy(key.bytes.data(), words, sizeof(words));
  return key;
}

std::uint32_t ManifestBuilder::add_blob(const format::ContentKey& key, std::uint32_t raw, std::uint32_t stored) {
  blobs_.push_back(format::BlobEntry{key, raw, stored});
  return static_cast<std::uint32_t>(blobs_.size() - 1);
}

std::uint32_t ManifestBuilder::add_made_up_blob(std::uint32_t raw, std::uint32_t stored) {
  // made_up_ advances on every call, so each made-up blob gets a new key.
  return add_blob(made_up_key(k_blob_salt, made_up_++), raw, stored);
}

void ManifestBuilder::add_file(std::string path, std::uint64_t size, const format::ContentKey& hash,
                               std::vector<format::Extent> extents, std::uint32_t flags) {
  files_.push_back(format::FileEntry{std::move(path), size, hash, std::move(extents), flags});
}

std::uint32_t ManifestBuilder::add_made_up_file(std::string path, std::uint64_t size, std::uint32_t flags,
                                                std::uint32_t blob_raw) {
  const auto first_blob = static_cast<std::uint32_t>(blobs_.size());
  std::vector<format::Extent> extents;
  // Splits the file into blobs of at most blob_raw bytes, each stored at half its size but never
  // 0: size 10 with blob_raw 4 gives raw 4, 4, 2 and stored 2, 2, 1. A size of 0 adds no blob.
  for (std::uint64_t done = 0; done < size;) {
    const auto raw = static_cast<std::uint32_t>(std::min<std::uint64_t>(blob_raw, size - done));
    extents.push_back(format::Extent{add_made_up_blob(raw, std::max<std::uint32_t>(1, raw / 2)), 0, raw});
    done += raw;
  }
  const format::ContentKey hash =
      extents.size() == 1 ? blobs_[extents[0].blob].key : made_up_key(k_file_salt, files_.size());
  add_file(std::move(path), size, hash, std::move(extents), flags);
  // For an empty file, this is the index the next blob will get.
  return first_blob;
}

Manifest ManifestBuilder::build() const {
  Manifest manifest = header_;
  manifest.blobs = blobs_;
  manifest.files = files_;
  // Derivation works on the copy, so the builder can keep adding and build again.
  derive_all(manifest);
  return manifest;
}

void sort_files(Manifest& manifest) {
  // The sort is stable, so files that install_order_less ranks as equal keep the order they were
  // added in.
  std::stable_sort(manifest.files.begin(), manifest.files.end(), format::install_order_less);
}

void derive_groups(Manifest& manifest) {
  std::uint32_t counts[3] = {0, 0, 0};
  for (const format::FileEntry& file : manifest.files) {
    // file_group gives 0, 1 or 2, and the three counts become back-to-back ranges over the sorted
    // list: counts 2, 5, 1 give {0,2}, {2,7}, {7,8}.
    ++counts[format::file_group(file.path, file.size)];
  }
  manifest.groups = {
      format::GroupEntry{"core", {0, counts[0]}},
      format::GroupEntry{"base", {counts[0], counts[0] + counts[1]}},
      format::GroupEntry{"large", {counts[0] + counts[1], counts[0] + counts[1] + counts[2]}},
  };
}

void derive_sequence(Manifest& manifest) {
  const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
  manifest.seq_count = sequence.positions.size();
  manifest.seq_b3 = format::sequence_hash(sequence.positions);
}

void derive_stages(Manifest& manifest) {
  const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
  std::vector<std::uint32_t> weights;
  weights.reserve(sequence.positions.size());
  for (const std::uint32_t blob : sequence.positions) {
    // Each blob weighs its stored size, but at least 1, so a blob stored in 0 bytes still counts.
    // at() also rejects an out-of-range blob index before the loop below indexes blobs unchecked.
    weights.push_back(std::max<std::uint32_t>(1, manifest.blobs.at(blob).stored));
  }
  const format::PartCut cut =
      format::cut_parts(weights, sequence.file_start_positions, sequence.core_end,
                        format::PlanLayout{manifest.stage_target, manifest.snap, manifest.band_pct});
  const std::vector<format::U32Range> files = format::stage_file_ranges(sequence.file_ranges, cut.parts);
  manifest.stages.clear();
  manifest.stages.reserve(cut.parts.size());
  for (std::size_t k = 0; k < cut.parts.size(); ++k) {
    format::StageEntry stage;
    stage.n = static_cast<std::uint32_t>(k + 1);
    stage.name = "part " + std::to_string(k + 1);
    stage.seq_range = cut.parts[k];
    // z and raw sum the stored and raw sizes over the stage's sequence positions, with end
    // excluded.
    for (std::uint32_t p = stage.seq_range.first; p < stage.seq_range.end; ++p) {
      stage.z += manifest.blobs[sequence.positions[p]].stored;
      stage.raw += manifest.blobs[sequence.positions[p]].raw;
    }
    stage.file_range = files[k];
    manifest.stages.push_back(std::move(stage));
  }
}

void derive_all(Manifest& manifest) {
  // Sorting comes first because the group ranges count over the files in their final order.
  sort_files(manifest);
  derive_groups(manifest);
  derive_sequence(manifest);
  derive_stages(manifest);
}

std::string manifest_document(const Manifest& manifest) { return format::write_manifest(manifest); }

// Parses the written text, so tests see exactly what the writer produced.
nlohmann::json manifest_json(const Manifest& manifest) { return nlohmann::json::parse(manifest_document(manifest)); }

std::vector<std::uint8_t> compress_document(std::string_view document, int level) {
  // ZSTD_compressBound gives the largest possible output for this input, so a single call always
  // fits; the buffer is then cut to the real size.
  std::vector<std::uint8_t> out(ZSTD_compressBound(document.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), document.data(), document.size(), level);
  if (ZSTD_isError(size)) {
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  }
  out.resize(size);
  return out;
}

}  // namespace vx::testing
