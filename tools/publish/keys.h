// The publisher's Ed25519 signing key: created once, kept in a file only its owner can read, never printed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vx::publish {

class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;

  // A new random key.
  static SigningKey generate();
  // The key of a 32-byte seed.
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // The detached Ed25519 signature of `message`.
  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  // Writes the seed to `path`, created new with mode 0600 (an existing file is never overwritten).
  [[nodiscard]] format::Result<void> save(const std::filesystem::path& path) const;
  // Reads a key file written by save(); refuses a file that others than its owner may read.
  static format::Result<SigningKey> load(const std::filesystem::path& path);

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> secret_key_{};
  std::array<std::uint8_t, 32> public_key_{};
};

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard base64; nothing when the text is not base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vx::publish
