// Builds manifest records that pass validation, and writes them as documents and compressed objects.
//
// A test builds a valid record, changes one field, re-derives what it wants kept consistent (or not), and reads the
// written document back to see exactly one refusal. A publisher builds its release the same way from real blob
// keys and file hashes. Nothing here checks what it is given: a record is valid when its files and blobs are
// (every blob used, paths legal, extents inside their blobs) and everything derived was derived after the last
// change.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "format/manifest.h"

namespace vx::testing {

// Collects blobs and files in any order; build() puts the files into install order and derives the rest.
class ManifestBuilder {
 public:
  // The header of a fresh format::Manifest with version 1.
  ManifestBuilder();

  // Header fields (version, prev, chunker, layout parameters) to change before build(); its lists are ignored.
  format::Manifest& header() { return header_; }

  // Adds a blob and returns its index.
  std::uint32_t add_blob(const format::ContentKey& key, std::uint32_t raw, std::uint32_t stored);
  // Adds a blob whose key is made up: different from every other made-up key of this builder.
  std::uint32_t add_made_up_blob(std::uint32_t raw, std::uint32_t stored);

  void add_file(std::string path, std::uint64_t size, const format::ContentKey& hash,
                std::vector<format::Extent> extents, std::uint32_t flags = 0);
  // A file of `size` bytes cut into fresh made-up blobs of at most `blob_raw` bytes (stored at half their size),
  // one whole blob per extent. A file of exactly one blob carries that blob's key as its hash, as validation
  // demands; a longer one a made-up hash. Returns the index of its first blob (blobs follow consecutively).
  std::uint32_t add_made_up_file(std::string path, std::uint64_t size, std::uint32_t flags = 0,
                                 std::uint32_t blob_raw = 1048576);

  [[nodiscard]] const std::vector<format::BlobEntry>& blobs() const { return blobs_; }
  [[nodiscard]] const std::vector<format::FileEntry>& files() const { return files_; }

  // The record: header, blobs in the order added, files in install order, then derive_all.
  [[nodiscard]] format::Manifest build() const;

  // A key unlike any real hash: `salt` and `counter` spread over 32 bytes.
  [[nodiscard]] static format::ContentKey made_up_key(std::uint64_t salt, std::uint64_t counter);

 private:
  format::Manifest header_;
  std::vector<format::BlobEntry> blobs_;
  std::vector<format::FileEntry> files_;
  std::uint64_t made_up_ = 0;
};

// Re-derivations, each usable alone after a change; derive_all runs them in this order.
// Sorts the files into install order.
void sort_files(format::Manifest& manifest);
// The three groups "core", "base" and "large" sized by counting the files of each group (contiguous when sorted).
void derive_groups(format::Manifest& manifest);
// layout.seq_count and layout.seq_b3 from the fetch sequence.
void derive_sequence(format::Manifest& manifest);
// Stages cut by "uniform-v2" with the manifest's own layout (weights: stored sizes of the positions' blobs, at
// least 1; snap points: file starts; the core region: the core files' positions), named "part <n>", with their
// z, raw and file ranges.
void derive_stages(format::Manifest& manifest);
void derive_all(format::Manifest& manifest);

// The document text, byte for byte as the publisher writes it (format::write_manifest).
[[nodiscard]] std::string manifest_document(const format::Manifest& manifest);
// The same document as a JSON value, for changes that no record can express (wrong types, missing members).
[[nodiscard]] nlohmann::json manifest_json(const format::Manifest& manifest);
// One zstd frame that declares its content size (the served manifest object). Levels up to 19 keep the window
// within the 8 MiB that the reader allows.
[[nodiscard]] std::vector<std::uint8_t> compress_document(std::string_view document, int level = 3);

}  // namespace vx::testing
