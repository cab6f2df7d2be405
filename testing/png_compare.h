// Exact comparison of two PNG pictures, with a description of where they differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

// A PNG's pixels as 8-bit RGBA with straight (not premultiplied) alpha.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::uint32_t at(int x, int y) const;  // 0xRRGGBBAA
};

// The picture in `file`; nothing when it cannot be read as a PNG.
std::optional<RgbaPicture> read_png_file(const std::filesystem::path& file);

// Empty when both pictures have the same size and the same pixels. Otherwise one line that says how they differ:
// the sizes, or the first differing pixel (in row order) with both values, the number of differing pixels and
// the bounding box that holds them all.
std::string describe_difference(const RgbaPicture& expected, const RgbaPicture& actual);

// The same for two files; a file that cannot be read is reported as such.
std::string compare_png_files(const std::filesystem::path& expected, const std::filesystem::path& actual);

}  // namespace vx::testing
