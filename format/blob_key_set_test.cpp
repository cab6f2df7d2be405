#include "format/blob_key_set.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "testing/manifest_fixture.h"

namespace vx::format {
namespace {

// An unkeyed slot hash of the kind a document writer can aim at: an invertible mix of the key's four words.
std::uint64_t open_hash(const ContentKey& key) {
  std::uint64_t words[4];
  std::memcpy(words, key.bytes.data(), sizeof(words));
  std::uint64_t h = words[0] ^ std::rotl(words[1], 17) ^ std::rotl(words[2], 31) ^ std::rotl(words[3], 47);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct bits each step).
std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int step = 0; step < 5; ++step) {
    x *= 2 - odd * x;
  }
  return x;
}

// The key whose open_hash is `h`: the mix run backwards, with the three other words zero. A shift of 33 or more
// undoes itself.
ContentKey key_with_open_hash(std::uint64_t h) {
  h ^= h >> 33;
  h *= inverse(0xc4ceb9fe1a85ec53ULL);
  h ^= h >> 33;
  h *= inverse(0xff51afd7ed558ccdULL);
  h ^= h >> 33;
  ContentKey key;
  std::memcpy(key.bytes.data(), &h, sizeof(h));
  return key;
}

constexpr HashSecret k_fixed_secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(BlobKeySet, FindsTheFirstRepeat) {
  std::vector<BlobEntry> blobs;
  for (std::uint64_t k = 0; k < 1000; ++k) {
    blobs.push_back(BlobEntry{testing::ManifestBuilder::made_up_key(5, k), 1, 1});
  }
  EXPECT_EQ(BlobKeySet(blobs, k_fixed_secret).first_repeat(), std::nullopt);
  blobs.push_back(blobs[999]);
  blobs.push_back(blobs[17]);
  blobs.push_back(blobs[3]);
  using Repeat = std::optional<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(BlobKeySet(blobs, k_fixed_secret).first_repeat(), Repeat({999, 1000}));
  blobs[5] = blobs[17];
  EXPECT_EQ(BlobKeySet(blobs, k_fixed_secret).first_repeat(), Repeat({5, 17})) << "the lowest index that repeats";
  EXPECT_EQ(BlobKeySet({}, k_fixed_secret).first_repeat(), std::nullopt);
}

TEST(BlobKeySet, KeysAimedAtOneSlotOfAnUnkeyedHashStaySpread) {
  // 20,000 keys whose open_hash values share their low 32 bits: under that hash every key would start at the same
  // slot and the inserts would examine about 200 million slots.
  constexpr std::uint64_t k_count = 20000;
  std::vector<BlobEntry> blobs;
  for (std::uint64_t k = 1; k <= k_count; ++k) {
    const ContentKey key = key_with_open_hash(k << 32);
    ASSERT_EQ(open_hash(key) & 0xffffffffULL, 0u);
    blobs.push_back(BlobEntry{key, 1, 1});
  }
  for (const HashSecret& secret : {k_fixed_secret, HashSecret{}}) {
    BlobKeySet set(blobs, secret);
    EXPECT_EQ(set.first_repeat(), std::nullopt);
    // At most half full, linear probing averages under 2.5 slots an insert; the longest run grows with the log of
    // the count.
    EXPECT_LT(set.probes(), 3 * k_count);
    EXPECT_LT(set.longest_probe(), 32u);
  }
}

TEST(KeyedHash, RandomSecretsDiffer) {
  const Result<HashSecret> first = random_hash_secret();
  const Result<HashSecret> second = random_hash_secret();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
}

}  // namespace
}  // namespace vx::format
