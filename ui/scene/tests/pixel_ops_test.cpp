/*
 * Checks each pixel operation on small buffers against values worked out by hand or by a plain
 * reference. Blur widths and the full Gaussian blur come first, and the blur is compared channel
 * by channel with a slow box-pass version. The panel, band, shadow, dither and frame-corner
 * operations follow, each run on a uniform image so that every checked sample has one traced
 * formula. The tests share no state; each builds its own buffer and reads it back through packed
 * 32-bit BGRA words.
 */
#include "ui/scene/pixel_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vx::ui {
namespace {

// A plain reading of one box pass: every output sample sums its 2r + 1 neighbours in a copy of the line taken
// before the pass, clamping positions to the line; rows first, then columns.
void reference_box_pass(std::vector<int>& plane, int width, int height, int radius) {
  // Adding `radius` before the division rounds to nearest: with radius 1 and a sum of 5, (5 + 1) /
  // 3 = 2 rather than 1.
  const int divisor = 2 * radius + 1;
  // Each output reads from this copy, so samples already written in the pass never feed their
  // neighbours.
  std::vector<int> before = plane;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      // Clamping repeats the edge sample; at x = 0 with radius 2, positions -2 and -1 both read
      // sample 0.
      for (int k = -radius; k <= radius; ++k) sum += before[y * width + std::clamp(x + k, 0, width - 1)];
      plane[y * width + x] = (sum + radius) / divisor;
    }
  }
  // The copy is refreshed so the column pass reads the row-blurred values, not the original line.
  before = plane;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) sum += before[std::clamp(y + k, 0, height - 1) * width + x];
      plane[y * width + x] = (sum + radius) / divisor;
    }
  }
}

// Both helpers build an opaque word with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
// 7.
std::uint32_t grey(std::uint32_t level) { return 0xFF000000U | level << 16 | level << 8 | level; }
std::uint32_t bgra(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return 0xFF000000U | r << 16 | g << 8 | b; }

struct Image {
  int width;
  int height;
  std::vector<std::uint32_t> pixels;

  // The size is computed in std::size_t before multiplying, so the product is not formed in int.
  Image(int w, int h, std::uint32_t fill) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
  // Rows are packed, so the row step passed here equals the width in pixels.
  BgraView view() { return {pixels.data(), width, height, width}; }
  [[nodiscard]] std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

TEST(BoxBlurWidthsTest, ThreePassesApproximateTheGaussian) {
  struct Case {
    double sigma;
    std::array<int, 3> widths;
    const char* why;
  };
  // Each expected triple is two passes at the lower odd width and one at the next odd width, as
  // the traces show.
  const Case cases[] = {
      {14.0, {27, 27, 29}, "the panel at scale 1: ideal sqrt(785) = 28.02, m = round(-168 / -112) = 2"},
      {28.0, {55, 55, 57}, "the panel at scale 2: ideal 56.01, m = round(-336 / -224) = 2"},
      {3.0, {5, 5, 7}, "the caption's shadow: ideal 6.08, its even floor drops to 5, m = round(-36 / -24) = 2"},
      {6.0, {11, 11, 13}, "the logo's shadow: ideal 12.04, m = round(-72 / -48) = 2"},
      {2.0, {3, 3, 5}, "ideal 4.12, m = round(-24 / -16) = 2"},
      {1.0, {1, 1, 3}, "ideal 2.24: two passes of width 1 (skipped), m = round(-12 / -8) = 2"},
      {0.4, {1, 1, 1}, "too small to blur: every pass has radius 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(box_blur_widths(c.sigma), c.widths);
  }
}

TEST(GaussianBlurTest, MatchesThePlainBoxPassesOnEveryChannel) {
  // Sizes with a line shorter than the box (the edge repeats) and one longer.
  struct Case {
    int width;
    int height;
    double sigma;
  };
  // In 5 x 3 at sigma 6, boxes of 11 and 13 are longer than every line, so clamping repeats edges
  // many times; 31 x 2 at sigma 1 runs only the width-3 pass.
  const Case cases[] = {{23, 17, 3.0}, {9, 40, 4.0}, {5, 3, 6.0}, {31, 2, 1.0}};
  // A fixed seed keeps the noise the same on every run.
  std::mt19937 random(20261213);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " sigma " << c.sigma);
    // A stride wider than the row: the bytes past the row must stay untouched.
    const int stride = c.width * 4 + 8;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(stride) * c.height);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random() & 0xFF);
    const std::vector<std::uint8_t> before = data;

    std::array<std::vector<int>, 4> planes;
    for (int ch = 0; ch < 4; ++ch) {
      for (int y = 0; y < c.height; ++y) {
        // Channel `ch` of each 4-byte pixel is gathered into its own plane, ignoring the padding
        // bytes.
        for (int x = 0; x < c.width; ++x) planes[ch].push_back(data[y * stride + x * 4 + ch]);
      }
      for (const int w : box_blur_widths(c.sigma)) {
        // Width 1 is skipped, as the blur skips it; width 13 becomes radius 6.
        if (w > 1) reference_box_pass(planes[ch], c.width, c.height, (w - 1) / 2);
      }
    }

    // Here the stride is in bytes and the last field is the channel count.
    gaussian_blur({data.data(), c.width, c.height, stride, 4}, c.sigma);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          ASSERT_EQ(data[y * stride + x * 4 + ch], planes[ch][y * c.width + x]) << x << "," << y << " ch " << ch;
        }
      }
      // The 8 padding bytes of each row are compared with the copy taken before the blur.
      for (int i = c.width * 4; i < stride; ++i) ASSERT_EQ(data[y * stride + i], before[y * stride + i]);
    }
  }
}

TEST(GaussianBlurTest, MaskAndNoOpCases) {
  // One channel: a single lit sample spreads symmetrically and its sum survives within rounding.
  std::vector<std::uint8_t> mask(21 * 21, 0);
  mask[10 * 21 + 10] = 255;
  gaussian_blur({mask.data(), 21, 21, 21, 1}, 2.0);
  EXPECT_GT(mask[10 * 21 + 10], 0);
  EXPECT_LT(mask[10 * 21 + 10], 255);
  // Samples three to the left and right of the centre must match, and so must those above and
  // below.
  EXPECT_EQ(mask[10 * 21 + 7], mask[10 * 21 + 13]);
  EXPECT_EQ(mask[7 * 21 + 10], mask[13 * 21 + 10]);

  // A uniform area stays as it is; sigma 0 or below changes nothing.
  std::vector<std::uint8_t> flat(16 * 8 * 4, 77);
  // The stride of 64 bytes is exactly 16 pixels of 4 channels, with no padding.
  gaussian_blur({flat.data(), 16, 8, 64, 4}, 14.0);
  EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](std::uint8_t v) { return v == 77; }));
  std::vector<std::uint8_t> noise = {1, 200, 3, 90, 5, 6};
  const std::vector<std::uint8_t> noise_before = noise;
  gaussian_blur({noise.data(), 6, 1, 6, 1}, 0.0);
  gaussian_blur({noise.data(), 6, 1, 6, 1}, -2.0);
  EXPECT_EQ(noise, noise_before);
}

TEST(PanelTest, TintAndLightEdgeRoundEveryChannel) {
  Image image(3, 4, bgra(100, 150, 200));
  // Row 1 is only tinted, row 2 is tinted then lit, row 3 is only lit and row 0 is untouched,
  // which is why the comments below feed 30 and 41 into the edge formula.
  tint_panel_rows(image.view(), 1, 3);
  light_edge_rows(image.view(), 2, 4);
  EXPECT_EQ(image.at(0, 0), bgra(100, 150, 200));
  // red 0.22 * 100 + 7.8 = 29.8, green 0.22 * 150 + 7.8 = 40.8, blue 0.22 * 200 + 10.92 = 54.92
  EXPECT_EQ(image.at(2, 1), bgra(30, 41, 55));
  // 0.89 * 30 + 28.05 = 54.75, 0.89 * 41 + 28.05 = 64.54, 0.89 * 55 + 28.05 = 77.0
  EXPECT_EQ(image.at(1, 2), bgra(55, 65, 77));
  // 0.89 * 100 + 28.05 = 117.05, 0.89 * 150 + 28.05 = 161.55, 0.89 * 200 + 28.05 = 206.05
  EXPECT_EQ(image.at(0, 3), bgra(117, 162, 206));
}

TEST(BandTest, RowsMoveTowardTheDarkColourByTheirWeight) {
  // A grey of 200 at scale 1, 504 rows, the panel from row 372.
  Image image(2, 504, grey(200));
  // At scale 1 the top band covers rows 0 to 69 and the panel band covers the 72 rows from 300 to
  // 371, ending where the panel at 372 begins.
  darken_top_band(image.view(), 1.0);
  darken_panel_band(image.view(), 1.0, 372);
  struct Case {
    int row;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      // k = 0.55 (1 - (0.5 / 70)^1.6) = 0.549797; 200 - 190 k = 95.54, 200 - 186 k = 97.74
      {0, bgra(96, 96, 98), "top row"},
      // k = 0.55 (1 - (35.5 / 70)^1.6) = 0.364403; 200 - 190 k = 130.76, 200 - 186 k = 132.22
      {35, bgra(131, 131, 132), "middle of the top band"},
      // k = 0.55 (1 - (69.5 / 70)^1.6) = 0.006272; 200 - 190 k = 198.81, 200 - 186 k = 198.83
      {69, bgra(199, 199, 199), "last row of the top band"},
      {70, grey(200), "between the bands"},
      {299, grey(200), "last row before the panel band"},
      // a = 0.5 / 72, k = 0.35 a^1.6 = 0.000126: no visible change
      {300, grey(200), "first row of the panel band"},
      // k = 0.35 (36.5 / 72)^1.6 = 0.118033; 200 - 190 k = 177.57, 200 - 186 k = 178.05
      {336, grey(178), "middle of the panel band"},
      // k = 0.35 (71.5 / 72)^1.6 = 0.346119; 200 - 190 k = 134.24, 200 - 186 k = 135.62
      {371, bgra(134, 134, 136), "last row above the panel"},
      {372, grey(200), "the panel itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // On failure the actual word is printed in hex so each channel can be read.
    EXPECT_EQ(image.at(0, c.row), c.expected) << std::hex << image.at(0, c.row);
    // The second column must match the first, since the darkening depends only on the row.
    EXPECT_EQ(image.at(1, c.row), c.expected);
  }
}

TEST(BandTest, BandsFollowTheScale) {
  // At scale 1.5 the top band covers ceil(105) rows and the second band starts at trunc(450).
  Image image(1, 756, grey(200));
  darken_top_band(image.view(), 1.5);
  darken_panel_band(image.view(), 1.5, 558);
  // Row 104 is the top band's last row; rows 449 and 557 bound the unchanged gap and the panel
  // band's last row.
  EXPECT_NE(image.at(0, 104), grey(200));
  EXPECT_EQ(image.at(0, 105), grey(200));
  EXPECT_EQ(image.at(0, 449), grey(200));
  EXPECT_NE(image.at(0, 557), grey(200));
  EXPECT_EQ(image.at(0, 558), grey(200));
}

TEST(ShadowTest, MaskDarkensTheBufferBelowItsOrigin) {
  Image image(4, 4, grey(200));
  const std::uint8_t mask[] = {0, 255, 128, 0, 51, 0};  // 3 x 2, stride 3
  // The mask is 3 x 2 with stride 3 and is placed at (1, 3) with strength 0.5, so its first row
  // covers columns 1 to 3 of image row 3.
  apply_shadow(image.view(), mask, 3, 2, 3, 1, 3, 0.5);
  EXPECT_EQ(image.at(1, 3), grey(200));  // q = 0 leaves the pixel
  EXPECT_EQ(image.at(2, 3), grey(100));  // 200 (1 - 0.5)
  // 200 (1 - 0.5 * 128 / 255) = 149.8
  EXPECT_EQ(image.at(3, 3), grey(150));
  // the mask's second row would land on row 4, outside the image
  EXPECT_EQ(image.at(0, 0), grey(200));
}

TEST(DitherTest, BayerOffsetsPerPosition) {
  Image image(8, 6, grey(128));
  // The extreme greys on row 5 push the offset result past 0 and 255 to test clamping.
  image.pixels[5 * 8 + 1] = grey(1);
  image.pixels[5 * 8 + 2] = grey(254);
  // Rows 0 to 3 and row 5 are dithered and row 4 is skipped; the traces fit f = (m + 0.5) / 16 -
  // 0.5, with red and blue moved by round(8 f) and green by round(4 f).
  dither_rows(image.view(), 0, 4);
  dither_rows(image.view(), 5, 6);
  struct Case {
    int x;
    int y;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, bgra(124, 126, 124), "m 0: f = -0.46875, round(8 f) = -4, round(4 f) = -2"},
      {1, 0, bgra(128, 128, 128), "m 8: f = 0.03125, round(0.25) = round(0.125) = 0"},
      {3, 0, bgra(129, 129, 129), "m 10: f = 0.15625, round(1.25) = 1, round(0.625) = 1"},
      {0, 3, bgra(132, 130, 132), "m 15: f = 0.46875, +4 and +2"},
      {4, 3, bgra(132, 130, 132), "the matrix repeats every four columns"},
      {1, 1, bgra(126, 127, 126), "m 4: f = -0.21875, round(-1.75) = -2, round(-0.875) = -1"},
      {0, 4, grey(128), "row outside the dithered rows"},
      {1, 5, grey(0), "row 5 uses the second matrix row: m 4 takes 1 below 0, clamped"},
      {2, 5, grey(255), "m 14 takes 254 above 255, clamped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(image.at(c.x, c.y), c.expected) << std::hex << image.at(c.x, c.y);
  }
}

TEST(FrameCornersTest, OutsideTransparentEdgeLightInsideKept) {
  // The traces measure d from the pixel centre to an arc centred at (8, 8) with radius 8: d of 0
  // or more clears the pixel to 0, d near -0.5 gives the edge pixel, and d of -1.5 or less keeps
  // the picture.
  Image image(1040, 504, grey(90));
  apply_frame_corners(image.view(), 1.0);
  struct Case {
    int x;
    int y;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, 0, "corner: d = sqrt(2 * 7.5^2) - 8 = 2.6"},
      {1039, 503, 0, "opposite corner"},
      {520, 0, k_frame_edge_pixel, "top edge: d = 7.5 - 8 = -0.5"},
      {0, 252, k_frame_edge_pixel, "left edge"},
      {520, 1, grey(90), "second row: d = -1.5"},
      {2, 2, k_frame_edge_pixel, "on the arc: d = sqrt(2 * 5.5^2) - 8 = -0.22"},
      {3, 3, grey(90), "inside the arc: d = -1.64"},
      {1, 3, k_frame_edge_pixel, "just inside the arc: d = sqrt(6.5^2 + 4.5^2) - 8 = -0.09"},
      {0, 3, 0, "just outside the arc: d = 0.75"},
      {0, 8, k_frame_edge_pixel, "where the arc meets the left edge: d = -0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(image.at(c.x, c.y), c.expected) << std::hex << image.at(c.x, c.y);
  }
}

}  // namespace
}  // namespace vx::ui
