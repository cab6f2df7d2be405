// Content-defined chunking: cuts a byte stream where its content says so, so that an edit in the middle of a
// large file changes only the chunks around the edit and every other chunk keeps its bytes (and its blob).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::publish {

struct ChunkerParams {
  std::size_t min = 1 << 20;  // no cut before this many bytes
  std::size_t avg = 4 << 20;  // the size the cut points aim at (a power of two)
  std::size_t max = 8 << 20;  // a cut at the latest here
};

// Gear-hash chunking with normalised cut masks: a stricter mask before `avg` and a looser one after it keeps
// chunk sizes close to `avg`. Deterministic: the same bytes always give the same cuts.
class Chunker {
 public:
  explicit Chunker(ChunkerParams params);

  // The length of the next chunk at the start of `data`. `data` must hold at least `max` bytes unless it is
  // the end of the stream; the result is at most data.size().
  [[nodiscard]] std::size_t next_cut(std::span<const std::uint8_t> data) const;

  [[nodiscard]] const ChunkerParams& params() const { return params_; }

 private:
  ChunkerParams params_;
  std::uint64_t mask_small_;
  std::uint64_t mask_large_;
};

}  // namespace vx::publish
