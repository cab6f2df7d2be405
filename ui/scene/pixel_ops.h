// The pixel work of the static scene layer: the three-box Gaussian blur, the panel tint and light edge, the
// darkening bands, the shadow application, ordered dithering and the screenshot's rounded corners. Everything
// works on 32-bit premultiplied BGRA pixels (one std::uint32_t per pixel, 0xAARRGGBB, as Cairo's ARGB32) or on
// 8-bit masks, in integer or double arithmetic with results rounded to the nearest integer. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx::ui {

// A rectangle of pixels: `channels` bytes per pixel (4 for BGRA, 1 for a mask), `stride` bytes per row.
struct PixelArea {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  int channels = 4;
};

// The widths of the three box passes that approximate a Gaussian of standard deviation `sigma`; a width of 1 is a
// pass that does nothing.
std::array<int, 3> box_blur_widths(double sigma);

// Blurs every channel of `area` with the three box passes of `sigma` (each pass: every row, then every column;
// samples beyond the ends repeat the edge). Nothing happens for sigma <= 0 or an empty area.
void gaussian_blur(const PixelArea& area, double sigma);

// An opaque colour as its three channels.
struct Rgb8 {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// A BGRA image held as rows of 32-bit pixels.
struct BgraView {
  std::uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride_pixels = 0;

  [[nodiscard]] std::uint32_t* row(int y) const { return pixels + static_cast<std::ptrdiff_t>(y) * stride_pixels; }
};

// The frosted panel's tint on rows [first, last): blue 0.22 b + 10.92, green 0.22 g + 7.8, red 0.22 r + 7.8.
void tint_panel_rows(const BgraView& image, int first, int last);

// The panel's light edge on rows [first, last): every channel 0.89 c + 28.05.
void light_edge_rows(const BgraView& image, int first, int last);

// The darkening bands for scale `s`: the top band (rows 0 .. min(ceil(70 s), H)) and the band above the panel
// (rows trunc(300 s) .. min(panel_top, H)), both blended toward (10, 10, 14).
void darken_top_band(const BgraView& image, double s);
void darken_panel_band(const BgraView& image, double s, int panel_top);

// Moves every pixel of `image` under a mask value q > 0 toward black by opacity * q / 255. The mask's pixel
// (column, row) lies over the image pixel (left + column, top + row); rows outside the image are skipped.
void apply_shadow(const BgraView& image, const std::uint8_t* mask, int mask_width, int mask_height,
                  std::ptrdiff_t mask_stride, int left, int top, double opacity);

// Ordered dithering with the 4 x 4 Bayer matrix on rows [first, last): red and blue move by round(8 f), green by
// round(4 f), f = (m + 0.5) / 16 - 0.5 with m the matrix value at (row mod 4, column mod 4).
void dither_rows(const BgraView& image, int first, int last);

// The rounded corners of a window frame at scale `s`: pixels outside a rounded rectangle of radius 8 s become
// transparent, those within s of its outline the premultiplied light edge 0x28282828.
inline constexpr std::uint32_t k_frame_edge_pixel = 0x28282828;
void apply_frame_corners(const BgraView& image, double s);

}  // namespace vx::ui
