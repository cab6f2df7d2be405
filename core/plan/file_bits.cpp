/*
 * Stores a fixed count of file flags packed eight to a byte, least significant bit first. Every
 * bit past the count is kept clear, so count(), equality and the saved byte form never see stray
 * bits.
 */
#include "core/plan/file_bits.h"

#include <algorithm>
#include <bit>

namespace vx::core::plan {

// Example: 10 files take (10 + 7) / 8 = 2 bytes.
FileBits::FileBits(std::size_t count) : size_(count), bytes_((count + 7) / 8, 0) {}

FileBits FileBits::from_bytes(std::size_t count, std::span<const std::uint8_t> bytes) {
  FileBits bits(count);
  std::copy_n(bytes.begin(), std::min(bytes.size(), bits.bytes_.size()), bits.bytes_.begin());
  if (count % 8 != 0 && !bits.bytes_.empty()) {
    // Masks the tail byte. With 10 files, 10 % 8 = 2 and the mask is 0x03, which drops input bits
    // 10 to 15.
    bits.bytes_.back() &= static_cast<std::uint8_t>((1U << (count % 8)) - 1);
  }
  return bits;
}

bool FileBits::test(std::size_t file) const { return file < size_ && ((bytes_[file / 8] >> (file % 8)) & 1U) != 0; }

void FileBits::set(std::size_t file) {
  if (file < size_) bytes_[file / 8] |= static_cast<std::uint8_t>(1U << (file % 8));
}

void FileBits::reset(std::size_t file) {
  if (file < size_) bytes_[file / 8] &= static_cast<std::uint8_t>(~(1U << (file % 8)));
}

std::size_t FileBits::count() const {
  std::size_t total = 0;
  for (const std::uint8_t byte : bytes_) total += static_cast<std::size_t>(std::popcount(byte));
  return total;
}

FileBits& FileBits::operator|=(const FileBits& other) {
  const std::size_t shared = std::min(bytes_.size(), other.bytes_.size());
  for (std::size_t i = 0; i < shared; ++i) bytes_[i] |= other.bytes_[i];
  // Bits of a larger `other` can land past this set's size in the last shared byte; the same mask
  // clears them again.
  if (size_ % 8 != 0 && !bytes_.empty()) bytes_.back() &= static_cast<std::uint8_t>((1U << (size_ % 8)) - 1);
  return *this;
}

}  // namespace vx::core::plan
