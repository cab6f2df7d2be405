#include "tools/publish/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vx::publish {
namespace {

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed seed), so chunking never changes
// between builds or machines.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x5678'9abc'def0'1234ULL;
  for (std::uint64_t& word : table) {
    state += 0x9e37'79b9'7f4a'7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
    word = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> k_gear = make_gear();

// A mask of `bits` ones in the top bits of the hash: the top bits of a gear hash depend on the last 64 bytes,
// the low bits only on the last few.
constexpr std::uint64_t top_mask(int bits) {
  return bits <= 0 ? 0 : (bits >= 64 ? ~0ULL : ((1ULL << bits) - 1) << (64 - bits));
}

}  // namespace

Chunker::Chunker(ChunkerParams params) : params_(params) {
  const int bits = static_cast<int>(std::bit_width(std::max<std::size_t>(params_.avg, 2))) - 1;
  mask_small_ = top_mask(bits + 2);
  mask_large_ = top_mask(bits - 2);
}

std::size_t Chunker::next_cut(std::span<const std::uint8_t> data) const {
  std::size_t n = data.size();
  if (n <= params_.min) return n;
  n = std::min(n, params_.max);
  const std::size_t normal = std::min(n, params_.avg);
  std::uint64_t hash = 0;
  std::size_t i = params_.min;
  for (; i < normal; ++i) {
    hash = (hash << 1) + k_gear[data[i]];
    if ((hash & mask_small_) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + k_gear[data[i]];
    if ((hash & mask_large_) == 0) return i + 1;
  }
  return n;
}

}  // namespace vx::publish
