#include "core/plan/file_bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vx::core::plan {
namespace {

TEST(FileBits, JournalByteForm) {
  // Ten files: bits 0 and 9 set, least significant bit first; bits past the count and bytes past the
  // needed two are ignored.
  const std::vector<std::uint8_t> bytes = {0x01, 0xFE, 0xFF};
  const FileBits bits = FileBits::from_bytes(10, bytes);
  EXPECT_EQ(bits.size(), 10U);
  EXPECT_EQ(bits.count(), 2U);
  EXPECT_TRUE(bits.test(0));
  EXPECT_TRUE(bits.test(9));
  EXPECT_FALSE(bits.test(8));
  EXPECT_FALSE(bits.test(10)) << "beyond the count";
  EXPECT_EQ(bits.bytes(), (std::vector<std::uint8_t>{0x01, 0x02}));

  // Too few bytes read as clear.
  const FileBits short_input = FileBits::from_bytes(20, std::vector<std::uint8_t>{0x80});
  EXPECT_EQ(short_input.bytes(), (std::vector<std::uint8_t>{0x80, 0x00, 0x00}));
  EXPECT_TRUE(short_input.test(7));
}

TEST(FileBits, SetResetAndUnion) {
  FileBits bits(9);
  bits.set(8);
  bits.set(3);
  bits.set(9);  // outside: ignored
  bits.reset(3);
  EXPECT_EQ(bits.count(), 1U);
  EXPECT_EQ(bits.bytes(), (std::vector<std::uint8_t>{0x00, 0x01}));

  FileBits session(12);
  session.set(1);
  session.set(11);  // outside the smaller set
  bits |= session;
  EXPECT_TRUE(bits.test(1));
  EXPECT_EQ(bits.count(), 2U);
  EXPECT_EQ(bits.bytes(), (std::vector<std::uint8_t>{0x02, 0x01}));
}

}  // namespace
}  // namespace vx::core::plan
