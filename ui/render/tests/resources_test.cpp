/*
 * Checks that each art file is carried inside the executable byte for byte, as the file of the
 * same name under VX_UI_RESOURCE_DIR, and that the pictures decode to their known sizes. Unknown
 * ids and wrong files must report k_resource_data_not_found without touching the output string. It
 * also pins the accent-colour parser: one leading byte order mark and surrounding spaces, tabs, CR
 * and LF are dropped, then exactly '#' and six hex digits of either case are accepted, and
 * anything else gives k_default_accent.
 */
#include "ui/render/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ui/render/image.h"

namespace vx::ui {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Views the string's bytes as unsigned without copying, so the span is valid only while `s` lives
// unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Resources, TheExecutableCarriesTheArtFiles) {
  struct Case {
    int id;
    const char* file;
    int width;  // of the decoded picture; 0 for text
    int height;
  };
  for (const Case& c :
       {Case{k_resource_background, "background.jpg", 2080, 1008}, Case{k_resource_accent, "accent.txt", 0, 0},
        Case{k_resource_icon, "icon-256.png", 256, 256}, Case{k_resource_icon_48, "icon-48.png", 48, 48},
        Case{k_resource_icon_16, "icon-16.png", 16, 16}}) {
    std::string bytes;
    ASSERT_EQ(load_resource(c.id, bytes), k_ok) << c.id;
    EXPECT_EQ(bytes, read_file(std::string(VX_UI_RESOURCE_DIR) + "/" + c.file)) << c.id;
    // The text entry has no picture to decode.
    if (c.width == 0) continue;
    Image image;
    ASSERT_EQ(decode_image(as_bytes(bytes), image), k_ok) << c.id;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
  }
  std::string accent;
  ASSERT_EQ(load_resource(k_resource_accent, accent), k_ok);
  EXPECT_EQ(parse_accent_colour(accent), 0xFF6B1Au);
}

TEST(Resources, AMissingResourceIsNotFound) {
  // Seeded so that the final check proves failed lookups leave the output untouched.
  std::string bytes = "kept";
  EXPECT_EQ(load_resource(k_resource_logo, bytes), k_resource_data_not_found);
  EXPECT_EQ(load_resource(7777, bytes), k_resource_data_not_found);
  // A readable file that is not the executable is also not found.
  EXPECT_EQ(load_resource_from(std::string(VX_UI_RESOURCE_DIR) + "/accent.txt", k_resource_accent, bytes),
            k_resource_data_not_found);
  EXPECT_EQ(load_resource_from("/nonexistent/program", k_resource_background, bytes), k_resource_data_not_found);
  EXPECT_EQ(bytes, "kept");
}

TEST(Resources, AccentColourText) {
  struct Case {
    std::string text;
    std::uint32_t colour;
  };
  const Case cases[] = {
      {"#FF6B1A", 0xFF6B1A},
      {"\xEF\xBB\xBF#12abEF\r\n", 0x12ABEF},  // byte order mark and a trailing newline
      {" \t#000000\t ", 0x000000},
      {"#ffffff", 0xFFFFFF},
      {"#FF6B1", k_default_accent},    // five digits
      {"FF6B1A", k_default_accent},    // no '#'
      {"#FF6B1AA", k_default_accent},  // seven digits
      {"#FF6G1A", k_default_accent},   // not hex
      {"# FF6B1", k_default_accent},   // a blank inside
      {"\xEF\xBB\xBF", k_default_accent},
      {"", k_default_accent},
      {"#12345\x00", k_default_accent},
      {"\xEF\xBB\xBF\xEF\xBB\xBF#123456", k_default_accent},  // only one mark is dropped
      {"\v#123456", k_default_accent},                        // only spaces, tabs, CR and LF are trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(parse_accent_colour(c.text), c.colour) << c.text;
}

}  // namespace
}  // namespace vx::ui
