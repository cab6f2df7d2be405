#include "format/zstd_frame.h"

#include <algorithm>
#include <string>
#include <utility>

// ZSTD_getFrameHeader is only declared with the static-linking section, though the shared library exports it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace vx::format {
namespace {

constexpr const char* k_data_code = "VX-DATA-001";
constexpr const char* k_app_code = "VX-APP-099";
// The streaming decoder's own window limit, 2^23 = 8 MiB, as a second guard after the header check.
constexpr int k_window_log_max = 23;

static_assert(k_max_frame_window_size == std::uint64_t{1} << k_window_log_max);

Failure data_failure(std::string detail) { return make_failure(k_data_code, std::move(detail)); }

std::string error_name(std::size_t code) { return ZSTD_getErrorName(code); }

// The header of a regular zstd frame at the start of `bytes`, or nothing when it cannot be parsed completely or
// the frame is skippable.
std::optional<ZSTD_frameHeader> regular_frame_header(std::span<const std::uint8_t> bytes) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, bytes.data(), bytes.size()) != 0 || header.frameType != ZSTD_frame) {
    return std::nullopt;
  }
  return header;
}

}  // namespace

std::optional<std::uint64_t> frame_content_size(std::span<const std::uint8_t> bytes) {
  const std::optional<ZSTD_frameHeader> header = regular_frame_header(bytes);
  if (!header || header->frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::nullopt;
  }
  return header->frameContentSize;
}

bool frame_header_matches(std::span<const std::uint8_t> prefix, std::uint64_t decoded_size) {
  const std::optional<ZSTD_frameHeader> header = regular_frame_header(prefix);
  return header && header->frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header->frameContentSize == decoded_size &&
         header->windowSize <= k_max_frame_window_size;
}

void ZstdDecoder::ContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept { ZSTD_freeDCtx(context); }

void ZstdFrameStream::ContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept { ZSTD_freeDCtx(context); }

ZstdDecoder ZstdDecoder::create() { return ZstdDecoder(ZSTD_createDCtx()); }

namespace {

// What decode() checks before anything is allocated, in its order: the context, the declared size, the frame
// header, the window and that the input is exactly one whole frame. Then the context is reset and limited.
std::optional<Failure> check_and_set_up(ZSTD_DCtx* context, std::span<const std::uint8_t> bytes,
                                        std::uint64_t expected_size) {
  if (context == nullptr) {
    return make_failure(k_app_code, "Out of memory creating the zstd decompressor.");
  }
  if (expected_size > k_max_frame_content_size) {
    return data_failure("The declared size is too large.");
  }
  const std::optional<ZSTD_frameHeader> header = regular_frame_header(bytes);
  if (!header) {
    return data_failure("The data is not a zstd frame.");
  }
  if (header->frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    return data_failure("The zstd frame has no content size.");
  }
  if (header->frameContentSize != expected_size) {
    return data_failure("The zstd frame holds " + std::to_string(header->frameContentSize) + " bytes, expected " +
                        std::to_string(expected_size) + ".");
  }
  // A single-segment frame's window is its whole content, so this also refuses those above 8 MiB.
  if (header->windowSize > k_max_frame_window_size) {
    return data_failure("The zstd frame needs a window larger than 8 MiB.");
  }

  // The input must be exactly one frame: its block headers must account for every byte.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(frame_size) != 0) {
    return data_failure("The zstd frame is truncated or damaged (" + error_name(frame_size) + ").");
  }
  if (frame_size < bytes.size()) {
    return data_failure("Unexpected data after the zstd frame.");
  }

  std::size_t status = ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(status) == 0) {
    status = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, k_window_log_max);
  }
  if (ZSTD_isError(status) != 0) {
    return make_failure(k_app_code, "zstd setup failed: " + error_name(status));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> ZstdDecoder::decode(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t expected_size) {
  std::vector<std::uint8_t> output;
  if (Result<void> decoded = decode_into(bytes, expected_size, output); !decoded) return decoded.failure();
  return output;
}

Result<void> ZstdDecoder::decode_into(std::span<const std::uint8_t> bytes, std::uint64_t expected_size,
                                      std::vector<std::uint8_t>& output) {
  ZSTD_DCtx* const context = context_.get();
  if (std::optional<Failure> refused = check_and_set_up(context, bytes, expected_size)) {
    return *std::move(refused);
  }

  // Decoded in place into the final buffer; the spare byte shows a frame that would produce more than declared.
  output.resize(static_cast<std::size_t>(expected_size) + 1);
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  std::size_t last_input_pos = 0;
  std::size_t last_output_pos = 0;
  for (;;) {
    const std::size_t remaining = ZSTD_decompressStream(context, &out, &input);
    if (ZSTD_isError(remaining) != 0) {
      return data_failure("The zstd frame could not be decoded (" + error_name(remaining) + ").");
    }
    if (out.pos > expected_size) {
      return data_failure("The zstd frame decodes to too many bytes.");
    }
    if (remaining != 0) {
      // Not finished: go on while the decoder makes progress, else the input ran out inside the frame.
      if (input.pos == last_input_pos && out.pos == last_output_pos) {
        return data_failure("The zstd frame is truncated.");
      }
      last_input_pos = input.pos;
      last_output_pos = out.pos;
      continue;
    }
    if (out.pos != expected_size) {
      return data_failure("The zstd frame decodes to too few bytes.");
    }
    if (input.pos != input.size) {
      return data_failure("Unexpected data after the zstd frame.");
    }
    output.resize(out.pos);
    return {};
  }
}

ZstdFrameStream::ZstdFrameStream(std::span<const std::uint8_t> bytes, std::uint64_t expected_size)
    : context_(ZSTD_createDCtx()), bytes_(bytes), expected_size_(expected_size) {
  failure_ = check_and_set_up(context_.get(), bytes, expected_size);
  if (!failure_) {
    buffer_.resize(k_chunk_bytes);
  }
}

std::span<const std::uint8_t> ZstdFrameStream::next() {
  if (finished_ || failure_) {
    return {};
  }
  ZSTD_inBuffer input{bytes_.data(), bytes_.size(), input_pos_};
  for (;;) {
    // Never more room than decode() would have left: the declared size and one spare byte.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), expected_size_ + 1 - produced_));
    ZSTD_outBuffer out{buffer_.data(), room, 0};
    const std::size_t last_input_pos = input.pos;
    const std::size_t remaining = ZSTD_decompressStream(context_.get(), &out, &input);
    input_pos_ = input.pos;
    if (ZSTD_isError(remaining) != 0) {
      failure_ = data_failure("The zstd frame could not be decoded (" + error_name(remaining) + ").");
      return {};
    }
    produced_ += out.pos;
    if (produced_ > expected_size_) {
      failure_ = data_failure("The zstd frame decodes to too many bytes.");
      return {};
    }
    if (remaining != 0) {
      // Not finished: go on while the decoder makes progress, else the input ran out inside the frame.
      if (out.pos == 0 && input.pos == last_input_pos) {
        failure_ = data_failure("The zstd frame is truncated.");
        return {};
      }
      if (out.pos == 0) {
        continue;
      }
      return std::span<const std::uint8_t>(buffer_.data(), out.pos);
    }
    finished_ = true;
    if (produced_ != expected_size_) {
      failure_ = data_failure("The zstd frame decodes to too few bytes.");
      return {};
    }
    if (input.pos != input.size) {
      failure_ = data_failure("Unexpected data after the zstd frame.");
      return {};
    }
    return std::span<const std::uint8_t>(buffer_.data(), out.pos);
  }
}

Result<std::vector<std::uint8_t>> decode_frame(std::span<const std::uint8_t> bytes, std::uint64_t expected_size) {
  ZstdDecoder decoder = ZstdDecoder::create();
  return decoder.decode(bytes, expected_size);
}

}  // namespace vx::format
