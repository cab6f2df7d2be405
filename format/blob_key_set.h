// The set in which manifest validation finds repeated blob keys.
//
// Blob keys come from the document, so whoever writes it chooses them. Slots are therefore found with a keyed hash
// (format/keyed_hash.h) under a secret drawn afresh for every validation: without the secret no set of blob keys
// can be chosen to crowd one run of slots, which would make the inserts quadratic in the number of blobs.
//
// A set is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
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

  // Records the blobs in index order until one has the key of an earlier one; returns (earlier index, its index)
  // for that blob, or nothing when every key differs. Called once.
  std::optional<std::pair<std::size_t, std::size_t>> first_repeat();

  // Slots examined by all inserts, and by the longest single insert.
  [[nodiscard]] std::uint64_t probes() const { return probes_; }
  [[nodiscard]] std::size_t longest_probe() const { return longest_probe_; }

 private:
  [[nodiscard]] std::size_t slot_of(std::size_t index) const;
  // Records blob `index`, whose probe starts at `slot`; returns an earlier blob with the same key instead.
  std::optional<std::size_t> insert(std::size_t index, std::size_t slot);

  std::span<const BlobEntry> blobs_;
  HashSecret secret_;
  std::vector<std::uint32_t> slots_;  // blob index + 1; 0 is free
  std::size_t mask_ = 0;
  std::uint64_t probes_ = 0;
  std::size_t longest_probe_ = 0;
};

}  // namespace vx::format
