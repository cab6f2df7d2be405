// Content keys (BLAKE3-256 digests), the streaming hasher with a savable state, and the text forms of keys:
// the 64-digit lowercase hex form, the "b3:" form of release documents and the object path of a blob.
//
// Everything here except Hasher is a pure function and may be called from any thread. A Hasher is a plain value
// used by one thread at a time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::format {

// A BLAKE3 hash with the default (unkeyed) mode and a 32-byte output. Keys compare byte by byte.
struct ContentKey {
  static constexpr std::size_t k_size = 32;

  std::array<std::uint8_t, k_size> bytes{};

  friend auto operator<=>(const ContentKey&, const ContentKey&) = default;
};

// The key of `bytes`; an empty span is hashed as zero bytes.
[[nodiscard]] ContentKey blake3(std::span<const std::uint8_t> bytes);

// Streaming BLAKE3: the key of everything fed so far, however it was split into update() calls.
//
// The complete state can be saved as an opaque block of exactly k_state_size bytes and restored later. The block
// is the hashing library's in-memory state, so it is only meaningful to the same library build on the same
// processor architecture; whoever stores it must keep an identity of that build beside it.
class Hasher {
 public:
  static constexpr std::size_t k_state_size = 1912;

  // A fresh hasher, as after init().
  Hasher();

  // Starts over with nothing hashed.
  void init();
  // Adds `bytes`; an empty span does nothing.
  void update(std::span<const std::uint8_t> bytes);
  // The key of everything fed so far. The state is not consumed: updates may follow, and a later finalize()
  // covers them too.
  [[nodiscard]] ContentKey finalize() const;
  // How many bytes were fed so far, as the state itself counts them.
  [[nodiscard]] std::uint64_t bytes_hashed() const;

  // A view of the complete state, valid until the hasher is next changed or destroyed.
  [[nodiscard]] std::span<const std::uint8_t, k_state_size> save() const { return state_; }
  // Replaces the state with a block from save(). Returns false and leaves the hasher unchanged when the block is
  // not exactly k_state_size bytes, or when it cannot be a state of this hasher (the library's bookkeeping fields
  // are out of range or it is not an unkeyed hash), which guards the library against a damaged block.
  [[nodiscard]] bool restore(std::span<const std::uint8_t> block);

 private:
  // The library's state lives in this block so that save() and restore() are plain copies.
  alignas(8) std::array<std::uint8_t, k_state_size> state_{};
};

// Two lowercase hex digits per byte, most significant nibble first; an empty span gives empty text.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string to_hex(const ContentKey& key);

// A key from exactly 64 characters of 0-9 and a-f (upper-case digits are refused).
[[nodiscard]] std::optional<ContentKey> parse_key_hex(std::string_view text);
// A key from "b3:" followed by 64 characters of 0-9 and a-f, as written in release documents.
[[nodiscard]] std::optional<ContentKey> parse_b3_key(std::string_view text);
// Bytes from hex text of any even length with digits 0-9, a-f and A-F (empty text gives no bytes); nothing when
// the length is odd or any other character appears.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The path under which a blob is served: "c/", the first two hex digits of its key, "/", the 64 hex digits of the
// key and ".bin".
[[nodiscard]] std::string blob_object_path(const ContentKey& key);

}  // namespace vx::format

// Keys are uniformly distributed already, so their first bytes serve as the hash for unordered containers.
template <>
struct std::hash<vx::format::ContentKey> {
  std::size_t operator()(const vx::format::ContentKey& key) const noexcept {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) {
      value = (value << 8) | key.bytes[i];
    }
    return value;
  }
};
