/*
 * Draws a random secret for libsodium's shorthash once the library is initialised, and turns each
 * digest into a 64-bit integer, reading the first digest byte as the most significant; the text
 * overload hashes the characters as raw bytes.
 */
#include "format/keyed_hash.h"

#include <sodium.h>

#include "format/pointer.h"

namespace vx::format {

static_assert(sizeof(HashSecret) == crypto_shorthash_KEYBYTES);

Result<HashSecret> random_hash_secret() {
  VX_TRY(crypto_init());
  HashSecret secret;
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

std::uint64_t keyed_hash(const HashSecret& secret, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_shorthash_BYTES> digest;
  crypto_shorthash(digest.data(), bytes.data(), bytes.size(), secret.data());
  std::uint64_t value = 0;
  for (const std::uint8_t byte : digest) {
    // Shifting before each OR puts earlier bytes higher: a digest 01 02 03 04 05 06 07 08 becomes
    // 0x0102030405060708.
    value = (value << 8) | byte;
  }
  return value;
}

std::uint64_t keyed_hash(const HashSecret& secret, std::string_view text) {
  return keyed_hash(secret,
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vx::format
