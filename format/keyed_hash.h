// A keyed 64-bit hash for tables whose keys come from outside: SipHash-2-4 under a secret drawn at random, so that
// nobody who does not know the secret can choose keys that land on the same slots.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace vx::format {

// The secret (SipHash-2-4 takes 16 bytes).
using HashSecret = std::array<std::uint8_t, 16>;

// A fresh random secret. Failure: "VX-APP-099", "The cryptography library could not be initialized."
[[nodiscard]] Result<HashSecret> random_hash_secret();

[[nodiscard]] std::uint64_t keyed_hash(const HashSecret& secret, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::uint64_t keyed_hash(const HashSecret& secret, std::string_view text);

}  // namespace vx::format
