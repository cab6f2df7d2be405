#include "format/blob_key_set.h"

#include <algorithm>
#include <bit>

#include <sodium.h>

#include "format/pointer.h"

namespace vx::format {

static_assert(sizeof(BlobHashKey) == crypto_shorthash_KEYBYTES);

Result<BlobHashKey> random_blob_hash_key() {
  VX_TRY(crypto_init());
  BlobHashKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

BlobKeySet::BlobKeySet(std::span<const BlobEntry> blobs, const BlobHashKey& hash_key)
    : blobs_(blobs), hash_key_(hash_key) {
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
  std::array<std::uint8_t, crypto_shorthash_BYTES> digest;
  crypto_shorthash(digest.data(), key.bytes.data(), key.bytes.size(), hash_key_.data());
  std::uint64_t value = 0;
  for (const std::uint8_t byte : digest) {
    value = (value << 8) | byte;
  }
  return static_cast<std::size_t>(value) & mask_;
}

}  // namespace vx::format
