/*
 * Reads and writes the text form of a trusted key. An optional decimal key id and colon come
 * before exactly twice as many hex digits as the key has bytes. The writer always includes the id,
 * so its output parses back to the same key.
 */
#include "format/trusted_key.h"

#include <algorithm>
#include <vector>

#include "format/content_key.h"

namespace vx::format {

std::optional<TrustedKey> parse_trusted_key(std::string_view text) {
  TrustedKey key;
  // Text without a colon names key id 1.
  key.kid = 1;
  std::string_view hex = text;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view id = text.substr(0, colon);
    // Nine digits at most keeps the running value below 999,999,999 times ten, so the uint32
    // accumulation cannot overflow.
    if (id.empty() || id.size() > 9) return std::nullopt;
    std::uint32_t kid = 0;
    for (char c : id) {
      if (c < '0' || c > '9') return std::nullopt;
      kid = kid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    key.kid = kid;
    hex = text.substr(colon + 1);
  }
  // A 32-byte key needs exactly 64 hex digits.
  if (hex.size() != 2 * key.public_key.size()) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
  return key;
}

std::string trusted_key_text(const TrustedKey& key) { return std::to_string(key.kid) + ":" + to_hex(key.public_key); }

}  // namespace vx::format
