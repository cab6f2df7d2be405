#include "format/blob_key_set.h"

#include <algorithm>
#include <bit>


namespace vx::format {

BlobKeySet::BlobKeySet(std::span<const BlobEntry> blobs, const HashSecret& secret)
    : blobs_(blobs), secret_(secret) {
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2, 2 * blobs.size()));
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
}

std::optional<std::size_t> BlobKeySet::insert(std::size_t index) {
  const ContentKey& key = blobs_[index].key;
  std::size_t examined = 0;
  std::optional<std::size_t> earlier;
  for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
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
  probes_ += examined;
  longest_probe_ = std::max(longest_probe_, examined);
  return earlier;
}

std::size_t BlobKeySet::slot_of(const ContentKey& key) const {
  return static_cast<std::size_t>(keyed_hash(secret_, key.bytes)) & mask_;
}

}  // namespace vx::format
