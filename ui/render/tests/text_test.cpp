/*
 * Exercises the font system and text layouts against the installed Inter files: face resolution,
 * black-weight emulation, role formats, pinned pixel measures, alignment, trailing whitespace,
 * ellipsis cutting, character-range boxes, drawing and glyph outlines. One FontSystem is built for
 * the whole suite and shared through the fixture, and tests that need other settings build their
 * own.
 */
#include "ui/render/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "ui/render/glyph_outline.h"
#include "ui/render/image.h"

// Pango loads the system's fontconfig configuration once per process on a thread of its own (our font map
// never uses it), and fontconfig keeps a few bytes of that parse for good; only that parse is excused. The
// system libraries have no frame pointers, so the sanitizer must unwind the slow way to see where a leak began.
extern "C" const char* __lsan_default_suppressions() { return "leak:XML_ParseBuffer\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// That thread hands its result over through GLib's own locks, which the thread sanitizer cannot see in the
// uninstrumented system libraries, so it would report the hand-over as races inside them.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libpangoft2-1.0.so.0\nrace:libfontconfig.so.1\n";
}

namespace vx::ui {
namespace {

// The default folder the shared FontSystem loads from, used to build the expected face paths.
const std::filesystem::path k_inter = FontSystem::k_inter_folder;

class Text : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(FontSystem::create(false, fonts_), k_ok); }
  static void TearDownTestSuite() { fonts_.reset(); }

  // Uses EXPECT rather than ASSERT, so a failed create is recorded and the empty layout is still
  // returned to the caller.
  static TextLayout lay_out(TextRole role, std::string_view text, double width, double scale) {
    TextLayout layout;
    EXPECT_EQ(TextLayout::create(*fonts_, fonts_->format(role), text, width, scale, layout), k_ok);
    return layout;
  }

  static std::unique_ptr<FontSystem> fonts_;
};
// Out-of-class definition of the static member; it stays null until SetUpTestSuite runs.
std::unique_ptr<FontSystem> Text::fonts_;

TEST_F(Text, OnlyTheProgramsOwnFacesAreEverChosen) {
  // DejaVu Sans must be installed so that resolving it to Inter below shows a system font is
  // passed over, not merely absent.
  ASSERT_TRUE(std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  struct Case {
    const char* family;
    int weight;
    const char* file;
  };
  for (const Case& c : {Case{"DejaVu Sans", 400, "Inter-Regular.otf"}, Case{"Inter", 600, "Inter-SemiBold.otf"},
                        Case{"Segoe UI", 700, "Inter-Bold.otf"}, Case{"Inter", 900, "Inter-Black.otf"},
                        Case{"monospace", 400, "Inter-Regular.otf"}, Case{"Inter", 500, "Inter-Regular.otf"},
                        Case{"Inter Display", 700, "Inter-Bold.otf"}}) {
    // The family never matters, and a weight without a face of its own goes to a loaded one: 500
    // resolves to Regular, while 900 finds Black.
    EXPECT_EQ(fonts_->face_file(c.family, c.weight), (k_inter / c.file).string()) << c.family << " " << c.weight;
  }
  EXPECT_TRUE(fonts_->black_exact());
  EXPECT_FALSE(fonts_->emulates_black());
  EXPECT_EQ(fonts_->format(TextRole::logo).weight, FontWeight::black);
}

TEST_F(Text, TheBlackWeightIsEmulatedWhenAskedOrMissing) {
  std::unique_ptr<FontSystem> asked;
  ASSERT_EQ(FontSystem::create(true, asked), k_ok);
  EXPECT_TRUE(asked->black_exact());
  EXPECT_TRUE(asked->emulates_black());
  // Asking for emulation keeps Black loaded but gives the logo the bold face at the same size of
  // 34.
  EXPECT_EQ(asked->format(TextRole::logo), (TextFormat{FontWeight::bold, 34, TextAlign::leading, false}));

  // The process id keeps the folder apart from other runs of this test at the same time; any
  // leftover from an earlier run is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("vx_fonts_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* name : {"Inter-Regular.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"}) {
    // Links to the real files, leaving out Inter-Black, so the folder holds exactly the three
    // required faces.
    std::filesystem::create_symlink(k_inter / name, dir / name);
  }
  std::unique_ptr<FontSystem> without_black;
  ASSERT_EQ(FontSystem::create(false, without_black, dir), k_ok);
  EXPECT_FALSE(without_black->black_exact());
  EXPECT_TRUE(without_black->emulates_black());
  // With no Black face, a request for weight 900 falls back to the bold file.
  EXPECT_EQ(without_black->face_file("Inter", 900), (dir / "Inter-Bold.otf").string());

  // Dropping a required face makes create fail with k_invalid_data and leave its output null.
  std::filesystem::remove(dir / "Inter-SemiBold.otf");
  std::unique_ptr<FontSystem> broken;
  EXPECT_EQ(FontSystem::create(false, broken, dir), k_invalid_data);
  EXPECT_EQ(broken, nullptr);
  std::filesystem::remove_all(dir);
}

TEST_F(Text, FormatsOfTheRoles) {
  struct Case {
    TextRole role;
    TextFormat format;
  };
  using enum FontWeight;
  for (const Case& c : {Case{TextRole::caption_title, {semibold, 12, TextAlign::leading, false}},
                        Case{TextRole::server_line, {semibold, 11, TextAlign::leading, false}},
                        Case{TextRole::percentage, {bold, 16, TextAlign::trailing, false}},
                        Case{TextRole::detail_2, {regular, 12, TextAlign::leading, false}},
                        Case{TextRole::button_label, {bold, 15, TextAlign::centre, false}},
                        Case{TextRole::links, {regular, 12, TextAlign::leading, false}},
                        Case{TextRole::status_16, {semibold, 16, TextAlign::leading, false}},
                        Case{TextRole::status_13, {semibold, 13, TextAlign::leading, false}},
                        Case{TextRole::status_12, {semibold, 12, TextAlign::leading, true}}}) {
    EXPECT_EQ(fonts_->format(c.role), c.format) << static_cast<int>(c.role);
  }
}

// Measured once with these fonts and pinned: whole pixels at every scale, the same on every run.
TEST_F(Text, MeasuresArePinned) {
  struct Case {
    TextRole role;
    const char* text;
    double scale;
    double width;     // pixels
    double height;    // pixels
    double baseline;  // pixels
  };
  const Case cases[] = {
      {TextRole::button_label, "INSTALL", 1.0, 64, 19, 15},
      {TextRole::button_label, "INSTALL", 1.5, 96, 28, 22},
      {TextRole::button_label, "INSTALL", 2.0, 126, 38, 30},
      {TextRole::status_16, "Checking for updates", 1.25, 209, 25, 20},
      {TextRole::logo, "VEXA", 1.0, 101, 42, 33},
  };
  for (const Case& c : cases) {
    // Laid out twice to show that the measures are exactly the same each time, not only close.
    TextLayout a = lay_out(c.role, c.text, 2000, c.scale);
    TextLayout b = lay_out(c.role, c.text, 2000, c.scale);
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.baseline(), b.baseline());
    // Measures come back in DIPs; times the scale they must be whole pixels, e.g. INSTALL at 1.5
    // is about 96 pixels, so 64 DIPs.
    const double px = a.width() * c.scale;
    EXPECT_EQ(px, std::round(px));
    EXPECT_NEAR(px, c.width, 1.0) << c.text << " at " << c.scale;
    EXPECT_NEAR(a.height() * c.scale, c.height, 1.0) << c.text << " at " << c.scale;
    EXPECT_NEAR(a.baseline() * c.scale, c.baseline, 1.0) << c.text << " at " << c.scale;
  }
}

TEST_F(Text, KerningIsOff) {
  // Inter kerns "AV" and "To"; with kerning off a pair is exactly as wide as its letters.
  for (const char* pair : {"AV", "To", "VA"}) {
    const std::string text(pair);
    const double whole = lay_out(TextRole::status_16, text, 2000, 1.0).width();
    const double parts = lay_out(TextRole::status_16, text.substr(0, 1), 2000, 1.0).width() +
                         lay_out(TextRole::status_16, text.substr(1), 2000, 1.0).width();
    EXPECT_EQ(whole, parts) << pair;
  }
}

TEST_F(Text, AlignmentWithinTheLayoutWidth) {
  for (double scale : {1.0, 1.25, 1.5, 2.0}) {
    const TextLayout percent = lay_out(TextRole::percentage, "42%", 200, scale);
    // Trailing text ends at the layout width within half a pixel, because its left edge is snapped
    // to whole pixels; at scale 2.0 that is 0.25 DIPs.
    EXPECT_NEAR(percent.left() + percent.width(), 200, 0.5 / scale + 1e-9) << scale;
    const TextLayout label = lay_out(TextRole::button_label, "INSTALL", 180, scale);
    EXPECT_NEAR(label.left(), (180 - label.width()) / 2, 0.5 / scale + 1e-9) << scale;
    EXPECT_EQ(std::fmod(label.left() * scale, 1.0), 0.0) << "whole pixels";
    const TextLayout leading = lay_out(TextRole::links, "Repair files", 2000, scale);
    EXPECT_EQ(leading.left(), 0.0);
  }
  // Too wide for its box: trailing text overflows to the left.
  const TextLayout wide = lay_out(TextRole::percentage, "100000000000000%", 20, 1.0);
  EXPECT_LT(wide.left(), 0.0);
}

TEST_F(Text, TrailingWhitespaceAndFits) {
  const TextLayout plain = lay_out(TextRole::logo, "VEXA", 2000, 1.0);
  const TextLayout spaced = lay_out(TextRole::logo, "VEXA ", 2000, 1.0);
  EXPECT_EQ(spaced.width(), plain.width());
  EXPECT_GT(spaced.width_with_trailing_whitespace(), plain.width());
  EXPECT_EQ(plain.width_with_trailing_whitespace(), plain.width());
  EXPECT_TRUE(plain.fits(plain.width()));
  // fits is inclusive: exactly the text's width fits, a hundredth less does not.
  EXPECT_FALSE(plain.fits(plain.width() - 0.01));
  EXPECT_GT(plain.baseline(), 0.0);
  EXPECT_LT(plain.baseline(), plain.height());
}

TEST_F(Text, TheSmallestStatusFormatCutsWithAnEllipsis) {
  const std::string text = "Downloading the release from the second mirror of the content network, attempt 3";
  const TextLayout full = lay_out(TextRole::status_12, text, 4000, 1.5);
  // Guards the premise: at scale 1.5 the whole text is wider than the 300 DIP box.
  ASSERT_GT(full.width(), 300);
  const TextLayout cut = lay_out(TextRole::status_12, text, 300, 1.5);
  EXPECT_LE(cut.width(), 300.0);
  // The cut text fills most of the box, so it is cut near the end rather than to a stub, and it
  // keeps the line's baseline.
  EXPECT_GT(cut.width(), 280.0);
  EXPECT_EQ(cut.baseline(), full.baseline());
  // The other formats never cut.
  const TextLayout uncut = lay_out(TextRole::status_13, text, 300, 1.5);
  EXPECT_GT(uncut.width(), 300);
}

TEST_F(Text, BoxesOfCharacterRanges) {
  // Ranges count characters, not bytes: the middle dot is two UTF-8 bytes but one character, so
  // "Repair files" is {0, 12} and, after space, space, dot, space, space, "Change folder" is {17,
  // 13}.
  const std::string links = "Repair files  \u00B7  Change folder";
  for (double scale : {1.0, 1.5}) {
    const TextLayout layout = lay_out(TextRole::links, links, 2000, scale);
    const TextBox repair = layout.range_box({0, 12});
    const TextBox change = layout.range_box({17, 13});
    EXPECT_EQ(repair.left, 0.0);
    EXPECT_EQ(repair.right, lay_out(TextRole::links, "Repair files", 2000, scale).width());
    EXPECT_EQ(change.right, layout.width());
    // Laid out alone, the word may land on slightly different pixels, so its span is compared
    // within one pixel.
    EXPECT_NEAR(change.right - change.left, lay_out(TextRole::links, "Change folder", 2000, scale).width(),
                1.0 / scale);
    EXPECT_GT(change.left, repair.right + 10);
    EXPECT_EQ(repair.top, 0.0);
    EXPECT_EQ(repair.bottom, layout.height());
    EXPECT_EQ(change.bottom, layout.height());
    // An empty range gives a zero-width box where character 12 begins, which is the end of "Repair
    // files".
    const TextBox none = layout.range_box({12, 0});
    EXPECT_EQ(none.left, repair.right);
    EXPECT_EQ(none.right, none.left);
    // A range running past the end is cut at the text's right edge.
    const TextBox past = layout.range_box({25, 100});
    EXPECT_EQ(past.right, layout.width());
  }
}

TEST_F(Text, RefusesTextThatIsNotUtf8) {
  TextLayout layout;
  EXPECT_EQ(TextLayout::create(*fonts_, fonts_->format(TextRole::links), "bad \xFF", 100, 1, layout), k_invalid_data);
  EXPECT_TRUE(layout.empty());
}

// Renders the layout at (2, 3) DIPs in opaque white onto a fresh image of the given pixel size,
// through a context scaled from DIPs to pixels.
Image draw_text(const TextLayout& layout, double scale, int width, int height) {
  Image image;
  EXPECT_EQ(allocate_image(width, height, image), k_ok);
  SurfacePtr surface = image_surface(image);
  ContextPtr cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), scale, scale);
  layout.draw(cr.get(), 2, 3, Rgba{1, 1, 1, 1});
  // Makes cairo finish pending drawing into the image memory before the pixels are read.
  cairo_surface_flush(surface.get());
  return image;
}

TEST_F(Text, DrawsGreyscaleInsideItsBoxTheSameEveryTime) {
  const double scale = 1.5;
  TextLayout layout = lay_out(TextRole::button_label, "INSTALL", 100, scale);
  const Image a = draw_text(layout, scale, 200, 60);
  const Image b = draw_text(layout, scale, 200, 60);
  EXPECT_EQ(a.pixels, b.pixels);
  int inked = 0;
  int min_x = 1000;
  int max_x = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::uint8_t* p = a.row(y) + x * 4;
      if (p[3] == 0) continue;
      ++inked;
      // White at coverage a is stored premultiplied as (a, a, a, a); any colour fringe would mean
      // subpixel antialiasing.
      ASSERT_TRUE(p[0] == p[3] && p[1] == p[3] && p[2] == p[3]) << "greyscale antialiasing, white";
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      // The ink stays within the line box drawn at y = 3 DIPs, with one pixel of slack on each
      // side; at scale 1.5 nothing lies above pixel row 3.5.
      ASSERT_GE(y, 3 * scale - 1);
      ASSERT_LE(y, (3 + layout.height()) * scale + 1);
    }
  }
  EXPECT_GT(inked, 100);
  EXPECT_GE(min_x, std::floor((2 + layout.left()) * scale) - 1);
  EXPECT_LE(max_x, std::ceil((2 + layout.left() + layout.width()) * scale) + 1);

  // Underlining a range draws more and changes no measure.
  const double width = layout.width();
  const std::vector<TextRange> underline{{0, 3}};
  layout.set_underlines(underline);
  EXPECT_EQ(layout.width(), width);
  // Underlining the first three characters must add ink; clearing the ranges must restore the
  // exact original pixels.
  EXPECT_NE(draw_text(layout, scale, 200, 60).pixels, a.pixels);
  layout.set_underlines({});
  EXPECT_EQ(draw_text(layout, scale, 200, 60).pixels, a.pixels);
}

TEST_F(Text, OutlinesOfAWord) {
  for (double scale : {1.0, 1.25, 1.5}) {
    const TextLayout layout = lay_out(TextRole::logo, "VEXA", 2000, scale);
    std::vector<GlyphRunOutline> runs;
    ASSERT_EQ(GlyphOutliner::outline(layout, 1.0, runs), k_ok);
    ASSERT_EQ(runs.size(), 1u);
    const GlyphRunOutline& run = runs[0];
    ASSERT_NE(run.path, nullptr);
    EXPECT_GT(run.path->num_data, 20);
    // The run's advance exceeds the layout's width with trailing whitespace by exactly 4 DIPs.
    EXPECT_NEAR(run.advance, layout.width_with_trailing_whitespace() + 4.0, 1e-9);
    EXPECT_EQ(run.origin_x, 0.0);
    EXPECT_NEAR(run.origin_y, layout.baseline(), 0.5 / scale + 1e-9);
    EXPECT_EQ(std::fmod(run.origin_y * scale, 1.0), 0.0);
    EXPECT_NEAR(run.cap_height, 34 * 0.727, 0.5);  // Inter's caps are about 0.727 em tall

    // Every point lies within the cap height above the baseline and within the advance.
    double top = 0;
    double right = 0;
    // Walks cairo's path data: each element starts with a header whose length counts the header
    // and its points, so the points are at i + 1 to i + length - 1.
    for (int i = 0; i < run.path->num_data; i += run.path->data[i].header.length) {
      for (int j = 1; j < run.path->data[i].header.length; ++j) {
        // y grows downward from the baseline, so the highest point has the most negative y.
        top = std::min(top, run.path->data[i + j].point.y);
        right = std::max(right, run.path->data[i + j].point.x);
      }
    }
    EXPECT_NEAR(-top, run.cap_height, 1.0);
    EXPECT_LE(right, run.advance);
    // The ink reaches within 8 DIPs of the advance, so the path spans the whole word.
    EXPECT_GT(right, run.advance - 8);
  }
  std::vector<GlyphRunOutline> none;
  EXPECT_EQ(GlyphOutliner::outline(TextLayout{}, 1.0, none), k_fail);
}

}  // namespace
}  // namespace vx::ui
