// The renderer on a uniform grey background, where the blur changes nothing and every pixel can be worked out
// from the composition and painting rules by hand.
#include "ui/scene/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// Pango parses the system's fontconfig configuration once per process, and fontconfig keeps a few bytes of that
// parse for good; only that parse is excused. The system libraries have no frame pointers, so the sanitizer must
// unwind the slow way to see where a leak began.
extern "C" const char* __lsan_default_suppressions() { return "leak:XML_ParseBuffer\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// Pango's configuration thread hands its result over through GLib's own locks, which the thread sanitizer cannot
// see in the uninstrumented system libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libpangoft2-1.0.so.0\nrace:libfontconfig.so.1\n";
}

namespace vx::ui {
namespace {

constexpr std::uint32_t k_grey = 128;

[[maybe_unused]] std::uint32_t bgra(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return 0xFF000000U | r << 16 | g << 8 | b;
}

Image uniform_image(int width, int height, std::uint32_t level) {
  Image image;
  EXPECT_EQ(allocate_image(width, height, image), k_ok);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = static_cast<std::uint8_t>(level);
    image.pixels[i + 3] = 255;
  }
  return image;
}

std::uint32_t pixel(const Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + x * 4;
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// The smallest box holding every pixel where `a` and `b` differ, in pixels [left, right) x [top, bottom).
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  [[nodiscard]] bool empty() const { return right <= left; }
};

[[maybe_unused]] PixelBox difference_box(const Image& a, const Image& b, const RectF& within = {0, 0, 1e9, 1e9}) {
  PixelBox box{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (!within.contains(x + 0.5, y + 0.5) || pixel(a, x, y) == pixel(b, x, y)) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  if (box.right == 0) return {};
  return box;
}

ViewModel downloading_view() {
  ViewModel view;
  view.status_text = "Downloading Part 4 of 15";
  view.detail_1 = "23.4%";
  view.detail_2 = "4.23 GB of 18.1 GB \u00B7 4.2 MB/s";
  view.progress = 0.234F;
  view.button_label = "PAUSE";
  view.action = ButtonAction::pause;
  view.show_repair = true;
  return view;
}

class RendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RendererSources sources;
    sources.background = uniform_image(2080, 1008, k_grey);
    sources.embedded_accent = false;
    renderer_ = new Renderer(std::move(sources));
    ASSERT_EQ(renderer_->init_resources(false), k_ok);
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(renderer_->set_scale(1.0, false), k_ok); }

  static PaintState paint_state(float progress = 0.234F) {
    PaintState state;
    state.progress = progress;
    state.button_color = colour_from_rgb(0xFF6B1A);
    return state;
  }

  static Image paint(const ViewModel& view, const PaintState& state) {
    Image image;
    EXPECT_EQ(allocate_image(renderer_->scene().width, renderer_->scene().height, image), k_ok);
    EXPECT_EQ(renderer_->paint(image, view, state), k_ok);
    return image;
  }

  static Renderer* renderer_;
};
Renderer* RendererTest::renderer_ = nullptr;

TEST_F(RendererTest, SceneLayersOnGrey) {
  // 128 everywhere before the layers; each expectation is the rounded result of the layer's formula.
  struct Case {
    int x;
    int y;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      // k = 0.55 (1 - (0.5 / 70)^1.6) = 0.549797: 128 (1 - k) + 10 k = 63.12, blue 128 (1 - k) + 14 k = 65.32
      {800, 0, bgra(63, 63, 65), "top band, first row"},
      // k = 0.364403: 84.9995 and 86.46
      {800, 35, bgra(85, 85, 86), "top band, middle"},
      // k = 0.006272: 127.26 and 127.28
      {800, 69, bgra(127, 127, 127), "top band, last row"},
      {800, 70, bgra(128, 128, 128), "below the top band"},
      {500, 200, bgra(128, 128, 128), "the open picture"},
      // k = 0.35 (0.5 / 72)^1.6 = 0.000126
      {500, 300, bgra(128, 128, 128), "band above the panel, first row"},
      // k = 0.35 (36.5 / 72)^1.6 = 0.118033: 114.07 and 114.54
      {500, 336, bgra(114, 114, 115), "band above the panel, middle"},
      // k = 0.346119: 87.16 and 88.54
      {500, 371, bgra(87, 87, 89), "band above the panel, last row"},
      // tint 0.22 * 128 + 7.8 = 35.96 -> 36, blue 0.22 * 128 + 10.92 = 39.08 -> 39; edge 0.89 * 36 + 28.05 = 60.09,
      // 0.89 * 39 + 28.05 = 62.76
      {500, 372, bgra(60, 60, 63), "light edge, the panel's first row"},
      {500, 373, bgra(36, 36, 39), "tinted panel"},
      {1039, 503, bgra(36, 36, 39), "tinted panel, last pixel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pixel(renderer_->scene(), c.x, c.y), c.expected) << std::hex << pixel(renderer_->scene(), c.x, c.y);
  }
}

TEST_F(RendererTest, TheLightEdgeIsOneDipThickAtEveryScale) {
  struct Case {
    double scale;
    int panel_top;
    int edge_rows;
  };
  for (const Case& c : {Case{1.5, 558, 2}, Case{2.0, 744, 2}, Case{1.25, 465, 1}}) {
    SCOPED_TRACE(c.scale);
    ASSERT_EQ(renderer_->set_scale(c.scale, false), k_ok);
    const Image& scene = renderer_->scene();
    EXPECT_EQ(pixel(scene, 600, c.panel_top + c.edge_rows - 1), bgra(60, 60, 63));
    EXPECT_EQ(pixel(scene, 600, c.panel_top + c.edge_rows), bgra(36, 36, 39));
    EXPECT_NE(pixel(scene, 600, c.panel_top - 1), bgra(36, 36, 39));
  }
}

TEST_F(RendererTest, PaintedColours) {
  const Rgba hovered = colour_from_rgb(k_button_hovered_rgb);
  struct Case {
    float progress;
    HitTarget lit;
    std::optional<Rgba> button;
    int x;
    int y;
    std::uint32_t expected;
    const char* why;
  };
  const std::uint32_t accent = bgra(255, 107, 26);
  // The track is white at 13 % over the panel: 36 * 0.87 + 255 * 0.13 = 64.47, 39 * 0.87 + 33.15 = 67.08.
  const std::uint32_t track = bgra(64, 64, 67);
  const std::uint32_t panel = bgra(36, 36, 39);
  const Case cases[] = {
      {0.0F, HitTarget::none, {}, 400, 440, track, "empty track"},
      {0.0F, HitTarget::none, {}, 27, 440, panel, "nothing left of the track"},
      {0.5F, HitTarget::none, {}, 410, 440, accent, "half: the fill ends at 28 + 386 = 414"},
      {0.5F, HitTarget::none, {}, 414, 440, track, "half: the first column past the fill"},
      {1.0F, HitTarget::none, {}, 796, 440, accent, "full: the fill reaches the track's end at 800"},
      {1.0F, HitTarget::none, {}, 800, 440, panel, "full: nothing past 800"},
      {0.234F, HitTarget::none, {}, 205, 438, accent, "0.234: the fill ends at 28 + 180.6"},
      {0.234F, HitTarget::none, {}, 209, 440, track, "0.234: the first column past the fill"},
      {0.234F, HitTarget::none, {}, 836, 426, accent, "the button in the accent colour"},
      {0.234F, HitTarget::none, hovered, 836, 426, bgra(255, 133, 64), "the button in the hovered colour"},
      // Row 35 of the top band is (85, 85, 86); white at 10 %: 85 * 0.9 + 25.5 = 102, 86 * 0.9 + 25.5 = 102.9.
      {0.234F, HitTarget::none, {}, 925, 35, bgra(85, 85, 86), "settings cell, not lit"},
      {0.234F, HitTarget::settings, {}, 925, 35, bgra(102, 102, 103), "settings cell lit"},
      {0.234F, HitTarget::minimize, {}, 965, 35, bgra(102, 102, 103), "minimize cell lit"},
      {0.234F, HitTarget::close, {}, 1035, 35, bgra(232, 17, 35), "close cell lit: opaque red"},
      {0.234F, HitTarget::settings, {}, 965, 35, bgra(85, 85, 86), "one lit cell leaves its neighbour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PaintState state = paint_state(c.progress);
    if (c.button) state.button_color = *c.button;
    state.settings_level = c.lit == HitTarget::settings ? 1.0F : 0.0F;
    state.minimize_level = c.lit == HitTarget::minimize ? 1.0F : 0.0F;
    state.close_level = c.lit == HitTarget::close ? 1.0F : 0.0F;
    const Image image = paint(downloading_view(), state);
    EXPECT_EQ(pixel(image, c.x, c.y), c.expected) << std::hex << pixel(image, c.x, c.y);
  }
}

TEST_F(RendererTest, TheFillEndsWhereTheProgressSays) {
  // Each fill's last fully covered column is accent, the column where it ends is partly covered (between accent
  // and track), and the next one is track only.
  const std::uint32_t accent = bgra(255, 107, 26);
  const std::uint32_t track = bgra(64, 64, 67);
  for (const float progress : {0.25F, 0.5F, 0.75F}) {
    SCOPED_TRACE(progress);
    const double end = 28.0 + progress * 772.0;  // 221, 414, 607: whole columns
    const Image image = paint(downloading_view(), paint_state(progress));
    const int last = static_cast<int>(end) - 1;
    EXPECT_EQ(pixel(image, last - 3, 440), accent);
    EXPECT_NE(pixel(image, last, 437), accent);  // the rounded corner
    EXPECT_EQ(pixel(image, last + 1, 440), track);
  }
}

TEST_F(RendererTest, ATinyProgressDrawsOnlyTheTrack) {
  const Image empty = paint(downloading_view(), paint_state(0.0F));
  const Image tiny = paint(downloading_view(), paint_state(0.00005F));  // 0.0386 DIPs: below 0.05
  EXPECT_TRUE(difference_box(empty, tiny).empty());
  const Image sliver = paint(downloading_view(), paint_state(0.0001F));  // 0.0772 DIPs: drawn
  const PixelBox box = difference_box(empty, sliver);
  EXPECT_EQ(box.left, 28);
  EXPECT_EQ(box.right, 29);
}

TEST_F(RendererTest, TextsLieInTheirLayoutBoxes) {
  struct Case {
    Renderer::Slot slot;
    double x;
    double y;
    void (*remove)(ViewModel&);
    bool descends;  // the text has letters that reach below the baseline
    const char* why;
  };
  const Case cases[] = {
      {Renderer::Slot::percentage, 600, 405, [](ViewModel& v) { v.detail_1.clear(); }, false,
       "percentage, ends at 800"},
      {Renderer::Slot::status_line, 28, 404, [](ViewModel& v) { v.status_text.clear(); }, true, "status line"},
      {Renderer::Slot::detail_2, 28, 453, [](ViewModel& v) { v.detail_2.clear(); }, true, "detail 2"},
      {Renderer::Slot::button_label, 832, -1, [](ViewModel& v) { v.button_label.clear(); }, false,
       "button label, its baseline at 429.25"},
  };
  const Image full = paint(downloading_view(), paint_state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ViewModel without = downloading_view();
    c.remove(without);
    const PixelBox ink = difference_box(full, paint(without, paint_state()));
    paint(downloading_view(), paint_state());
    const TextLayout* layout = renderer_->layout(c.slot);
    ASSERT_NE(layout, nullptr);
    // The label is placed by its baseline at 429.25.
    const double y = c.y >= 0 ? c.y : 429.25 - layout->baseline();
    const double left = c.x + layout->left();
    const double right = left + layout->width();
    EXPECT_GE(ink.left, std::floor(left));
    EXPECT_LE(ink.left, left + 2.0);
    EXPECT_LE(ink.right, std::ceil(right) + 1);
    EXPECT_GE(ink.right, right - 2.0);
    EXPECT_GE(ink.top, std::floor(y));
    EXPECT_LE(ink.bottom, std::ceil(y + layout->height()));
    // Capitals and digits end on the pixel row that holds the baseline, or the next one for the slight overshoot of
    // round letters when the baseline falls on a pixel edge; descenders go further down.
    const double baseline_row_end = std::ceil(y + layout->baseline());
    EXPECT_GE(ink.bottom, baseline_row_end);
    if (c.descends) {
      EXPECT_GT(ink.bottom, baseline_row_end);
    } else {
      EXPECT_LE(ink.bottom, baseline_row_end + 1);
    }
  }
  // The percentage ends at x 800 whatever its length.
  EXPECT_NEAR(600.0 + renderer_->layout(Renderer::Slot::percentage)->left() +
                  renderer_->layout(Renderer::Slot::percentage)->width(),
              800.0, 0.5);
}

TEST_F(RendererTest, AShrunkStatusLineKeepsItsBaseline) {
  ViewModel view = downloading_view();
  view.status_text = "AAAA";
  const Image short_text = paint(view, paint_state());
  const double baseline_16 = renderer_->status_top() + renderer_->layout(Renderer::Slot::status_line)->baseline();
  EXPECT_EQ(renderer_->status_top(), 404.0);
  EXPECT_EQ(renderer_->layout(Renderer::Slot::status_line)->format().size, 16.0);

  struct Case {
    int count;
    double size;
  };
  // The room is 800 - the percentage's width - 24 - 28, about 700 DIPs: 62 capitals fit only at 15 DIPs, 67 at 14,
  // 74 at 13, and 200 not even at 12, which then ends in an ellipsis.
  for (const Case& c : {Case{62, 15.0}, Case{67, 14.0}, Case{74, 13.0}, Case{200, 12.0}}) {
    SCOPED_TRACE(c.count);
    view.status_text = std::string(c.count, 'A');
    const Image image = paint(view, paint_state());
    const TextLayout* status = renderer_->layout(Renderer::Slot::status_line);
    EXPECT_EQ(status->format().size, c.size);
    EXPECT_DOUBLE_EQ(renderer_->status_top() + status->baseline(), baseline_16);
    const double room = 800.0 - renderer_->layout(Renderer::Slot::percentage)->width() - 24.0 - 28.0;
    EXPECT_LE(status->width(), room);
    // The capitals stand on the same pixel row as the short text's.
    const PixelBox a = difference_box(short_text, paint(ViewModel{}, paint_state()), {28, 395, 600, 436});
    const PixelBox b = difference_box(image, paint(ViewModel{}, paint_state()), {28, 395, 600, 436});
    EXPECT_EQ(a.bottom, b.bottom);
  }
}

TEST_F(RendererTest, LinksUnderlineOnHoverAndHideRepair) {
  const RectF repair = renderer_->link_rects()[0];
  const RectF folder = renderer_->link_rects()[1];
  EXPECT_LT(repair.right, folder.left);
  EXPECT_DOUBLE_EQ(repair.left, 836.0);  // 838 grown by 2
  EXPECT_DOUBLE_EQ(repair.top, 460.0);

  ViewModel shown = downloading_view();
  ViewModel hidden = downloading_view();
  hidden.show_repair = false;
  PaintState hover_repair = paint_state();
  hover_repair.hover = HitTarget::repair;
  PaintState hover_folder = paint_state();
  hover_folder.hover = HitTarget::folder;

  const Image plain = paint(shown, paint_state());
  const PixelBox repair_line = difference_box(plain, paint(shown, hover_repair));
  EXPECT_FALSE(repair_line.empty());
  EXPECT_GE(repair_line.left, repair.left);
  EXPECT_LE(repair_line.right, repair.right);
  const PixelBox folder_line = difference_box(plain, paint(shown, hover_folder));
  EXPECT_FALSE(folder_line.empty());
  EXPECT_GE(folder_line.left, folder.left);
  EXPECT_LE(folder_line.right, folder.right);

  // Hidden, "Repair files" is gone and cannot be underlined; "Change folder" stays exactly where it was.
  const Image without = paint(hidden, paint_state());
  const PixelBox gone = difference_box(plain, without);
  EXPECT_GE(gone.left, repair.left);
  EXPECT_LE(gone.right, folder.left);
  EXPECT_TRUE(difference_box(without, paint(hidden, hover_repair)).empty());
  EXPECT_EQ(difference_box(paint(shown, hover_folder), paint(hidden, hover_folder), folder).right, 0);
}

TEST_F(RendererTest, HitTargets) {
  ViewModel enabled = downloading_view();
  ViewModel disabled = downloading_view();
  disabled.button_enabled = false;
  disabled.show_repair = false;
  const RectF repair = renderer_->link_rects()[0];
  const RectF folder = renderer_->link_rects()[1];
  const double repair_x = (repair.left + repair.right) / 2.0;
  const double link_y = (folder.top + folder.bottom) / 2.0;
  struct Case {
    double x;
    double y;
    const ViewModel* view;
    HitTarget expected;
  };
  const Case cases[] = {
      {1039.9, 0, &enabled, HitTarget::close},
      {960, 35.9, &enabled, HitTarget::minimize},
      {999.9, 10, &enabled, HitTarget::minimize},
      {920, 10, &enabled, HitTarget::settings},
      {919.9, 10, &enabled, HitTarget::none},
      {940, 36, &enabled, HitTarget::none},
      {832, 400, &enabled, HitTarget::primary},
      {1011.9, 451.9, &enabled, HitTarget::primary},
      {1012, 420, &enabled, HitTarget::none},
      {900, 420, &disabled, HitTarget::none},
      {repair_x, link_y, &enabled, HitTarget::repair},
      {repair_x, link_y, &disabled, HitTarget::none},
      {folder.left, link_y, &disabled, HitTarget::folder},
      {folder.right, link_y, &enabled, HitTarget::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderer_->hit_test(c.x, c.y, *c.view), c.expected) << c.x << "," << c.y;
  }
}

TEST_F(RendererTest, DitheringIsOnlyAppliedWhenAsked) {
  ASSERT_EQ(renderer_->set_scale(1.0, true), k_ok);
  struct Case {
    int x;
    int y;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {800, 0, bgra(59, 61, 61), "(63, 63, 65) with m 0: red and blue -4, green -2"},
      {803, 0, bgra(64, 64, 66), "m 10: +1 each"},
      {800, 100, bgra(128, 128, 128), "between the bands"},
      {500, 336, bgra(110, 112, 111), "(114, 114, 115) with m 0"},
      {500, 400, bgra(32, 34, 35), "the panel (36, 36, 39) with m 0"},
      {501, 403, bgra(36, 36, 39), "m 7 (row 3, column 1): f = -0.03125 rounds to no change"},
      {503, 403, bgra(35, 35, 38), "m 5 (row 3, column 3): f = -0.15625, -1 each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pixel(renderer_->scene(), c.x, c.y), c.expected) << std::hex << pixel(renderer_->scene(), c.x, c.y);
  }
  const std::uint64_t dithered = renderer_->generation();
  ASSERT_EQ(renderer_->set_scale(1.0, false), k_ok);
  EXPECT_NE(renderer_->generation(), dithered);
  EXPECT_EQ(pixel(renderer_->scene(), 800, 0), bgra(63, 63, 65));
}

TEST(RendererLogoTest, ALogoPictureReplacesTheWordsAndTheServerLine) {
  // The brightest channel in the server line's rows below the logo picture's bottom (44 + 100 / 2 = 94).
  auto brightest_below_logo = [](const Image& image) {
    std::uint32_t most = 0;
    for (int y = 96; y < 108; ++y) {
      for (int x = 29; x < 250; ++x) most = std::max(most, (pixel(image, x, y) >> 16) & 0xFF);
    }
    return most;
  };
  Image logo;
  ASSERT_EQ(allocate_image(200, 100, logo), k_ok);
  for (std::size_t i = 0; i < logo.pixels.size(); i += 4) {
    logo.pixels[i + 2] = 255;  // opaque red
    logo.pixels[i + 3] = 255;
  }
  for (const bool with_logo : {false, true}) {
    SCOPED_TRACE(with_logo);
    RendererSources sources;
    sources.background = uniform_image(2080, 1008, k_grey);
    sources.embedded_accent = false;
    if (with_logo) sources.logo = logo;
    Renderer renderer(std::move(sources));
    ASSERT_EQ(renderer.init_resources(false), k_ok);
    ASSERT_EQ(renderer.set_scale(1.0, false), k_ok);
    Image image;
    ASSERT_EQ(allocate_image(1040, 504, image), k_ok);
    ASSERT_EQ(renderer.paint(image, downloading_view(), PaintState{}), k_ok);
    if (with_logo) {
      // Drawn at (26, 44) at half its pixel size: 100 x 50 DIPs.
      EXPECT_EQ(pixel(image, 27, 45), bgra(255, 0, 0));
      EXPECT_EQ(pixel(image, 124, 92), bgra(255, 0, 0));
      EXPECT_NE(pixel(image, 127, 70), bgra(255, 0, 0));
      EXPECT_LE(brightest_below_logo(image), k_grey);  // nothing brighter than the background
    } else {
      EXPECT_GT(brightest_below_logo(image), 200U);  // the server line's white text
    }
  }
}

TEST(RendererBuffersTest, ScalesSwapAndTheBackgroundIsCopiedAtScaleTwo) {
  // A noisy background: at scale 2 it is copied as it is, at 1.5 it is scaled down.
  Image background;
  ASSERT_EQ(allocate_image(2080, 1008, background), k_ok);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < background.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) background.pixels[i + c] = static_cast<std::uint8_t>(random() & 0xFF);
    background.pixels[i + 3] = 255;
  }
  RendererSources sources;
  sources.background = background;
  Renderer renderer(std::move(sources));
  ASSERT_EQ(renderer.init_resources(false), k_ok);

  ASSERT_EQ(renderer.set_scale(2.0, false), k_ok);
  const std::uint64_t at_2 = renderer.generation();
  // Rows 300..599 hold neither band nor shadow at scale 2.
  for (int y = 300; y < 600; y += 37) {
    for (int x = 0; x < 2080; x += 41) ASSERT_EQ(pixel(renderer.scene(), x, y), pixel(background, x, y));
  }

  ASSERT_EQ(renderer.set_scale(1.5, false), k_ok);
  Image scaled;
  ASSERT_EQ(scale_image(background, 1560, 756, scaled), k_ok);
  EXPECT_EQ(renderer.scene().width, 1560);
  EXPECT_EQ(renderer.scene().height, 756);
  for (int y = 250; y < 440; y += 17) {
    for (int x = 0; x < 1560; x += 29) ASSERT_EQ(pixel(renderer.scene(), x, y), pixel(scaled, x, y));
  }
  const std::uint64_t at_1_5 = renderer.generation();
  EXPECT_NE(at_1_5, at_2);

  // Back to 2: the previous buffer becomes current again; asking again changes nothing.
  ASSERT_EQ(renderer.set_scale(2.0, false), k_ok);
  EXPECT_NE(renderer.generation(), at_1_5);
  EXPECT_EQ(renderer.scene().width, 2080);
  EXPECT_EQ(pixel(renderer.scene(), 41, 300), pixel(background, 41, 300));
  const std::uint64_t back = renderer.generation();
  ASSERT_EQ(renderer.set_scale(2.0, false), k_ok);
  EXPECT_EQ(renderer.generation(), back);

  // A scale that gives no picture is refused and leaves the current buffer as it was.
  EXPECT_EQ(renderer.set_scale(0.0, false), k_invalid_data);
  EXPECT_EQ(renderer.set_scale(std::nan(""), false), k_invalid_data);
  EXPECT_EQ(renderer.generation(), back);
  EXPECT_EQ(renderer.scene().width, 2080);

  // A target of another size is refused.
  Image wrong;
  ASSERT_EQ(allocate_image(1040, 504, wrong), k_ok);
  EXPECT_EQ(renderer.paint(wrong, ViewModel{}, PaintState{}), k_invalid_data);
}

}  // namespace
}  // namespace vx::ui
