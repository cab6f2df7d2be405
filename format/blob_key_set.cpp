/*
 * Finds the first blob whose key equals an earlier blob's key, using an open-addressed table of
 * blob indexes. first_repeat walks the blobs in order. It computes each blob's start slot
 * k_look_ahead blobs early and prefetches it, then passes that slot to insert. insert probes
 * linearly until it reaches a free slot or a matching key, and adds to the counts that probes()
 * and longest_probe() report.
 */
#include "format/blob_key_set.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vx::format {
namespace {

// How many blobs ahead the slots are hashed and fetched: the hash takes long enough that, without this, each
// insert would wait for its slot's cache line on its own.
constexpr std::size_t k_look_ahead = 8;

}  // namespace

BlobKeySet::BlobKeySet(std::span<const BlobEntry> blobs, const HashSecret& secret) : blobs_(blobs), secret_(secret) {
  // Two slots per blob, rounded up to a power of two: 5 blobs give 10, then 16. No blobs still
  // give 2 slots.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2, 2 * blobs.size()));
  slots_.assign(capacity, 0);
  // With capacity 16, mask_ is 15, so `& mask_` wraps a slot index like a modulo.
  mask_ = capacity - 1;
}

std::optional<std::pair<std::size_t, std::size_t>> BlobKeySet::first_repeat() {
  // A ring of start slots: the slot for blob `index` sits at index % k_look_ahead.
  std::array<std::size_t, k_look_ahead> ahead{};
  const auto fetch = [&](std::size_t index) {
    ahead[index % k_look_ahead] = slot_of(index);
    __builtin_prefetch(&slots_[ahead[index % k_look_ahead]]);
  };
  for (std::size_t index = 0; index < std::min(k_look_ahead, blobs_.size()); ++index) {
    fetch(index);
  }
  for (std::size_t index = 0; index < blobs_.size(); ++index) {
    // The slot is read before the fetch below, because fetch(index + k_look_ahead) writes to this
    // same ring position.
    const std::size_t slot = ahead[index % k_look_ahead];
    if (index + k_look_ahead < blobs_.size()) {
      fetch(index + k_look_ahead);
    }
    if (const std::optional<std::size_t> earlier = insert(index, slot)) {
      return std::pair(*earlier, index);
    }
  }
  return std::nullopt;
}

// At most n inserts go into 2n or more slots, so the probe always reaches a free slot. Each key is
// stored once, because a repeat returns before it is stored.
std::optional<std::size_t> BlobKeySet::insert(std::size_t index, std::size_t slot) {
  const ContentKey& key = blobs_[index].key;
  std::size_t examined = 0;
  std::optional<std::size_t> earlier;
  for (;; slot = (slot + 1) & mask_) {
    ++examined;
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) {
      slots_[slot] = static_cast<std::uint32_t>(index + 1);
      break;
    }
    if (blobs_[entry - 1].key == key) {
      earlier = entry - 1;
      break;
    }
  }
  // A blob that lands on a free start slot counts as 1.
  probes_ += examined;
  longest_probe_ = std::max(longest_probe_, examined);
  return earlier;
}

std::size_t BlobKeySet::slot_of(std::size_t index) const {
  // The low bits of the keyed hash pick the slot.
  return static_cast<std::size_t>(keyed_hash(secret_, blobs_[index].key.bytes)) & mask_;
}

}  // namespace vx::format
