// The set in which manifest validation finds repeated blob keys.
//
// Blob keys come from the document, so whoever writes it chooses them. Slots are therefore found with a keyed hash
// (format/keyed_hash.h) under a secret drawn afresh for every validation: without the secret no set of blob keys
// can be chosen to crowd one run of slots, which would make the inserts quadratic in the number of blobs.
//
// A set is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/keyed_hash.h"
#include "format/manifest.h"

namespace vx::format {

// Open addressing with linear probing: 4 bytes per slot, at least two slots per blob, so the table is never more
// than half full.
class BlobKeySet {
 public:
  // `blobs` must outlive the set; it is only read.
  BlobKeySet(std::span<const BlobEntry> blobs, const HashSecret& secret);

  // Records blob `index`; returns the index of an earlier blob with the same key instead when there is one.
  std::optional<std::size_t> insert(std::size_t index);

  // Slots examined by all inserts so far, and by the longest single insert.
  [[nodiscard]] std::uint64_t probes() const { return probes_; }
  [[nodiscard]] std::size_t longest_probe() const { return longest_probe_; }

 private:
  [[nodiscard]] std::size_t slot_of(const ContentKey& key) const;

  std::span<const BlobEntry> blobs_;
  HashSecret secret_;
  std::vector<std::uint32_t> slots_;  // blob index + 1; 0 is free
  std::size_t mask_ = 0;
  std::uint64_t probes_ = 0;
  std::size_t longest_probe_ = 0;
};

}  // namespace vx::format
