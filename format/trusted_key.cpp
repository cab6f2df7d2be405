#include "format/trusted_key.h"

#include "format/content_key.h"

namespace vx::format {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<TrustedKey> parse_trusted_key(std::string_view text) {
  TrustedKey key;
  key.kid = 1;
  std::string_view hex = text;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view id = text.substr(0, colon);
    if (id.empty() || id.size() > 9) return std::nullopt;
    std::uint32_t kid = 0;
    for (char c : id) {
      if (c < '0' || c > '9') return std::nullopt;
      kid = kid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    key.kid = kid;
    hex = text.substr(colon + 1);
  }
  if (hex.size() != 2 * key.public_key.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.public_key.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.public_key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

std::string trusted_key_text(const TrustedKey& key) { return std::to_string(key.kid) + ":" + to_hex(key.public_key); }

}  // namespace vx::format
