/*
 * Reads PNG files through libpng's simplified API into packed 8-bit RGBA buffers and compares them
 * pixel by pixel. compare_png_files reads both files and passes them to describe_difference. That
 * function first compares sizes, then scans every pixel once in row order, counting mismatches and
 * growing a bounding box around them.
 */
#include "testing/png_compare.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>

namespace vx::testing {

std::uint32_t RgbaPicture::at(int x, int y) const {
  // Pixels are row-major with 4 bytes each. Example: (2, 1) in a picture 10 wide starts at (1 * 10
  // + 2) * 4 = 48. Widening y before multiplying keeps large pictures from overflowing int.
  const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::optional<RgbaPicture> read_png_file(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
  // Setting the format after begin_read asks libpng to convert whatever the file holds to RGBA
  // during finish_read.
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE follows the format just set, so the buffer is width * height * 4 bytes.
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means packed rows with no padding, which is the layout at() assumes.
  if (png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

std::string describe_difference(const RgbaPicture& expected, const RgbaPicture& actual) {
  if (expected.width != actual.width || expected.height != actual.height) {
    return fmt::format("size {} x {} instead of {} x {}", actual.width, actual.height, expected.width, expected.height);
  }
  std::size_t count = 0;
  int first_x = 0;
  int first_y = 0;
  // The box starts inverted (left = width, right = -1), so the first mismatch sets all four edges.
  // The box is only reported when count is nonzero.
  int left = expected.width;
  int top = expected.height;
  int right = -1;
  int bottom = -1;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      if (expected.at(x, y) == actual.at(x, y)) continue;
      if (count++ == 0) {
        first_x = x;
        first_y = y;
      }
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  // Identical pictures give the empty string.
  if (count == 0) return {};
  return fmt::format(
      "{} pixels differ; the first at ({}, {}) is RGBA {:08X} instead of {:08X}; all lie in columns {}..{}, rows "
      "{}..{}",
      count, first_x, first_y, actual.at(first_x, first_y), expected.at(first_x, first_y), left, right, top, bottom);
}

std::string compare_png_files(const std::filesystem::path& expected, const std::filesystem::path& actual) {
  const std::optional<RgbaPicture> a = read_png_file(expected);
  if (!a) return "cannot read " + expected.string();
  const std::optional<RgbaPicture> b = read_png_file(actual);
  if (!b) return "cannot read " + actual.string();
  return describe_difference(*a, *b);
}

}  // namespace vx::testing
