/*
 * Decodes PNG and JPEG into BGRA images, scales them with integer area weights, and encodes and
 * writes PNG, all through libpng and libjpeg. The libraries report errors by longjmp back to a
 * setjmp in the decode and encode helpers. Those frames keep no objects with destructors, and the
 * vectors the libraries write into are owned by their callers. The public functions catch
 * bad_alloc, build into a local result and assign the output only on success. PNG stores straight
 * alpha, so it is premultiplied after decoding and un-premultiplied before encoding.
 */
#include "ui/render/image.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace vx::ui {
namespace {

// Large enough for any picture the window uses, small enough that a hostile header cannot ask for gigabytes.
constexpr int k_max_side = 16384;
// 2^26 pixels is 67,108,864, or 256 MiB at 4 bytes each; a 16384 × 16384 picture is four times
// that, so both limits matter.
constexpr std::size_t k_max_pixels = std::size_t{1} << 26;

bool size_allowed(std::uint64_t width, std::uint64_t height) {
  // With both sides already at most 16384, the 64-bit product cannot overflow; && checks the sides
  // first.
  return width <= k_max_side && height <= k_max_side && width * height <= k_max_pixels;
}

// round(value × alpha ÷ 255) for value, alpha in 0..255, exactly.
std::uint8_t premultiply(std::uint32_t value, std::uint32_t alpha) {
  // Example: value 200, alpha 128 → t = 25,728, and (25,728 + 100) >> 8 = 100, which is
  // round(100.39).
  const std::uint32_t t = value * alpha + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// round(value × 255 ÷ alpha), at most 255; 0 for a transparent pixel.
std::uint8_t unpremultiply(std::uint32_t value, std::uint32_t alpha) {
  if (alpha == 0) return 0;
  // Example: value 100, alpha 128 → (25,500 + 64) ÷ 128 = 199, which is round(199.2). The min
  // limits a colour value greater than its alpha.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
}

// --- PNG -----------------------------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Comparing against the bytes left, rather than offset + count, cannot wrap around; png_error
  // does not return.
  if (count > source->size - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}

void png_quiet_warning(png_structp, png_const_charp) {}

// libpng requires that its error handler not return; the jump lands at the setjmp with a nonzero
// value.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Every object with a destructor lives in the caller, so the jump back on a decoding error skips none.
HResult decode_png_into(std::span<const std::uint8_t> bytes, Image& out, std::vector<png_bytep>& rows) {
  PngSource source{bytes.data(), bytes.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet_warning);
  if (png == nullptr) return k_out_of_memory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return k_out_of_memory;
  }
  // volatile so that the value written before a longjmp is still read correctly after it.
  volatile HResult result = k_invalid_data;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, png_read_memory);
    png_set_user_limits(png, k_max_side, k_max_side);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colour_type = png_get_color_type(png, info);
    // The side limits set above do not cap the pixel count, so the product is checked here.
    if (!size_allowed(width, height)) png_error(png, "too large");

    // Whatever the file holds becomes 8-bit B, G, R, A.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    png_set_strip_16(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Adds an opaque alpha byte to pixels that have none. With png_set_bgr below, every pixel ends
    // up as B, G, R, A.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    // Makes png_read_image merge the passes of an interlaced file into whole rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Guards the 4-bytes-per-pixel layout that the rows below rely on.
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected row size");

    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.pixels.resize(std::size_t{width} * height * 4);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.row(static_cast<int>(y));
    // The row pointers point into out.pixels, so libpng decodes straight into the image.
    png_read_image(png, rows.data());
    result = k_ok;
  }
  // Runs after both success and a jump, freeing the structs on every path.
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

// --- JPEG ----------------------------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// error_exit must not return. The cast works because the manager is JpegError's first member, and
// info->err points at it.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

void jpeg_quiet(j_common_ptr, int) {}

HResult decode_jpeg_into(std::span<const std::uint8_t> bytes, Image& out) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  volatile HResult result = k_invalid_data;
  if (setjmp(error.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // A libjpeg-turbo colour space that writes 4 bytes per pixel with alpha 0xFF.
    info.out_color_space = JCS_EXT_BGRA;  // alpha 0xFF: opaque, already premultiplied
    // The integer slow DCT, so that the decoded pixels match to the bit on any machine.
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    // A rejected size or component count leaves result as k_invalid_data.
    if (!size_allowed(info.output_width, info.output_height) || info.output_components != 4) {
      jpeg_abort_decompress(&info);
    } else {
      out.width = static_cast<int>(info.output_width);
      out.height = static_cast<int>(info.output_height);
      out.pixels.resize(std::size_t{info.output_width} * info.output_height * 4);
      while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.row(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
      }
      jpeg_finish_decompress(&info);
      result = k_ok;
    }
  }
  // Reached after a jump too; a never-created decompressor is zeroed by the initialiser above.
  jpeg_destroy_decompress(&info);
  return result;
}

// --- Scaling -------------------------------------------------------------------------------------------------

// The overlap of every output pixel with the source pixels along one axis, in units of 1 ÷ (source × target):
// output pixel x covers [x × source, (x + 1) × source), source pixel i covers [i × target, (i + 1) × target).
// The weights of one output pixel are integers that add up to `source`.
struct AxisWeights {
  std::vector<int> first;  // first source pixel of each output pixel
  std::vector<std::vector<std::uint32_t>> weights;
};

// Example: 5 source to 2 target. Output 0 covers [0, 5) against source spans of 2, giving weights
// 2, 2, 1; output 1 covers [5, 10), giving 1, 2, 2. Each set of weights adds up to 5.
AxisWeights axis_weights(int source, int target) {
  AxisWeights axis;
  axis.first.resize(target);
  axis.weights.resize(target);
  for (int x = 0; x < target; ++x) {
    const std::uint64_t begin = std::uint64_t(x) * source;
    const std::uint64_t end = begin + source;
    const auto first = static_cast<int>(begin / target);
    axis.first[x] = first;
    for (int i = first; i < source && std::uint64_t(i) * target < end; ++i) {
      const std::uint64_t lo = std::max<std::uint64_t>(begin, std::uint64_t(i) * target);
      const std::uint64_t hi = std::min<std::uint64_t>(end, std::uint64_t(i + 1) * target);
      // Drops zero-length overlaps, so each weight list starts at `first` and has no gaps.
      if (hi > lo) axis.weights[x].push_back(static_cast<std::uint32_t>(hi - lo));
    }
  }
  return axis;
}

}  // namespace

HResult allocate_image(int width, int height, Image& out) {
  // A zero side is allowed and gives an empty image with no pixels.
  if (width < 0 || height < 0 || !size_allowed(std::uint64_t(width), std::uint64_t(height))) return k_invalid_data;
  try {
    out.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    return k_out_of_memory;
  }
  out.width = width;
  out.height = height;
  return k_ok;
}

HResult decode_image(std::span<const std::uint8_t> bytes, Image& out) {
  static constexpr std::uint8_t k_png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Image image;
  HResult result = k_invalid_data;
  try {
    // PNG is known by its 8-byte signature, JPEG by the bytes FF D8 FF at the start.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), k_png_signature, 8) == 0) {
      std::vector<png_bytep> rows;
      result = decode_png_into(bytes, image, rows);
      if (result == k_ok) {
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
          const std::uint8_t alpha = image.pixels[i + 3];
          // Opaque pixels are already premultiplied, so they are skipped.
          if (alpha == 255) continue;
          for (int c = 0; c < 3; ++c) image.pixels[i + c] = premultiply(image.pixels[i + c], alpha);
        }
      }
    } else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
      result = decode_jpeg_into(bytes, image);
    }
  } catch (const std::bad_alloc&) {
    return k_out_of_memory;
  }
  if (result == k_ok) out = std::move(image);
  return result;
}

HResult scale_image(const Image& source, int width, int height, Image& out) {
  // The size check comes first, so even an empty source copies without error when the size is
  // unchanged.
  if (width == source.width && height == source.height) {
    try {
      out = source;
    } catch (const std::bad_alloc&) {
      return k_out_of_memory;
    }
    return k_ok;
  }
  if (source.empty() || width <= 0 || height <= 0) return k_invalid_data;
  Image result;
  if (const HResult r = allocate_image(width, height, result); r != k_ok) return r;
  try {
    const AxisWeights columns = axis_weights(source.width, width);
    const AxisWeights rows = axis_weights(source.height, height);
    // Horizontal sums per source row (weights add up to source.width), then vertical sums of those.
    std::vector<std::uint32_t> horizontal(std::size_t(width) * source.height * 4);
    for (int y = 0; y < source.height; ++y) {
      const std::uint8_t* in = source.row(y);
      std::uint32_t* sums = horizontal.data() + std::size_t(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        std::uint32_t acc[4] = {0, 0, 0, 0};
        const std::uint8_t* p = in + std::size_t(columns.first[x]) * 4;
        for (std::uint32_t w : columns.weights[x]) {
          for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
          p += 4;
        }
        for (int c = 0; c < 4; ++c) sums[std::size_t(x) * 4 + c] = acc[c];
      }
    }
    // The horizontal weights add up to source.width and the vertical ones to source.height, so
    // this product is the divisor of every weighted sum.
    const std::uint64_t total = std::uint64_t(source.width) * std::uint64_t(source.height);
    std::vector<std::uint64_t> acc(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      int sy = rows.first[y];
      for (std::uint32_t w : rows.weights[y]) {
        const std::uint32_t* sums = horizontal.data() + std::size_t(sy) * width * 4;
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += std::uint64_t(w) * sums[i];
        ++sy;
      }
      std::uint8_t* dst = result.row(y);
      // Example: 2×2 to 1×1 with values 10, 20, 30, 41 → (101 + 2) ÷ 4 = 25.
      for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = static_cast<std::uint8_t>((acc[i] + total / 2) / total);
    }
  } catch (const std::bad_alloc&) {
    return k_out_of_memory;
  }
  out = std::move(result);
  return k_ok;
}

namespace {

void png_write_memory(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  // The io pointer is the std::string that encode_png_into set, so the encoded bytes grow in
  // memory.
  out->append(reinterpret_cast<const char*>(data), count);
}

void png_flush_nothing(png_structp) {}

HResult encode_png_into(const Image& image, std::string& bytes, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet_warning);
  if (png == nullptr) return k_out_of_memory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return k_out_of_memory;
  }
  volatile HResult result = k_fail;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &bytes, png_write_memory, png_flush_nothing);
    // RGBA, 8 bits, no interlace: the rows already hold the reordered, un-premultiplied bytes.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    result = k_ok;
  }
  png_destroy_write_struct(&png, &info);
  return result;
}

}  // namespace

HResult encode_png(const Image& image, std::string& bytes) {
  // Ensures the buffer matches the size before row pointers are made into it.
  if (image.empty() || image.pixels.size() != std::size_t(image.width) * image.height * 4) return k_invalid_data;
  std::string encoded;
  std::vector<std::uint8_t> rgba;
  std::vector<png_bytep> rows;
  try {
    rgba.resize(image.pixels.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      const std::uint8_t alpha = image.pixels[i + 3];
      // Swaps blue and red while un-premultiplying: BGRA in, RGBA out.
      rgba[i] = unpremultiply(image.pixels[i + 2], alpha);
      rgba[i + 1] = unpremultiply(image.pixels[i + 1], alpha);
      rgba[i + 2] = unpremultiply(image.pixels[i], alpha);
      rgba[i + 3] = alpha;
    }
    rows.resize(image.height);
    for (int y = 0; y < image.height; ++y) rows[y] = rgba.data() + std::size_t(y) * image.stride();
    encoded.reserve(rgba.size() / 4 + 1024);
  } catch (const std::bad_alloc&) {
    return k_out_of_memory;
  }
  const HResult result = encode_png_into(image, encoded, rows);
  if (result == k_ok) bytes = std::move(encoded);
  return result;
}

HResult write_png(const Image& image, const std::filesystem::path& file) {
  std::string bytes;
  if (const HResult r = encode_png(image, bytes); r != k_ok) return r;
  // O_TRUNC replaces any existing file; the 0644 mode is further narrowed by the process umask.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Creating a file fails with ENOENT only when a folder on its path is missing.
    return errno == ENOENT ? k_path_not_found : hresult_from_errno(errno);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  HResult result = k_ok;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // A write interrupted by a signal before writing anything is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = hresult_from_errno(errno);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A close error counts only when the writes succeeded; EINTR from close is not treated as a
  // failure.
  if (::close(fd) != 0 && result == k_ok && errno != EINTR) result = hresult_from_errno(errno);
  if (result != k_ok) ::unlink(file.c_str());
  return result;
}

SurfacePtr image_surface(Image& image) {
  // For ARGB32, Cairo's stride is 4 × width, the same as Image::stride, so Cairo's rows line up
  // with the image's.
  return SurfacePtr(cairo_image_surface_create_for_data(image.pixels.data(), CAIRO_FORMAT_ARGB32, image.width,
                                                        image.height, image.stride()));
}

}  // namespace vx::ui
