// A set of the files of one manifest, one bit per file index: the done state that plan building, the carry-over
// between releases and the part states read, in the byte form of the journal's FILES_DONE section.
//
// A plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::core::plan {

class FileBits {
 public:
  FileBits() = default;
  // `count` files, none of them set.
  explicit FileBits(std::size_t count);

  // The FILES_DONE form: `count` bits, least significant bit first. Bytes missing from `bytes` read as clear
  // and bits beyond `count` are ignored, so any input gives a set of exactly `count` files.
  [[nodiscard]] static FileBits from_bytes(std::size_t count, std::span<const std::uint8_t> bytes);
  // ceil(size / 8) bytes, least significant bit first; the bits beyond size are clear.
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  [[nodiscard]] std::size_t size() const { return size_; }
  // False for an index beyond size.
  [[nodiscard]] bool test(std::size_t file) const;
  // Setting or clearing an index beyond size does nothing.
  void set(std::size_t file);
  void reset(std::size_t file);
  // How many files are set.
  [[nodiscard]] std::size_t count() const;
  // Adds the files of `other` that lie within this set's size.
  FileBits& operator|=(const FileBits& other);

  friend bool operator==(const FileBits&, const FileBits&) = default;

 private:
  std::size_t size_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vx::core::plan
