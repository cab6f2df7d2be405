// The made-up engine report and the frame state a screenshot shows.
#include "app/screenshot.h"

#include <gtest/gtest.h>

#include "core/text/messages.h"

namespace vx::ui {
namespace {

using app::ScreenshotOptions;
using app::ScreenshotState;
using core::EngineState;

// Sets only the output path, state, progress and first-install flag; every other option keeps its
// default.
ScreenshotOptions options_for(ScreenshotState state, std::optional<double> progress = std::nullopt,
                              bool first_install = false) {
  ScreenshotOptions options;
  options.output_png = "a.png";
  options.state = state;
  options.progress = progress;
  options.first_install = first_install;
  return options;
}

// Totals stay fixed at 18.1e9 download bytes, 26e9 disk bytes, 15 parts and 16546 files. The
// progress scales the counters: at 0.5, 9.05e9 bytes are downloaded, 13e9 are on disk and 8273
// files are done.
TEST(ScreenshotStatusTest, EveryStateWithAndWithoutAProgress) {
  struct Case {
    ScreenshotState state;
    std::optional<double> progress;
    EngineState engine_state;
    const char* phase;
    bool installed;
    std::uint64_t downloaded;
    std::uint64_t disk_done;
    std::uint32_t part;
    std::uint32_t files_done;
    double speed;
    std::int64_t eta_s;
    const char* why;
  };
  const Case cases[] = {
      {ScreenshotState::downloading, std::nullopt, EngineState::downloading, "download_part", false, 4'230'000'000,
       6'084'000'000, 4, 3871, 4'200'000, 3480, "defaults: f = 0.234, part trunc(3.51) + 1, files trunc(3871.8)"},
      {ScreenshotState::downloading, 0.5, EngineState::downloading, "download_part", false, 9'050'000'000,
       13'000'000'000, 8, 8273, 4'200'000, 2154, "half: eta trunc(9.05e9 / 4.2e6) = trunc(2154.8)"},
      {ScreenshotState::downloading, 1.0, EngineState::downloading, "download_part", false, 18'100'000'000,
       26'000'000'000, 15, 16546, 4'200'000, 0, "done: the part stays at 15"},
      {ScreenshotState::downloading, 0.0, EngineState::downloading, "download_part", false, 0, 0, 1, 0, 4'200'000, 4309,
       "nothing yet: eta trunc(18.1e9 / 4.2e6) = trunc(4309.5)"},
      {ScreenshotState::not_installed, std::nullopt, EngineState::idle, "", false, 0, 0, 0, 0, 0, -1,
       "not installed: counters and speed 0, eta forming"},
      {ScreenshotState::paused, std::nullopt, EngineState::paused, "paused", false, 4'230'000'000, 6'084'000'000, 4,
       3871, 0, -2, "paused: speed 0, no eta"},
      {ScreenshotState::verifying, std::nullopt, EngineState::verifying, "verifying", true, 18'100'000'000,
       18'900'000'000, 15, 3871, 412'000'000, 17, "verifying: 0.72692... of 26e9, eta trunc(7.1e9 / 412e6)"},
      {ScreenshotState::verifying, 0.25, EngineState::verifying, "verifying", true, 18'100'000'000, 6'500'000'000, 15,
       4136, 412'000'000, 47, "verifying a quarter: eta trunc(19.5e9 / 412e6) = trunc(47.3)"},
      {ScreenshotState::error, std::nullopt, EngineState::error, "", false, 4'230'000'000, 6'084'000'000, 4, 3871, 0,
       -2, "error: phase unchanged"},
      {ScreenshotState::ready, 0.1, EngineState::ready, "", true, 18'100'000'000, 26'000'000'000, 15, 16546, 0, -2,
       "ready: everything done whatever the progress"},
  };
  // Each case's why string is the trace printed on failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // first_install is false in every case, which is why show_repair is expected true throughout.
    const UiState ui = screenshot_ui_state(options_for(c.state, c.progress));
    EXPECT_EQ(ui.state, c.engine_state);
    EXPECT_EQ(ui.status.phase, c.phase);
    EXPECT_EQ(ui.installed, c.installed);
    EXPECT_TRUE(ui.show_repair);
    EXPECT_EQ(ui.status.downloaded_bytes, c.downloaded);
    // The totals do not depend on the state or the progress.
    EXPECT_EQ(ui.status.download_bytes, 18'100'000'000U);
    EXPECT_EQ(ui.status.disk_done_bytes, c.disk_done);
    EXPECT_EQ(ui.status.disk_total_bytes, 26'000'000'000U);
    EXPECT_EQ(ui.status.part, c.part);
    EXPECT_EQ(ui.status.parts, 15U);
    EXPECT_EQ(ui.status.files_done, c.files_done);
    EXPECT_EQ(ui.status.files_total, 16546U);
    EXPECT_EQ(ui.status.speed, c.speed);
    // The table uses -1 with the "eta forming" case and -2 where it says "no eta".
    EXPECT_EQ(ui.status.eta_s, c.eta_s);
    EXPECT_FALSE(ui.status.playable);
    // An error is present in the error state and only there.
    EXPECT_EQ(ui.error.has_value(), c.engine_state == EngineState::error);
  }
}

TEST(ScreenshotStatusTest, ErrorAndFirstInstall) {
  const UiState error = screenshot_ui_state(options_for(ScreenshotState::error));
  ASSERT_TRUE(error.error.has_value());
  // The error state always uses VX-NET-001 as a retryable error with empty text fields.
  EXPECT_EQ(*error.error, (core::EngineError{"VX-NET-001", "", true, ""}));
  const ViewModel view = build_view_model(error);
  // The view shows the error text with the flag false and puts the code line in detail_2.
  EXPECT_EQ(view.status_text, core::error_text("VX-NET-001", false));
  EXPECT_EQ(view.detail_2, core::error_code_line("VX-NET-001"));

  // The repair link follows the option alone, also for an installed game.
  EXPECT_FALSE(screenshot_ui_state(options_for(ScreenshotState::ready, std::nullopt, true)).show_repair);
  // Hidden for a downloading state as well, so the state has no effect here.
  EXPECT_FALSE(screenshot_ui_state(options_for(ScreenshotState::downloading, std::nullopt, true)).show_repair);
}

// Every case uses progress 0.6. Only an enabled primary button changes colour when hovered; a
// hovered icon goes to level 1 and the others stay at 0.
TEST(ScreenshotPaintStateTest, HoverChoosesTheButtonColourAndHighlights) {
  // The test passes the accent colour in itself rather than taking it from the view.
  const Rgba accent = colour_from_rgb(0xFF6B1A);
  const Rgba hovered = colour_from_rgb(k_button_hovered_rgb);
  struct Case {
    ScreenshotState state;
    HitTarget hover;
    Rgba button;
    float settings;
    float minimize;
    float close;
    const char* why;
  };
  const Case cases[] = {
      {ScreenshotState::downloading, HitTarget::primary, hovered, 0, 0, 0, "enabled button hovered"},
      {ScreenshotState::verifying, HitTarget::primary, accent, 0, 0, 0, "a disabled button keeps the accent"},
      {ScreenshotState::downloading, HitTarget::none, accent, 0, 0, 0, "nothing hovered"},
      {ScreenshotState::paused, HitTarget::settings, accent, 1, 0, 0, "settings icon"},
      {ScreenshotState::paused, HitTarget::minimize, accent, 0, 1, 0, "minimize icon"},
      {ScreenshotState::ready, HitTarget::close, accent, 0, 0, 1, "close icon"},
      {ScreenshotState::ready, HitTarget::folder, accent, 0, 0, 0, "a link only underlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ViewModel view = build_view_model(screenshot_ui_state(options_for(c.state, 0.6)));
    const PaintState state = screenshot_paint_state(view, c.hover, accent);
    // The progress is copied unchanged from the view.
    EXPECT_EQ(state.progress, view.progress);
    EXPECT_EQ(state.button_color.red, c.button.red);
    EXPECT_EQ(state.button_color.green, c.button.green);
    EXPECT_EQ(state.button_color.blue, c.button.blue);
    // The button stays opaque in every case.
    EXPECT_EQ(state.button_color.alpha, 1.0);
    EXPECT_EQ(state.settings_level, c.settings);
    EXPECT_EQ(state.minimize_level, c.minimize);
    EXPECT_EQ(state.close_level, c.close);
    EXPECT_EQ(state.hover, c.hover);
    // No case here draws a border.
    EXPECT_FALSE(state.draw_border);
  }
}

}  // namespace
}  // namespace vx::ui
