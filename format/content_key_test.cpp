/*
 * Tests content keys: one-shot and streaming hashing against known digests and against each other
 * at many split points; finalize leaving the state usable; saving and restoring hasher state,
 * including refusal of wrong-sized or damaged blocks; and the hex, "b3:" and object-path text
 * forms. Damaged blocks are built by copying a saved state into the library's own struct, changing
 * bookkeeping fields, and copying it back, so that each case breaks one rule that restore checks.
 */
#include "format/content_key.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::format {
namespace {

// Views the characters as bytes without copying, so the span lives only as long as the text's
// storage.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes that do not repeat within a chunk, so a hash over a wrong split or a wrong state cannot match by chance.
std::vector<std::uint8_t> sample_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 0x9e3779b9u;
  // Each byte is the top eight bits of a fixed recurrence, so every run and every test sees the
  // same data.
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// Byte i holds i, so the hex form is the pairs 00 through 1f in order.
ContentKey key_of_bytes_0_to_31() {
  ContentKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

TEST(ContentKeyHash, KnownVectors) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const Case& c : cases) {
    // The one-shot function and the streaming hasher must both match the same vector.
    EXPECT_EQ(to_hex(blake3(as_bytes(c.input))), c.hex) << '"' << c.input << '"';
    Hasher hasher;
    hasher.update(as_bytes(c.input));
    EXPECT_EQ(to_hex(hasher.finalize()), c.hex) << '"' << c.input << '"';
  }
}

// Splits around block (64), chunk (1024) and subtree boundaries, where the library changes paths.
TEST(ContentKeyHash, PiecesEqualOneShot) {
  // 9233 bytes: nine full chunks, then 17 bytes of a tenth, so the end is a partial block.
  const std::vector<std::uint8_t> data = sample_bytes(9 * 1024 + 17);
  const std::span<const std::uint8_t> all(data);
  const ContentKey whole = blake3(all);
  // Split 0 feeds an empty span first. Split 9*1024+16 leaves a single byte for the second update.
  for (const std::size_t split : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4096, 5000, 9 * 1024, 9 * 1024 + 16}) {
    Hasher hasher;
    hasher.update(all.first(split));
    // bytes_hashed sums completed chunks × 1024, compressed blocks × 64 and buffered bytes. At
    // split 1025 these must come to 1025, however the library divides them.
    EXPECT_EQ(hasher.bytes_hashed(), split) << "the state counts what it was fed";
    hasher.update(all.subspan(split));
    EXPECT_EQ(hasher.finalize(), whole) << "split at " << split;
    EXPECT_EQ(hasher.bytes_hashed(), data.size());
  }

  // Uneven pieces of 0 to 3000 bytes, with empty updates in between.
  Hasher hasher;
  std::size_t pos = 0;
  // Piece sizes run 0, 3, 24, 171, 1200, 2401, 1805 and so on. The min() cuts the last piece to
  // what is left, which ends the loop.
  for (std::size_t piece = 0; pos < data.size(); piece = (piece * 7 + 3) % 3001) {
    const std::size_t n = std::min(piece, data.size() - pos);
    hasher.update(all.subspan(pos, n));
    // Exercises the early return that update takes on an empty span.
    hasher.update({});
    pos += n;
  }
  EXPECT_EQ(hasher.finalize(), whole);
}

TEST(ContentKeyHash, FinalizeDoesNotConsumeTheState) {
  const std::vector<std::uint8_t> data = sample_bytes(3000);
  const std::span<const std::uint8_t> all(data);
  Hasher hasher;
  hasher.update(all.first(1500));
  EXPECT_EQ(hasher.finalize(), blake3(all.first(1500)));
  // A second finalize with no update in between gives the same key, so finalize did not change the
  // state.
  EXPECT_EQ(hasher.finalize(), blake3(all.first(1500)));
  hasher.update(all.subspan(1500));
  EXPECT_EQ(hasher.finalize(), blake3(all));

  // After init the key is that of empty input, whatever was hashed before.
  hasher.init();
  EXPECT_EQ(hasher.finalize(), blake3({}));
}

TEST(ContentKeyHasherState, SaveAndRestoreMidStreamContinues) {
  // Over 70 KiB, so cuts at 64*1024 and 70*1024 fall after many completed chunks.
  const std::vector<std::uint8_t> data = sample_bytes(70 * 1024 + 5);
  const std::span<const std::uint8_t> all(data);
  const ContentKey whole = blake3(all);
  for (const std::size_t cut : {0, 1, 64, 1024, 2048, 3 * 1024 + 1, 64 * 1024, 70 * 1024}) {
    Hasher first;
    first.update(all.first(cut));
    const std::span<const std::uint8_t, Hasher::k_state_size> view = first.save();
    // Copied because the view from save() stops being valid once `first` is updated below.
    const std::vector<std::uint8_t> block(view.begin(), view.end());

    // The block goes into a hasher that has hashed something else; the original carries on unaffected.
    Hasher second;
    second.update(as_bytes("unrelated input"));
    // restore must replace the whole state, so the unrelated input leaves no trace in the result.
    ASSERT_TRUE(second.restore(block)) << "cut at " << cut;
    second.update(all.subspan(cut));
    EXPECT_EQ(second.finalize(), whole) << "cut at " << cut;
    first.update(all.subspan(cut));
    EXPECT_EQ(first.finalize(), whole) << "cut at " << cut;
  }
}

// Refused blocks: the hasher keeps its state, so hashing continues as if restore had not been called.
void expect_refused_and_unchanged(std::span<const std::uint8_t> block, const char* what) {
  const std::vector<std::uint8_t> data = sample_bytes(5000);
  const std::span<const std::uint8_t> all(data);
  Hasher hasher;
  hasher.update(all.first(2500));
  const std::span<const std::uint8_t, Hasher::k_state_size> view = hasher.save();
  const std::vector<std::uint8_t> before(view.begin(), view.end());

  // A refusal is checked two ways: the saved bytes are unchanged, and continuing still yields the
  // key of all 5000 bytes.
  EXPECT_FALSE(hasher.restore(block)) << what;
  const std::span<const std::uint8_t, Hasher::k_state_size> after = hasher.save();
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin())) << what;
  hasher.update(all.subspan(2500));
  EXPECT_EQ(hasher.finalize(), blake3(all)) << what;
}

TEST(ContentKeyHasherState, RestoreRefusesWrongSizes) {
  Hasher source;
  source.update(as_bytes("some input"));
  // After push_back the block is 1913 bytes. first(1911), the whole block and an empty span then
  // miss 1912 in three ways.
  std::vector<std::uint8_t> block(source.save().begin(), source.save().end());
  block.push_back(0);
  expect_refused_and_unchanged(std::span(block).first(1911), "1911 bytes");
  expect_refused_and_unchanged(block, "1913 bytes");
  expect_refused_and_unchanged({}, "no bytes");
}

// A 1912-byte block whose bookkeeping the library would trust as indexes and lengths is refused, so a damaged
// saved state cannot make the library read or write outside its state.
TEST(ContentKeyHasherState, RestoreRefusesDamagedStates) {
  struct Damage {
    const char* what;
    void (*apply)(blake3_hasher&);
  };
  const Damage damages[] = {
      {"buffer longer than a block", [](blake3_hasher& h) { h.chunk.buf_len = 65; }},
      {"chunk longer than 1024 bytes",
       [](blake3_hasher& h) {
         // 16 × 64 + 1 = 1025 bytes, over the 1024 allowed, while buf_len alone is in range.
         h.chunk.blocks_compressed = 16;
         h.chunk.buf_len = 1;
       }},
      {"stack beyond its 55 entries", [](blake3_hasher& h) { h.cv_stack_len = 56; }},
      {"2^54 chunks complete", [](blake3_hasher& h) { h.chunk.chunk_counter = std::uint64_t{1} << 54; }},
      {"stack entries before the first chunk",
       [](blake3_hasher& h) {
         h.chunk.chunk_counter = 0;
         h.cv_stack_len = 1;
       }},
      {"one stack entry over an empty chunk",
       [](blake3_hasher& h) {
         // The 3*1024+100 bytes fed leave chunk_counter at 3, so here only the
         // one-entry-over-an-empty-chunk rule is broken.
         h.chunk.blocks_compressed = 0;
         h.chunk.buf_len = 0;
         h.cv_stack_len = 1;
       }},
      {"keyed hash key", [](blake3_hasher& h) { h.key[0] ^= 1u; }},
      {"keyed hash flag", [](blake3_hasher& h) { h.chunk.flags = 1u << 4; }},
  };
  Hasher source;
  // Three completed chunks and 100 bytes in the current one: the undamaged state passes every
  // rule.
  source.update(sample_bytes(3 * 1024 + 100));
  for (const Damage& damage : damages) {
    blake3_hasher state;
    // Each damage starts again from the real saved state, so damages never add up.
    std::memcpy(&state, source.save().data(), sizeof(state));
    damage.apply(state);
    std::array<std::uint8_t, Hasher::k_state_size> block{};
    std::memcpy(block.data(), &state, sizeof(state));
    expect_refused_and_unchanged(block, damage.what);
  }
}

TEST(ContentKeyText, HexForms) {
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
  const std::uint8_t some[] = {0x00, 0x0f, 0xa5, 0xff};
  // 0xa5 becomes "a5": high nibble first.
  EXPECT_EQ(to_hex(some), "000fa5ff");

  const ContentKey key = key_of_bytes_0_to_31();
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  for (char& c : upper) {
    // Cast through unsigned char, because toupper on a negative char is undefined.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(to_hex(key), lower);

  struct Case {
    std::string text;
    bool as_hex;  // what parse_key_hex says
    bool as_b3;   // what parse_b3_key says
  };
  // Only the plain lowercase form passes parse_key_hex, and only the lowercase "b3:" form passes
  // parse_b3_key. Upper case, a capital prefix, lengths of 63 or 65, a non-hex digit and a leading
  // space fail both.
  const Case cases[] = {
      {lower, true, false},
      {"b3:" + lower, false, true},
      {upper, false, false},
      {"b3:" + upper, false, false},
      {"B3:" + lower, false, false},
      {lower.substr(1), false, false},
      {lower + "0", false, false},
      {"b3:" + lower + "0", false, false},
      {"b3:" + lower.substr(1), false, false},
      {lower.substr(0, 63) + "g", false, false},
      {" " + lower.substr(1), false, false},
      {"", false, false},
      {"b3:", false, false},
  };
  for (const Case& c : cases) {
    const std::optional<ContentKey> hex = parse_key_hex(c.text);
    const std::optional<ContentKey> b3 = parse_b3_key(c.text);
    EXPECT_EQ(hex.has_value(), c.as_hex) << c.text;
    EXPECT_EQ(b3.has_value(), c.as_b3) << c.text;
    if (hex) {
      // Whenever a parser accepts, it must give back the key whose bytes are 0 to 31.
      EXPECT_EQ(*hex, key) << c.text;
    }
    if (b3) {
      EXPECT_EQ(*b3, key) << c.text;
    }
  }
}

TEST(ContentKeyText, HexDecodeTakesAnyCaseAndEvenLength) {
  const ContentKey key = key_of_bytes_0_to_31();
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  // hex_decode takes upper-case digits that parse_key_hex refuses.
  const std::optional<std::vector<std::uint8_t>> decoded = hex_decode(upper);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key.bytes.begin(), key.bytes.end()));

  struct Case {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Empty text gives an empty vector rather than nothing. "abc", "0" and "b3:00" fail on odd
  // length, while "0g", "0x10" and "12 4" fail on a character.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"aB", std::vector<std::uint8_t>{0xab}},
      {"00fF10", std::vector<std::uint8_t>{0x00, 0xff, 0x10}},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"0x10", std::nullopt},
      {"12 4", std::nullopt},
      {"b3:00", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_decode(c.text), c.bytes) << '"' << c.text << '"';
  }
}

TEST(ContentKeyText, BlobObjectPath) {
  EXPECT_EQ(blob_object_path(key_of_bytes_0_to_31()),
            "c/00/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.bin");
  // A key beginning with 0x3f is served under c/3f/.
  ContentKey key;
  key.bytes.fill(0xab);
  // Only the first byte chooses the directory, whatever follows it.
  key.bytes[0] = 0x3f;
  std::string digits = "3f";
  // 31 more "ab" pairs, giving 64 digits in all.
  for (int i = 1; i < 32; ++i) {
    digits += "ab";
  }
  EXPECT_EQ(blob_object_path(key), "c/3f/" + digits + ".bin");
}

}  // namespace
}  // namespace vx::format
