// A publisher's Ed25519 public key, named by its key id: what release pointers are checked against.
#pragma once

#include <array>
#include <cstdint>

namespace vx::format {

struct TrustedKey {
  std::uint32_t kid = 0;
  std::array<std::uint8_t, 32> public_key{};

  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

}  // namespace vx::format
