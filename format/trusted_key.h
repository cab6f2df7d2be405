// A publisher's Ed25519 public key, named by its key id: what release pointers are checked against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::format {

struct TrustedKey {
  std::uint32_t kid = 0;
  std::array<std::uint8_t, 32> public_key{};

  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// The text form of the settings and the command lines: "<kid>:<64 hex>" (kid: 1 to 9 decimal digits; hex digits
// in either case), or "<64 hex>" alone for key id 1. Nothing for any other text.
std::optional<TrustedKey> parse_trusted_key(std::string_view text);

// "<kid>:<64 lowercase hex>".
std::string trusted_key_text(const TrustedKey& key);

}  // namespace vx::format
