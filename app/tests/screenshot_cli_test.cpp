// Runs the real VexaDownloader in screenshot mode: exit codes and messages, the picture's size and corners, and
// the pictures themselves against the committed goldens.
//
// The goldens in ui/scene/testdata are made by this program. After an intended change of the picture, regenerate
// them with scripts/update-screenshot-goldens.sh (it runs this test with VX_UPDATE_GOLDENS=1, which writes the
// new pictures over the goldens instead of comparing) and look at every changed picture before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/png_compare.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::app {
namespace {

using vx::testing::ProcessResult;
using vx::testing::read_png_file;
using vx::testing::RgbaPicture;
using vx::testing::TempDir;

const std::string k_binary = VX_LAUNCHER_BINARY;
const std::filesystem::path k_golden_dir = VX_SCREENSHOT_GOLDEN_DIR;

// In a sanitizer build the launcher would report two things of the system libraries under Pango: at its exit, the
// few bytes that fontconfig keeps of the system configuration Pango parses once per process (the slow unwind lets
// the sanitizer see where that parse began), and the hand-over of that parse from Pango's own thread through
// GLib's locks, which the thread sanitizer cannot see. Only those are excused; other builds ignore the variables.
struct SanitizerFiles {
  TempDir dir;
  std::filesystem::path leaks = dir / "lsan.supp";
  std::filesystem::path races = dir / "tsan.supp";
  SanitizerFiles() {
    std::ofstream(leaks) << "leak:XML_ParseBuffer\n";
    std::ofstream(races) << "race:libglib-2.0.so.0\nrace:libpangoft2-1.0.so.0\nrace:libfontconfig.so.1\n";
  }
};

std::string with_option(const char* variable, const std::string& option) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) + ":" + option : option;
}

ProcessResult run(const std::string& binary, std::vector<std::string> args) {
  static const SanitizerFiles files;
  args.insert(args.begin(), binary);
  vx::testing::ProcessOptions options;
  options.env["ASAN_OPTIONS"] = with_option("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
  options.env["LSAN_OPTIONS"] =
      with_option("LSAN_OPTIONS", "print_suppressions=0:suppressions=" + files.leaks.string());
  options.env["TSAN_OPTIONS"] = with_option("TSAN_OPTIONS", "suppressions=" + files.races.string());
  return vx::testing::run_process(args, options);
}

TEST(ScreenshotCliTest, WritesThePictureAtEveryScale) {
  struct Case {
    std::vector<std::string> args;
    int width;
    int height;
  };
  const Case cases[] = {
      {{}, 1040, 504},
      {{"--scale", "1.5"}, 1560, 756},
      {{"--scale", "2"}, 2080, 1008},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string file = (dir / "a.png").string();
    std::vector<std::string> args = {"--screenshot", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(k_binary, args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "Wrote " + file + " (" + std::to_string(c.width) + " x " + std::to_string(c.height) + ").\n");
    EXPECT_EQ(result.out, "");
    const std::optional<RgbaPicture> picture = read_png_file(file);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

TEST(ScreenshotCliTest, AFolderThatDoesNotExistEndsWithCodeThree) {
  TempDir dir;
  const std::string file = (dir / "missing" / "a.png").string();
  const ProcessResult result = run(k_binary, {"--screenshot", file, "--state", "ready"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, "Could not write " + file + " (0x80070003).\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScreenshotCliTest, ARendererWithoutItsBackgroundEndsWithCodeTwo) {
  TempDir dir;
  const std::string binary = (dir / "VexaDownloader").string();
  std::filesystem::copy_file(k_binary, binary);
  const std::string strip = std::string(VX_OBJCOPY) + " --remove-section .vx_res_101 " + binary;
  ASSERT_EQ(std::system(strip.c_str()), 0);
  const std::string file = (dir / "a.png").string();
  const ProcessResult result = run(binary, {"--screenshot", file});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "Could not start the renderer (0x80070714).\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScreenshotCliTest, FrameCornersAreTransparentWithALightEdge) {
  TempDir dir;
  const std::string framed = (dir / "framed.png").string();
  const std::string square = (dir / "square.png").string();
  ASSERT_EQ(run(k_binary, {"--screenshot", framed, "--scale", "1.5"}).exit_code, 0);
  ASSERT_EQ(run(k_binary, {"--screenshot", square, "--scale", "1.5", "--no-frame"}).exit_code, 0);
  const std::optional<RgbaPicture> a = read_png_file(framed);
  const std::optional<RgbaPicture> b = read_png_file(square);
  ASSERT_TRUE(a && b);
  for (const auto& [x, y] : {std::pair{0, 0}, {1559, 0}, {0, 755}, {1559, 755}}) {
    EXPECT_EQ(a->at(x, y) & 0xFF, 0U) << x << "," << y;
    EXPECT_EQ(b->at(x, y) & 0xFF, 0xFFU) << x << "," << y;
  }
  // The edge along the top is white at alpha 40; one pixel further in is the picture itself.
  EXPECT_EQ(a->at(780, 0), 0xFFFFFF28U);
  EXPECT_EQ(a->at(780, 1), 0xFFFFFF28U);  // d = -1.5 at scale 1.5: still within one DIP
  EXPECT_EQ(a->at(780, 2), b->at(780, 2));
  EXPECT_EQ(a->at(780, 2) & 0xFF, 0xFFU);
}

TEST(PngCompareTest, SaysWhereTwoPicturesDiffer) {
  RgbaPicture a{3, 2, std::vector<std::uint8_t>(24, 0)};
  RgbaPicture b = a;
  EXPECT_EQ(vx::testing::describe_difference(a, b), "");
  b.pixels[(1 * 3 + 2) * 4 + 0] = 9;  // (2, 1) red
  b.pixels[(0 * 3 + 1) * 4 + 3] = 5;  // (1, 0) alpha
  EXPECT_EQ(vx::testing::describe_difference(a, b),
            "2 pixels differ; the first at (1, 0) is RGBA 00000005 instead of 00000000; all lie in columns 1..2, "
            "rows 0..1");
  const RgbaPicture wide{4, 2, std::vector<std::uint8_t>(32, 0)};
  EXPECT_EQ(vx::testing::describe_difference(a, wide), "size 4 x 2 instead of 3 x 2");
}

struct Golden {
  const char* name;
  std::vector<std::string> args;
};

class ScreenshotGoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(ScreenshotGoldenTest, MatchesThePictureExactly) {
  const Golden& golden = GetParam();
  TempDir dir;
  const std::filesystem::path file = dir / "a.png";
  std::vector<std::string> args = {"--screenshot", file.string()};
  args.insert(args.end(), golden.args.begin(), golden.args.end());
  const ProcessResult result = run(k_binary, args);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const std::filesystem::path expected = k_golden_dir / (std::string(golden.name) + ".png");
  const char* update = std::getenv("VX_UPDATE_GOLDENS");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::copy_file(file, expected, std::filesystem::copy_options::overwrite_existing);
    GTEST_SKIP() << "wrote " << expected;
  }
  EXPECT_EQ(vx::testing::compare_png_files(expected, file), "") << "against " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    States, ScreenshotGoldenTest,
    ::testing::Values(Golden{"not_installed", {"--state", "not-installed"}},
                      Golden{"downloading", {"--state", "downloading"}}, Golden{"paused", {"--state", "paused"}},
                      Golden{"verifying", {"--state", "verifying"}}, Golden{"error", {"--state", "error"}},
                      Golden{"ready", {"--state", "ready"}},
                      Golden{"paused_hover_primary_first_install",
                             {"--state", "paused", "--progress", "0.61", "--hover", "primary", "--first-install"}},
                      Golden{"downloading_scale_2", {"--scale", "2"}},
                      Golden{"downloading_win7_fonts", {"--win7-fonts", "--hover", "folder"}},
                      Golden{"verifying_no_frame", {"--state", "verifying", "--no-frame", "--hover", "close"}}),
    [](const ::testing::TestParamInfo<Golden>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vx::app
