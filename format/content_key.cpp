#include "format/content_key.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vx::format {

static_assert(sizeof(blake3_hasher) == 1912, "the saved hasher state is the library's state, byte for byte");
static_assert(sizeof(blake3_hasher) == Hasher::k_state_size);
static_assert(alignof(blake3_hasher) <= 8);
static_assert(BLAKE3_OUT_LEN == ContentKey::k_size);

namespace {

blake3_hasher* library_state(std::array<std::uint8_t, Hasher::k_state_size>& block) {
  return std::launder(reinterpret_cast<blake3_hasher*>(block.data()));
}

const blake3_hasher* library_state(const std::array<std::uint8_t, Hasher::k_state_size>& block) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(block.data()));
}

// Whether `state` is one that the library could have reached from blake3_hasher_init. The library trusts its
// bookkeeping fields as array indexes and lengths, so a damaged block must not reach it. Every state it produces
// satisfies these rules:
// - the current chunk holds at most 1024 bytes, of which at most 64 are buffered;
// - fewer than 2^54 chunks are complete, so the chaining-value stack (55 entries) cannot overflow while hashing
//   continues;
// - with no chunk complete the stack is empty, and a non-empty stack over an empty chunk holds at least two
//   values (finalize merges the top two);
// - the key and flags are those of the unkeyed hash.
bool is_reachable_state(const blake3_hasher& state) {
  const blake3_chunk_state& chunk = state.chunk;
  const std::size_t chunk_len = std::size_t{BLAKE3_BLOCK_LEN} * chunk.blocks_compressed + chunk.buf_len;
  if (chunk.buf_len > BLAKE3_BLOCK_LEN || chunk_len > BLAKE3_CHUNK_LEN) {
    return false;
  }
  if (chunk.chunk_counter >= (std::uint64_t{1} << BLAKE3_MAX_DEPTH) || state.cv_stack_len > BLAKE3_MAX_DEPTH + 1) {
    return false;
  }
  if (chunk.chunk_counter == 0 && state.cv_stack_len != 0) {
    return false;
  }
  if (chunk_len == 0 && state.cv_stack_len == 1) {
    return false;
  }
  blake3_hasher fresh;
  blake3_hasher_init(&fresh);
  return std::equal(std::begin(state.key), std::end(state.key), std::begin(fresh.key)) &&
         chunk.flags == fresh.chunk.flags;
}

constexpr char k_hex_digits[] = "0123456789abcdef";

// The value of a hex digit, or -1. Upper-case digits count only when `allow_upper`.
int hex_value(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (allow_upper && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes `text` (exactly twice out.size() digits) into `out`; false on any other character.
bool decode_hex_into(std::string_view text, std::span<std::uint8_t> out, bool allow_upper) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i], allow_upper);
    const int low = hex_value(text[2 * i + 1], allow_upper);
    if (high < 0 || low < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

}  // namespace

ContentKey blake3(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

Hasher::Hasher() { init(); }

void Hasher::init() { blake3_hasher_init(library_state(state_)); }

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) {
    blake3_hasher_update(library_state(state_), bytes.data(), bytes.size());
  }
}

std::uint64_t Hasher::bytes_hashed() const {
  const blake3_chunk_state& chunk = library_state(state_)->chunk;
  return chunk.chunk_counter * BLAKE3_CHUNK_LEN + std::uint64_t{BLAKE3_BLOCK_LEN} * chunk.blocks_compressed +
         chunk.buf_len;
}

ContentKey Hasher::finalize() const {
  ContentKey key;
  blake3_hasher_finalize(library_state(state_), key.bytes.data(), key.bytes.size());
  return key;
}

bool Hasher::restore(std::span<const std::uint8_t> block) {
  if (block.size() != k_state_size) {
    return false;
  }
  blake3_hasher candidate;
  std::memcpy(&candidate, block.data(), sizeof(candidate));
  if (!is_reachable_state(candidate)) {
    return false;
  }
  std::copy(block.begin(), block.end(), state_.begin());
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(k_hex_digits[byte >> 4]);
    text.push_back(k_hex_digits[byte & 0x0f]);
  }
  return text;
}

std::string to_hex(const ContentKey& key) { return to_hex(std::span<const std::uint8_t>(key.bytes)); }

std::optional<ContentKey> parse_key_hex(std::string_view text) {
  ContentKey key;
  if (text.size() != 2 * ContentKey::k_size || !decode_hex_into(text, key.bytes, /*allow_upper=*/false)) {
    return std::nullopt;
  }
  return key;
}

std::optional<ContentKey> parse_b3_key(std::string_view text) {
  constexpr std::string_view k_prefix = "b3:";
  if (!text.starts_with(k_prefix)) {
    return std::nullopt;
  }
  return parse_key_hex(text.substr(k_prefix.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(text.size() / 2);
  if (!decode_hex_into(text, bytes, /*allow_upper=*/true)) {
    return std::nullopt;
  }
  return bytes;
}

std::string blob_object_path(const ContentKey& key) {
  const std::string hex = to_hex(key);
  return "c/" + hex.substr(0, 2) + "/" + hex + ".bin";
}

}  // namespace vx::format
