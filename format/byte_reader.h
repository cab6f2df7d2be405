// Reading a binary record front to back in little-endian fields, for the readers of the launcher's own binary
// files (plan files, journal slots). A read past the end yields zero (and zero bytes) and clears ok(); every later
// read fails too, so a shortfall anywhere surfaces at the next place that checks ok(). A plain value over bytes
// it does not own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::format {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - pos_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }

  // Copies out.size() bytes, or fills `out` with zeros when they are not all there.
  void raw(std::span<std::uint8_t> out) {
    if (!take(out.size())) {
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ - out.size()), out.size(), out.begin());
  }

 private:
  // Moves past `size` bytes when they are all there and nothing has failed yet.
  bool take(std::size_t size) {
    if (!ok_ || size > left()) {
      ok_ = false;
      pos_ = bytes_.size();
      return false;
    }
    pos_ += size;
    return true;
  }

  std::uint64_t little_endian(std::size_t size) {
    if (!take(size)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes_[pos_ - size + i]} << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vx::format
