#include "format/trusted_key.h"

#include <gtest/gtest.h>

namespace vx::format {
namespace {

const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// One parser for the settings, the launcher's command line and the publisher's: each accepts what the others do.
TEST(TrustedKey, Parse) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> kid;  // nullopt: refused
  };
  const Case cases[] = {
      {"1:" + k_hex, 1},
      {"123456789:" + k_hex, 123456789},
      {k_hex, 1},                   // no ':' means key id 1
      {"1234567890:" + k_hex, {}},  // ten digits
      {":" + k_hex, {}},            // empty key id
      {"x:" + k_hex, {}},
      {"-1:" + k_hex, {}},
      {"1:" + k_hex.substr(1), {}},        // 63 hex digits
      {"1:" + k_hex + "0", {}},            // 65
      {"1:" + k_hex.substr(1) + "g", {}},  // not hex
      {"1:2:" + k_hex.substr(2), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::optional<TrustedKey> key = parse_trusted_key(c.text);
    ASSERT_EQ(key.has_value(), c.kid.has_value()) << c.text;
    if (key) {
      EXPECT_EQ(key->kid, *c.kid);
    }
  }
  const TrustedKey key = *parse_trusted_key("9:" + k_hex);
  EXPECT_EQ(key.public_key[0], 0x00);
  EXPECT_EQ(key.public_key[1], 0x11);
  EXPECT_EQ(key.public_key[31], 0xff);
  // Upper-case digits read as the same key; the text form is lower case.
  EXPECT_EQ(trusted_key_text(key), "9:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(parse_trusted_key(trusted_key_text(key)), key);
}

}  // namespace
}  // namespace vx::format
