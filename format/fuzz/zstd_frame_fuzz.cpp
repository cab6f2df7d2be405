// Feeds arbitrary bytes to the bounded zstd frame decoder. The first four bytes (little-endian) are the expected
// size, the rest is the frame. Whatever the input, a decode must come back with exactly the expected number of
// bytes or a Failure, never crash, hang or leak, and a reused decoder must agree with a fresh one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "format/zstd_frame.h"

namespace {

using vx::format::Result;

void check(const Result<std::vector<std::uint8_t>>& result, std::span<const std::uint8_t> frame,
           std::uint64_t expected_size) {
  if (result.ok()) {
    if (result.value().size() != expected_size || vx::format::frame_content_size(frame) != expected_size) {
      std::abort();
    }
    return;
  }
  const vx::format::Failure& failure = result.failure();
  if ((failure.code != "VX-DATA-001" && failure.code != "VX-APP-099") || failure.detail.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One decoder for the whole run, as a decode worker keeps one for all its jobs.
  static vx::format::ZstdDecoder decoder = vx::format::ZstdDecoder::create();
  if (size < 4) {
    return 0;
  }
  const std::uint64_t expected_size = std::uint64_t{data[0]} | (std::uint64_t{data[1]} << 8) |
                                      (std::uint64_t{data[2]} << 16) | (std::uint64_t{data[3]} << 24);
  const std::span<const std::uint8_t> frame(data + 4, size - 4);

  const Result<std::vector<std::uint8_t>> fresh = vx::format::decode_frame(frame, expected_size);
  check(fresh, frame, expected_size);
  const Result<std::vector<std::uint8_t>> reused = decoder.decode(frame, expected_size);
  check(reused, frame, expected_size);
  if (fresh.ok() != reused.ok() || (fresh.ok() && fresh.value() != reused.value()) ||
      (!fresh.ok() && !(fresh.failure() == reused.failure()))) {
    std::abort();
  }
  return 0;
}
