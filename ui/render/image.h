// Pictures in memory: premultiplied BGRA pixels in Cairo's ARGB32 layout, decoding of JPEG and PNG, an
// area-averaging downscaler and PNG encoding. Everything here is deterministic to the bit.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ui/render/error.h"

namespace vx::ui {

// width × height pixels, 4 bytes each in the order blue, green, red, alpha, with the colour channels
// premultiplied by alpha; rows follow each other without padding (stride = 4 × width), which is exactly
// CAIRO_FORMAT_ARGB32 on a little-endian machine, so a Cairo surface can be made over the pixels in place.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] int stride() const { return width * 4; }
  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
  [[nodiscard]] std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
  [[nodiscard]] const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
};

// A transparent (all zero) image; k_invalid_data for a negative or too large size, k_out_of_memory when the
// pixels cannot be allocated.
HResult allocate_image(int width, int height, Image& out);

// Decodes a PNG or JPEG picture (told apart by its signature) from memory: the first frame, any colour type,
// converted to premultiplied BGRA; a JPEG is opaque. k_invalid_data when the bytes are neither or do not decode.
HResult decode_image(std::span<const std::uint8_t> bytes, Image& out);

// Resamples `source` to width × height: every output pixel is the area-weighted mean of the source pixels it
// covers, per channel (premultiplied), rounded to the nearest integer. An unchanged size is an exact copy.
// Meant for shrinking; it also enlarges (each output pixel then covers part of one or two source pixels).
HResult scale_image(const Image& source, int width, int height, Image& out);

// The image as a PNG file (8-bit RGBA, colours un-premultiplied, no ancillary chunks).
HResult encode_png(const Image& image, std::string& bytes);

// Writes encode_png's bytes to `file`, replacing it. A missing folder gives k_path_not_found; other file errors
// come from hresult_from_errno. A failed write removes the partial file.
HResult write_png(const Image& image, const std::filesystem::path& file);

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// A Cairo image surface drawing straight into `image`'s pixels. The image must outlive the surface and must not
// be resized while it exists; call cairo_surface_flush before reading pixels that Cairo drew.
SurfacePtr image_surface(Image& image);

}  // namespace vx::ui
