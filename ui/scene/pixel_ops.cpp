/*
 * Works in place on caller-owned pixel rows addressed through a stride. A Gaussian blur is
 * approximated by three box passes whose widths box_blur_widths derives from sigma, each pass run
 * along rows and then columns, for any channel count. The other operations read pixels as 32-bit
 * values with blue in the low byte, then green and red, and write them through pack, which sets
 * the top byte to 0xFF. apply_frame_corners is the exception: it writes 0 or k_frame_edge_pixel.
 * Row ranges are clipped to the image.
 */
#include "ui/scene/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vx::ui {
namespace {

// Rounds to nearest and clamps, so 255.6 becomes 255 and -0.4 becomes 0.
std::uint8_t to_channel(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

std::uint32_t pack(std::uint32_t blue, std::uint32_t green, std::uint32_t red) {
  return 0xFF000000U | (red << 16) | (green << 8) | blue;
}

// One box pass along every row: each output is (sum of the 2r + 1 samples around it + r) / (2r + 1), the samples
// taken from a copy of the row as it was before the pass and repeated from the edge beyond its ends.
void box_rows(const PixelArea& area, int radius, std::vector<std::uint8_t>& line) {
  const int channels = area.channels;
  const int width = area.width;
  // Adding the radius before dividing rounds to nearest: with radius 1, the row (0, 0, 255)
  // becomes (0, 85, 170), and the right end counts 255 twice because samples past the edge repeat
  // it.
  const std::uint32_t divisor = 2 * static_cast<std::uint32_t>(radius) + 1;
  const std::uint32_t bias = static_cast<std::uint32_t>(radius);
  line.resize(static_cast<std::size_t>(width) * channels);
  for (int y = 0; y < area.height; ++y) {
    std::uint8_t* row = area.data + y * area.stride;
    std::memcpy(line.data(), row, line.size());
    for (int c = 0; c < channels; ++c) {
      auto sample = [&](int x) { return static_cast<std::uint32_t>(line[std::clamp(x, 0, width - 1) * channels + c]); };
      std::uint32_t sum = 0;
      for (int k = -radius; k <= radius; ++k) sum += sample(k);
      for (int x = 0; x < width; ++x) {
        row[x * channels + c] = static_cast<std::uint8_t>((sum + bias) / divisor);
        // Slides the window one step, adding the entering sample and dropping the leaving one, so
        // each output costs the same whatever the radius.
        sum += sample(x + radius + 1);
        sum -= sample(x - radius);
      }
    }
  }
}

// The same along every column, with running sums for a whole row of columns at once so that memory is read in
// row order.
void box_columns(const PixelArea& area, int radius, std::vector<std::uint8_t>& copy, std::vector<std::uint32_t>& sums) {
  const std::size_t row_bytes = static_cast<std::size_t>(area.width) * area.channels;
  const int height = area.height;
  const std::uint32_t divisor = 2 * static_cast<std::uint32_t>(radius) + 1;
  const std::uint32_t bias = static_cast<std::uint32_t>(radius);
  copy.resize(row_bytes * height);
  // Copies the whole area first, because a column's leaving samples come from rows already
  // overwritten.
  for (int y = 0; y < height; ++y) std::memcpy(copy.data() + row_bytes * y, area.data + y * area.stride, row_bytes);
  auto source = [&](int y) { return copy.data() + row_bytes * std::clamp(y, 0, height - 1); };
  sums.assign(row_bytes, 0);
  // Primes each sum with the window around row 0, where the rows above the top repeat row 0.
  for (int k = -radius; k <= radius; ++k) {
    const std::uint8_t* row = source(k);
    for (std::size_t i = 0; i < row_bytes; ++i) sums[i] += row[i];
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = area.data + y * area.stride;
    const std::uint8_t* entering = source(y + radius + 1);
    const std::uint8_t* leaving = source(y - radius);
    for (std::size_t i = 0; i < row_bytes; ++i) {
      out[i] = static_cast<std::uint8_t>((sums[i] + bias) / divisor);
      sums[i] += entering[i];
      sums[i] -= leaving[i];
    }
  }
}

// Moves every channel of the rows [first, last) toward (10, 10, 14) by k(row).
template <class WeightOf>
void blend_rows_toward_dark(const BgraView& image, int first, int last, WeightOf weight_of) {
  constexpr double target_blue = 14.0;
  constexpr double target_green = 10.0;
  constexpr double target_red = 10.0;
  for (int y = std::max(first, 0); y < std::min(last, image.height); ++y) {
    const double k = weight_of(y);
    std::uint32_t* row = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = row[x];
      const double b = p & 0xFF;
      const double g = (p >> 8) & 0xFF;
      const double r = (p >> 16) & 0xFF;
      // k = 0 keeps the pixel, and k = 1 gives exactly the target.
      row[x] = pack(to_channel(b * (1.0 - k) + target_blue * k), to_channel(g * (1.0 - k) + target_green * k),
                    to_channel(r * (1.0 - k) + target_red * k));
    }
  }
}

// A 256-entry table of a per-channel mapping, rounded.
template <class F>
std::array<std::uint8_t, 256> channel_table(F f) {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = to_channel(f(static_cast<double>(c)));
  return table;
}

void map_rows(const BgraView& image, int first, int last, const std::array<std::uint8_t, 256>& blue,
              const std::array<std::uint8_t, 256>& green, const std::array<std::uint8_t, 256>& red) {
  for (int y = std::max(first, 0); y < std::min(last, image.height); ++y) {
    std::uint32_t* row = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = row[x];
      row[x] = pack(blue[p & 0xFF], green[(p >> 8) & 0xFF], red[(p >> 16) & 0xFF]);
    }
  }
}

}  // namespace

std::array<int, 3> box_blur_widths(double sigma) {
  // A box of odd width w has variance (w*w - 1) / 12, so three equal passes match sigma squared
  // when w*w = 4 sigma^2 + 1.
  const double ideal = std::sqrt(4.0 * sigma * sigma + 1.0);
  int lower = static_cast<int>(std::floor(ideal));
  // Widths must be odd so that a box centres on a pixel; lower is the odd width at or below ideal,
  // and upper is the next odd one.
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double l = lower;
  // Number of passes at the lower width that brings the total variance closest to sigma squared;
  // e.g. sigma 2 gives ideal 4.12, lower 3, and 1.5 rounded to 2 passes, so the widths are {3, 3,
  // 5}.
  const long lower_passes = std::lround((12.0 * sigma * sigma - 3.0 * l * l - 12.0 * l - 9.0) / (-4.0 * l - 4.0));
  std::array<int, 3> widths{};
  for (int i = 0; i < 3; ++i) widths[i] = i < lower_passes ? lower : upper;
  return widths;
}

void gaussian_blur(const PixelArea& area, double sigma) {
  if (!(sigma > 0.0) || area.width <= 0 || area.height <= 0) return;
  std::vector<std::uint8_t> line;
  std::vector<std::uint32_t> sums;
  for (const int width : box_blur_widths(sigma)) {
    const int radius = (width - 1) / 2;
    // A width of 1 is the identity: sigma 1 gives widths {1, 1, 3}, so only one pass of radius 1
    // runs.
    if (radius == 0) continue;
    box_rows(area, radius, line);
    // line is reused as the column copy, since box_rows is done with it by then.
    box_columns(area, radius, line, sums);
  }
}

void tint_panel_rows(const BgraView& image, int first, int last) {
  // Built on the first call and kept; maps 0 to 11 and 255 to 67 in blue, and 0 to 8 and 255 to 64
  // in green and red.
  static const auto blue = channel_table([](double c) { return 0.22 * c + 10.92; });
  static const auto green_red = channel_table([](double c) { return 0.22 * c + 7.8; });
  map_rows(image, first, last, blue, green_red, green_red);
}

void light_edge_rows(const BgraView& image, int first, int last) {
  static const auto edge = channel_table([](double c) { return 0.89 * c + 28.05; });
  map_rows(image, first, last, edge, edge, edge);
}

void darken_top_band(const BgraView& image, double s) {
  const double band = 70.0 * s;
  const int rows = std::min(static_cast<int>(std::ceil(band)), image.height);
  blend_rows_toward_dark(image, 0, rows, [band](int i) {
    // The weight falls from about 0.55 at the top row to near 0 at the band's last row; at scale
    // 1, row 69 gets about 0.006.
    const double a = std::pow(std::min((i + 0.5) / band, 1.0), 1.6);
    return 0.55 * (1.0 - a);
  });
}

void darken_panel_band(const BgraView& image, double s, int panel_top) {
  const double start = 300.0 * s;
  // Starts at row 300 at scale 1 and stops at the panel top; when the panel top is at or above the
  // start, no row changes.
  blend_rows_toward_dark(image, static_cast<int>(std::trunc(start)), std::min(panel_top, image.height),
                         [start, s](int i) {
                           const double a = std::clamp((i + 0.5 - start) / (72.0 * s), 0.0, 1.0);
                           return 0.35 * std::pow(a, 1.6);
                         });
}

void apply_shadow(const BgraView& image, const std::uint8_t* mask, int mask_width, int mask_height,
                  std::ptrdiff_t mask_stride, int left, int top, double opacity) {
  for (int row = 0; row < mask_height; ++row) {
    const int y = top + row;
    if (y < 0 || y >= image.height) continue;
    std::uint32_t* out = image.row(y);
    const std::uint8_t* m = mask + row * mask_stride;
    for (int column = 0; column < mask_width; ++column) {
      const int x = left + column;
      if (m[column] == 0 || x < 0 || x >= image.width) continue;
      // Darkens by the mask's coverage: with opacity 0.5, a mask value of 255 halves each channel;
      // zero mask values and pixels off the image were skipped above.
      const double keep = 1.0 - opacity * m[column] / 255.0;
      const std::uint32_t p = out[x];
      out[x] = pack(to_channel((p & 0xFF) * keep), to_channel(((p >> 8) & 0xFF) * keep),
                    to_channel(((p >> 16) & 0xFF) * keep));
    }
  }
}

void dither_rows(const BgraView& image, int first, int last) {
  static constexpr std::array<std::array<int, 4>, 4> k_bayer = {
      {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}};
  for (int y = std::max(first, 0); y < std::min(last, image.height); ++y) {
    std::array<int, 4> red_blue{};
    std::array<int, 4> green{};
    for (int x = 0; x < 4; ++x) {
      // Maps the 16 matrix entries to offsets centred on zero: entry 0 gives -4 for red and blue
      // and -2 for green, while entry 15 gives +4 and +2.
      const double f = (k_bayer[y % 4][x] + 0.5) / 16.0 - 0.5;
      red_blue[x] = static_cast<int>(std::lround(8.0 * f));
      green[x] = static_cast<int>(std::lround(4.0 * f));
    }
    std::uint32_t* row = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = row[x];
      auto moved = [](std::uint32_t c, int by) {
        return static_cast<std::uint32_t>(std::clamp(static_cast<int>(c) + by, 0, 255));
      };
      row[x] = pack(moved(p & 0xFF, red_blue[x % 4]), moved((p >> 8) & 0xFF, green[x % 4]),
                    moved((p >> 16) & 0xFF, red_blue[x % 4]));
    }
  }
}

void apply_frame_corners(const BgraView& image, double s) {
  const double radius = 8.0 * s;
  const double half_width = image.width / 2.0;
  const double half_height = image.height / 2.0;
  for (int y = 0; y < image.height; ++y) {
    std::uint32_t* row = image.row(y);
    // Signed distance to a rectangle with corners rounded by radius: negative inside and zero on
    // the outline.
    const double dy = std::abs(y + 0.5 - half_height) - (half_height - radius);
    for (int x = 0; x < image.width; ++x) {
      const double dx = std::abs(x + 0.5 - half_width) - (half_width - radius);
      const double ox = std::max(dx, 0.0);
      const double oy = std::max(dy, 0.0);
      const double outside = std::sqrt(ox * ox + oy * oy);
      const double d = outside + std::min(std::max(dx, dy), 0.0) - radius;
      // Pixels outside the outline become 0, a band s wide inside it, along the straight sides
      // too, takes the edge colour, and the rest is untouched. E.g. at s = 1 in a 100-pixel
      // square, (0, 0) has d of about 2.6 and is cleared, (0, 50) has d = -0.5 and takes the edge
      // colour, and (1, 50) has d = -1.5 and stays.
      if (d >= 0.0) {
        row[x] = 0;
      } else if (d >= -s) {
        row[x] = k_frame_edge_pixel;
      }
    }
  }
}

}  // namespace vx::ui
