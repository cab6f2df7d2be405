/*
 * Tests the chunker through next_cut alone. chunks_of asks it for a cut in whatever remains of a
 * buffer and slices that many bytes off, over and over. The tests then check chunk sizes against
 * the parameters, check that a small insertion changes only the chunks near it, and check what
 * short and empty input give.
 */
#include "tools/publish/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vx::publish {
namespace {

// A fixed seed gives the same bytes on every run, so chunk boundaries and test results are
// reproducible.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::vector<std::uint8_t>> chunks_of(const Chunker& chunker, const std::vector<std::uint8_t>& data) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  // This relies on next_cut returning at least one byte for non-empty input; otherwise `at` would
  // never advance and the loop would not end.
  while (at < data.size()) {
    const std::size_t cut = chunker.next_cut(std::span<const std::uint8_t>(data).subspan(at));
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + cut));
    at += cut;
  }
  return out;
}

// Small parameters keep the test fast; the cut rule scales with them.
const ChunkerParams k_params{16 * 1024, 64 * 1024, 128 * 1024};

TEST(Chunker, SizesStayWithinBoundsAndNearTheAverage) {
  const Chunker chunker(k_params);
  const std::vector<std::uint8_t> data = random_bytes(8 << 20, 1);
  const auto chunks = chunks_of(chunker, data);
  // The last chunk is skipped: it holds whatever was left, so it may be shorter than the minimum.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GT(chunks[i].size(), k_params.min);
    EXPECT_LE(chunks[i].size(), k_params.max);
  }
  // 8 MiB of random bytes should give roughly 8 MiB / 64 KiB = 128 chunks, so the mean must land
  // between 0.6 and 1.4 times the average.
  const double mean = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(mean, 0.6 * static_cast<double>(k_params.avg));
  EXPECT_LT(mean, 1.4 * static_cast<double>(k_params.avg));
  // Data without content to cut at (all zeros) is cut at the maximum.
  const auto zeros = chunks_of(chunker, std::vector<std::uint8_t>(1 << 20, 0));
  // 1 MiB of zeros: the first cut falls at exactly 128 KiB.
  EXPECT_EQ(zeros.front().size(), k_params.max);
}

TEST(Chunker, AnEditInTheMiddleChangesOnlyNearbyChunks) {
  const Chunker chunker(k_params);
  std::vector<std::uint8_t> data = random_bytes(8 << 20, 2);
  const auto before = chunks_of(chunker, data);
  const std::vector<std::uint8_t> inserted = random_bytes(100, 3);
  // 100 bytes go in at the 4 MiB offset. Cuts depend on content, so boundaries after the insertion
  // fall back into place and most later chunks are byte-identical to earlier ones.
  data.insert(data.begin() + (4 << 20), inserted.begin(), inserted.end());
  const auto after = chunks_of(chunker, data);
  const std::set<std::vector<std::uint8_t>> old_set(before.begin(), before.end());
  std::size_t changed = 0;
  // A chunk counts as changed only if no chunk of the old data has exactly its bytes.
  for (const auto& chunk : after) changed += old_set.count(chunk) == 0 ? 1 : 0;
  EXPECT_LE(changed, 3U) << "of " << after.size() << " chunks";
}

TEST(Chunker, ShortInputIsOneChunk) {
  const Chunker chunker(k_params);
  const std::vector<std::uint8_t> data = random_bytes(k_params.min, 4);
  // Exactly min bytes come back as one cut covering all of them, and empty input gives a cut of 0.
  EXPECT_EQ(chunker.next_cut(data), data.size());
  EXPECT_EQ(chunker.next_cut({}), 0U);
}

}  // namespace
}  // namespace vx::publish
