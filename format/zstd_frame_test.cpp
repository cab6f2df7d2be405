#include "format/zstd_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/content_key.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::format {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

// Compressible bytes that still need real matches and literals (eight letters in a pseudo-random order).
Bytes sample_bytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>("abcdefgh"[(x >> 16) & 7u]);
  }
  return bytes;
}

struct FrameOptions {
  bool checksum = true;
  bool content_size = true;
  int window_log = 0;  // 0: the library's choice for the level and size
};

Bytes compress(std::span<const std::uint8_t> data, FrameOptions options = {}) {
  ZSTD_CCtx* const cctx = ZSTD_createCCtx();
  EXPECT_NE(cctx, nullptr);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
  if (options.window_log != 0) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, options.window_log);
  }
  Bytes frame(ZSTD_compressBound(data.size()));
  const std::size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(ZSTD_isError(size), 0u) << ZSTD_getErrorName(size);
  frame.resize(size);
  return frame;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes first(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// A skippable frame with four bytes of user data.
const Bytes k_skippable = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 'd', 'a', 't', 'a'};

// A hand-made single-segment frame that declares `declared` (< 256) bytes and holds one raw block of `raw` bytes.
Bytes raw_block_frame(std::uint8_t declared, std::size_t raw) {
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x20, declared};
  const std::uint32_t block_header = static_cast<std::uint32_t>(raw << 3) | 1u;  // raw block, last block
  frame.push_back(static_cast<std::uint8_t>(block_header));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 8));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 16));
  frame.resize(frame.size() + raw, 'x');
  return frame;
}

// The frames of about 8 MiB are built once for the whole suite.
struct LargeFrames {
  Bytes content_8_mib = sample_bytes(8 * k_mib, 2);
  Bytes content_8_mib_plus_1 = sample_bytes(8 * k_mib + 1, 3);
  Bytes content_above_8_mib = sample_bytes(8 * k_mib + 4096, 4);
  // Single segment: the window is the whole content, exactly 8 MiB.
  Bytes single_segment_8_mib = compress(content_8_mib, {.window_log = 23});
  // Single segment with a window of 8 MiB + 1.
  Bytes single_segment_8_mib_plus_1 = compress(content_8_mib_plus_1, {.window_log = 24});
  // Not single segment: an 8 MiB window over a little more content.
  Bytes window_8_mib = compress(content_above_8_mib, {.window_log = 23});
  // The same frame whose header asks for a 16 MiB window. The compressor writes a single-segment frame for any
  // window at least as large as the content, so the window descriptor is raised by hand; the blocks stay valid.
  Bytes window_16_mib = with_window_log(window_8_mib, 24);

  static Bytes with_window_log(Bytes frame, int window_log) {
    // Frame header: 4-byte magic, descriptor byte (bit 5: single segment), then the window descriptor, whose top
    // five bits are the window log minus 10 (the low three bits, a fraction of the window, are zero here).
    EXPECT_EQ(frame[4] & 0x20, 0) << "must not be a single-segment frame";
    EXPECT_EQ(frame[5], (23 - 10) << 3);
    frame[5] = static_cast<std::uint8_t>((window_log - 10) << 3);
    return frame;
  }
};

const LargeFrames& large_frames() {
  static const LargeFrames frames;
  return frames;
}

// "ok <size>" or the failure text, so one table covers successes and refusals.
std::string outcome(const Result<Bytes>& result) {
  return result.ok() ? "ok " + std::to_string(result.value().size()) : result.failure().text();
}

std::string refused(std::string_view detail) { return "VX-DATA-001: " + std::string(detail); }

// ZstdFrameStream's outcome in the form of decode()'s: its pieces put together, or its failure.
Result<Bytes> stream_decode(std::span<const std::uint8_t> bytes, std::uint64_t expected_size,
                            std::size_t* largest_piece = nullptr) {
  ZstdFrameStream stream(bytes, expected_size);
  Bytes all;
  for (std::span<const std::uint8_t> piece = stream.next(); !piece.empty(); piece = stream.next()) {
    all.insert(all.end(), piece.begin(), piece.end());
    if (largest_piece != nullptr) {
      *largest_piece = std::max(*largest_piece, piece.size());
    }
  }
  if (stream.failure()) {
    return *stream.failure();
  }
  return all;
}

struct DecodeCase {
  const char* what;
  Bytes input;
  std::uint64_t expected_size;
  std::string expected;
};

TEST(ZstdFrameDecode, RefusalsInCheckOrder) {
  const Bytes content = sample_bytes(1000);
  const Bytes frame = compress(content);
  const Bytes second = compress(sample_bytes(500, 9));
  Bytes bad_checksum = frame;
  bad_checksum.back() ^= 0x01;

  const DecodeCase cases[] = {
      {"empty input", {}, 0, refused("The data is not a zstd frame.")},
      {"size limit comes first", {}, 64 * k_mib + 1, refused("The declared size is too large.")},
      {"size limit with a valid frame", frame, 64 * k_mib + 1, refused("The declared size is too large.")},
      {"text",
       {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'},
       12,
       refused("The data is not a zstd frame.")},
      {"magic only", first(frame, 4), 1000, refused("The data is not a zstd frame.")},
      {"header cut short", first(frame, 5), 1000, refused("The data is not a zstd frame.")},
      {"skippable frame", k_skippable, 0, refused("The data is not a zstd frame.")},
      {"skippable frame, its data size", k_skippable, 4, refused("The data is not a zstd frame.")},
      {"no content size", compress(content, {.content_size = false}), 1000,
       refused("The zstd frame has no content size.")},
      {"one byte short of the header", frame, 999, refused("The zstd frame holds 1000 bytes, expected 999.")},
      {"largest allowed size", frame, 64 * k_mib, refused("The zstd frame holds 1000 bytes, expected 67108864.")},
      {"cut inside the last block", first(frame, frame.size() - 10), 1000,
       refused("The zstd frame is truncated or damaged (Src size is incorrect).")},
      {"checksum cut off", first(frame, frame.size() - 1), 1000,
       refused("The zstd frame is truncated or damaged (Src size is incorrect).")},
      {"two frames", concat(frame, second), 1000, refused("Unexpected data after the zstd frame.")},
      {"frame and skippable frame", concat(frame, k_skippable), 1000, refused("Unexpected data after the zstd frame.")},
      {"one byte after the frame", concat(frame, {0}), 1000, refused("Unexpected data after the zstd frame.")},
      {"damaged checksum", bad_checksum, 1000,
       refused("The zstd frame could not be decoded (Restored data doesn't match checksum).")},
      // The library checks the block sizes against the declared size itself, before the output is looked at.
      {"block longer than declared", raw_block_frame(10, 11), 10,
       refused("The zstd frame could not be decoded (Data corruption detected).")},
      {"block shorter than declared", raw_block_frame(10, 9), 10,
       refused("The zstd frame could not be decoded (Data corruption detected).")},
  };
  ZstdDecoder decoder = ZstdDecoder::create();
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(outcome(decode_frame(c.input, c.expected_size)), c.expected) << c.what;
    EXPECT_EQ(outcome(decoder.decode(c.input, c.expected_size)), c.expected) << c.what << " (reused decoder)";
    EXPECT_EQ(outcome(stream_decode(c.input, c.expected_size)), c.expected) << c.what << " (stream)";
  }
}

// The outcome with the library's own description of damaged block data left out: how it words that depends on the
// output room it is given, which the stream holds to one piece.
std::string comparable(const Result<Bytes>& result) {
  std::string text = outcome(result);
  const std::string damaged = refused("The zstd frame could not be decoded (");
  return text.starts_with(damaged) ? damaged + "...)." : text;
}

TEST(ZstdFrameStream, AgreesWithDecodeOnEveryCutAndFlippedByte) {
  const struct {
    const char* what;
    Bytes frame;
    std::uint64_t expected_size;
    std::size_t stride;  // every stride-th cut and flip
  } cases[] = {
      {"1000 bytes", compress(sample_bytes(1000)), 1000, 1},
      {"1000 bytes without checksum", compress(sample_bytes(1000), {.checksum = false}), 1000, 1},
      {"raw block", raw_block_frame(10, 10), 10, 1},
      {"several blocks, small window", compress(sample_bytes(300 * 1024 + 7), {.window_log = 10}), 300 * 1024 + 7, 97},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(outcome(stream_decode(c.frame, c.expected_size)), "ok " + std::to_string(c.expected_size)) << c.what;
    for (std::size_t at = 0; at < c.frame.size(); at += c.stride) {
      const Bytes cut = first(c.frame, at);
      EXPECT_EQ(comparable(stream_decode(cut, c.expected_size)), comparable(decode_frame(cut, c.expected_size)))
          << c.what << ", cut at " << at;
      for (const int bit : {0x01, 0x80}) {
        Bytes flipped = c.frame;
        flipped[at] = static_cast<std::uint8_t>(flipped[at] ^ bit);
        const Result<Bytes> streamed = stream_decode(flipped, c.expected_size);
        const Result<Bytes> whole = decode_frame(flipped, c.expected_size);
        EXPECT_EQ(comparable(streamed), comparable(whole)) << c.what << ", flipped at " << at;
        if (streamed.ok()) {
          ASSERT_EQ(streamed.value(), whole.value()) << c.what << ", flipped at " << at;
        }
      }
    }
  }
}

TEST(ZstdFrameStream, HandsOutBoundedPiecesOfTheWholeContent) {
  const LargeFrames& frames = large_frames();
  std::size_t largest_piece = 0;
  const Result<Bytes> decoded = stream_decode(frames.window_8_mib, frames.content_above_8_mib.size(), &largest_piece);
  ASSERT_TRUE(decoded.ok()) << decoded.failure().text();
  EXPECT_EQ(decoded.value(), frames.content_above_8_mib);
  EXPECT_EQ(largest_piece, ZstdFrameStream::k_chunk_bytes);
  EXPECT_EQ(outcome(stream_decode(frames.window_16_mib, frames.content_above_8_mib.size())),
            refused("The zstd frame needs a window larger than 8 MiB."));
  EXPECT_EQ(outcome(stream_decode(compress({}), 0)), "ok 0");
}

TEST(ZstdFrameDecode, WindowLimitOfEightMiB) {
  const LargeFrames& frames = large_frames();
  const std::string too_large = refused("The zstd frame needs a window larger than 8 MiB.");
  const std::uint64_t above = frames.content_above_8_mib.size();

  // Without the header check the library would decode the 16 MiB window frame: it holds the whole input and an
  // output large enough, so its own window limit never comes into play.
  Bytes plain(above);
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frames.window_16_mib.data(), frames.window_16_mib.size()),
            above);

  EXPECT_EQ(outcome(decode_frame(frames.window_16_mib, above)), too_large);
  EXPECT_EQ(outcome(decode_frame(frames.single_segment_8_mib_plus_1, 8 * k_mib + 1)), too_large);
  // The size check comes before the window check.
  EXPECT_EQ(outcome(decode_frame(frames.window_16_mib, 1)),
            refused("The zstd frame holds " + std::to_string(above) + " bytes, expected 1."));

  const Result<Bytes> at_limit = decode_frame(frames.single_segment_8_mib, 8 * k_mib);
  ASSERT_TRUE(at_limit.ok()) << at_limit.failure().text();
  EXPECT_EQ(at_limit.value(), frames.content_8_mib);
  const Result<Bytes> window_at_limit = decode_frame(frames.window_8_mib, above);
  ASSERT_TRUE(window_at_limit.ok()) << window_at_limit.failure().text();
  EXPECT_EQ(window_at_limit.value(), frames.content_above_8_mib);
}

TEST(ZstdFrameDecode, DecodesExactlyTheContent) {
  struct Case {
    const char* what;
    Bytes content;
    FrameOptions options;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"empty without checksum", {}, {.checksum = false}},
      {"one byte", {'x'}, {}},
      {"1000 bytes", sample_bytes(1000), {}},
      {"1000 bytes without checksum", sample_bytes(1000), {.checksum = false}},
      {"several blocks", sample_bytes(300 * 1024 + 7), {}},
      {"several blocks, small window", sample_bytes(300 * 1024 + 7), {.window_log = 10}},
  };
  // One buffer reused for every case, starting larger than any of them and full of other bytes: each decode
  // leaves exactly its own content, whatever the buffer held before.
  Bytes reused(400 * 1024, 0xA5);
  ZstdDecoder decoder = ZstdDecoder::create();
  for (const Case& c : cases) {
    const Bytes frame = compress(c.content, c.options);
    const Result<Bytes> decoded = decode_frame(frame, c.content.size());
    ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.failure().text();
    EXPECT_EQ(decoded.value(), c.content) << c.what;
    const Result<void> into = decoder.decode_into(frame, c.content.size(), reused);
    ASSERT_TRUE(into.ok()) << c.what << ": " << into.failure().text();
    EXPECT_EQ(reused, c.content) << c.what << " (into a reused buffer)";
  }
}

// The context is reset before every decode: a decode that failed half way leaves nothing behind.
TEST(ZstdFrameDecode, DecoderIsReusableAfterFailures) {
  const LargeFrames& frames = large_frames();
  const std::uint64_t above = frames.content_above_8_mib.size();
  Bytes damaged = frames.window_8_mib;
  damaged.back() ^= 0x80;  // the checksum: found only after the whole frame is decoded

  ZstdDecoder decoder = ZstdDecoder::create();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcome(decoder.decode(damaged, above)),
              refused("The zstd frame could not be decoded (Restored data doesn't match checksum)."));
    const Result<Bytes> large = decoder.decode(frames.window_8_mib, above);
    ASSERT_TRUE(large.ok()) << large.failure().text();
    EXPECT_EQ(large.value(), frames.content_above_8_mib);

    EXPECT_EQ(outcome(decoder.decode(frames.window_16_mib, above)),
              refused("The zstd frame needs a window larger than 8 MiB."));
    const Bytes small = sample_bytes(777, 5);
    const Result<Bytes> decoded = decoder.decode(compress(small), small.size());
    ASSERT_TRUE(decoded.ok()) << decoded.failure().text();
    EXPECT_EQ(decoded.value(), small);
  }

  ZstdDecoder moved = std::move(decoder);
  EXPECT_EQ(outcome(moved.decode(compress({}), 0)), "ok 0");
}

TEST(ZstdFrameHeader, ContentSize) {
  const Bytes frame = compress(sample_bytes(1000));
  struct Case {
    const char* what;
    Bytes input;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"frame", frame, 1000},
      {"empty frame", compress({}), 0},
      {"frame followed by more", concat(frame, frame), 1000},
      {"header only", first(raw_block_frame(10, 10), 6), 10},
      {"no content size", compress(sample_bytes(1000), {.content_size = false}), std::nullopt},
      {"skippable frame", k_skippable, std::nullopt},
      {"empty input", {}, std::nullopt},
      {"header cut short", first(frame, 5), std::nullopt},
      {"not a frame", {'{', '}', ' ', ' ', ' ', ' ', ' ', ' '}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_content_size(c.input), c.size) << c.what;
  }
  EXPECT_EQ(frame_content_size(large_frames().single_segment_8_mib_plus_1), 8 * k_mib + 1);
}

// The full path of `name` on PATH, or nothing.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.string();
    }
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// A blob as a publisher makes it with Debian's tools: the zstd tool's frame decodes to the original file, and
// the key of the decoded bytes is what b3sum prints for that file.
TEST(ZstdFrameDecode, AgreesWithTheZstdToolAndB3sum) {
  const std::optional<std::string> zstd = find_program("zstd");
  const std::optional<std::string> b3sum = find_program("b3sum");
  if (!zstd || !b3sum) {
    GTEST_SKIP() << "needs the zstd and b3sum tools";
  }
  const testing::TempDir dir;
  const Bytes content = sample_bytes(200 * 1024 + 3, 7);
  const std::filesystem::path input = dir / "data.bin";
  const std::filesystem::path output = dir / "data.bin.zst";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  const testing::ProcessResult packed =
      testing::run_process({*zstd, "-q", "-19", input.string(), "-o", output.string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const testing::ProcessResult hashed = testing::run_process({*b3sum, "--no-names", input.string()});
  ASSERT_EQ(hashed.exit_code, 0) << hashed.err;

  std::ifstream file(output, std::ios::binary);
  const Bytes frame{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(frame_content_size(frame), content.size());
  const Result<Bytes> decoded = decode_frame(frame, content.size());
  ASSERT_TRUE(decoded.ok()) << decoded.failure().text();
  EXPECT_EQ(decoded.value(), content);
  EXPECT_EQ(to_hex(blake3(decoded.value())) + "\n", hashed.out);
}

}  // namespace
}  // namespace vx::format
