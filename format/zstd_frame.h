// Bounded decoding of single zstd frames: manifests and blobs are each exactly one frame whose decoded size is
// known before decoding, and whose window is at most 8 MiB.
//
// frame_content_size and decode_frame are pure functions and may be called from any thread. A ZstdDecoder is used
// by one thread at a time; a decode worker keeps one for all its jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

struct ZSTD_DCtx_s;

namespace vx::format {

// The largest decoded size a caller may ask for (64 MiB).
inline constexpr std::uint64_t k_max_frame_content_size = std::uint64_t{64} << 20;
// The largest window a frame may need (8 MiB).
inline constexpr std::uint64_t k_max_frame_window_size = std::uint64_t{8} << 20;

// The decoded size that the frame header at the start of `bytes` declares. Nothing when the header cannot be
// parsed from the bytes (too short, or not a zstd frame), when it is a skippable frame, or when it declares no
// content size.
[[nodiscard]] std::optional<std::uint64_t> frame_content_size(std::span<const std::uint8_t> bytes);

// Whether `prefix`, the first bytes of an object (as many as its frame header needs, at most 18), starts a regular
// frame that declares `decoded_size` and needs a window of at most k_max_frame_window_size. For checking a body
// while it arrives, before the rest of it is spent on.
[[nodiscard]] bool frame_header_matches(std::span<const std::uint8_t> prefix, std::uint64_t decoded_size);

// Owns one zstd decompression context, reset before every decode, so a failed decode has no effect on the next.
class ZstdDecoder {
 public:
  // A decoder; when its context cannot be created, the first decode() reports it.
  [[nodiscard]] static ZstdDecoder create();

  ZstdDecoder(ZstdDecoder&&) noexcept = default;
  ZstdDecoder& operator=(ZstdDecoder&&) noexcept = default;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder() = default;

  // Decodes `bytes`, which must be exactly one zstd frame that declares `expected_size` decoded bytes (at most
  // k_max_frame_content_size) and needs a window of at most k_max_frame_window_size. Returns exactly
  // `expected_size` bytes, or a Failure: "VX-DATA-001" when the data is refused or damaged, "VX-APP-099" when the
  // context is missing or cannot be set up. The sizes and the window are checked before anything is allocated;
  // the only allocation is the output of `expected_size` + 1 bytes (std::bad_alloc escapes when it fails).
  [[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t expected_size);
  // The same into `output`, whose capacity is reused: a caller that decodes many frames keeps one buffer and
  // does not fault in fresh pages for each. Bytes already in `output` are written over, not cleared first. On
  // success `output` holds exactly `expected_size` bytes; on a failure its content is unspecified.
  [[nodiscard]] Result<void> decode_into(std::span<const std::uint8_t> bytes, std::uint64_t expected_size,
                                         std::vector<std::uint8_t>& output);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };

  explicit ZstdDecoder(ZSTD_DCtx_s* context) : context_(context) {}

  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
};

// Decodes one frame piece by piece, for a reader that takes the decoded bytes as they come and never holds them
// all. The frame is checked as ZstdDecoder::decode checks it and refused exactly when decode() refuses it, with the
// same failure, except that the library's own description of damaged block data ("The zstd frame could not be
// decoded (<description>).") may differ: it depends on the output room the library is given, here one piece at a
// time. The decoded bytes handed out before a refusal are not to be trusted. Memory: the library's context with its
// window (at most 8 MiB) and one buffer of k_chunk_bytes. Used by one thread at a time.
class ZstdFrameStream {
 public:
  static constexpr std::size_t k_chunk_bytes = 131072;

  // Checks `bytes` and `expected_size` as decode() does before it allocates; a refusal there ends the stream
  // before it begins.
  ZstdFrameStream(std::span<const std::uint8_t> bytes, std::uint64_t expected_size);

  // The next decoded bytes, valid until the next call; empty once the frame is complete or refused.
  [[nodiscard]] std::span<const std::uint8_t> next();

  // Once next() has returned empty: nothing when the frame decoded to exactly `expected_size` bytes and nothing
  // followed it, else the failure decode() reports for the same input.
  [[nodiscard]] const std::optional<Failure>& failure() const { return failure_; }

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };

  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t expected_size_;
  std::size_t input_pos_ = 0;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
  std::optional<Failure> failure_;
  std::vector<std::uint8_t> buffer_;
};

// Creates a decoder, decodes `bytes` once as ZstdDecoder::decode does, and releases the decoder.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_frame(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t expected_size);

}  // namespace vx::format
