/*
 * Checks the window rules that need no display, using table-driven cases: scale and pixel size,
 * placement, the caption strip, the engine event queue (including concurrent pushes), how events
 * fold into UiState, the spring and fade animations, and the colour targets. Each row's reason
 * string is streamed into its failure message. Most expected numbers follow from the 1040 × 504
 * DIP window, so changing those dimensions changes many rows.
 */
#include "ui/window/window_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vx::ui {
namespace {

TEST(WindowScale, DpiAndFitToWorkArea) {
  struct Case {
    const char* why;
    double dpi;
    int work_width, work_height;
    double scale;
  };
  // For 1280 × 600 at 144 DPI the fit is min(600/504 ≈ 1.19, 1280/1040 ≈ 1.23) ≈ 1.19. That is
  // below 1.5, so the fit wins. For 400 × 200 the fit is ≈ 0.385, which the floor raises to 0.5.
  const Case cases[] = {
      {"100 % on a large monitor", 96, 1920, 1040, 1.0},
      {"150 %", 144, 2560, 1400, 1.5},
      {"200 %", 192, 3840, 2100, 2.0},
      {"150 % on 1280 x 600: the height decides", 144, 1280, 600, 600.0 / 504.0},
      {"200 % on 1920 x 1040: the width decides", 192, 1920, 1040, 1920.0 / 1040.0},
      {"a work area of exactly the window keeps 1", 96, 1040, 504, 1.0},
      {"a tiny work area stops at 0.5", 96, 400, 200, 0.5},
      {"a fit of exactly 0.5", 96, 520, 252, 0.5},
      {"no work area known", 144, 0, 0, 1.5},
      {"a fit above the DPI scale changes nothing", 96, 3000, 3000, 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(window_scale(c.dpi, c.work_width, c.work_height), c.scale) << c.why;
  // 1040 × 600/504 ≈ 1238.1 rounds to 1238, and the height is exactly 600; at 1.25 both products
  // are whole.
  EXPECT_EQ(window_width_px(600.0 / 504.0), 1238);
  EXPECT_EQ(window_height_px(600.0 / 504.0), 600);
  EXPECT_EQ(window_width_px(1.25), 1300);
  EXPECT_EQ(window_height_px(1.25), 630);
}

TEST(WindowScale, CentredAndClampedIntoWorkArea) {
  struct Case {
    const char* why;
    PixelRect work;
    int width, height;
    PixelRect placed;
  };
  // In the oversized row, centring gives x = 100 + (800 − 1040)/2 = −20. The first clamp lowers
  // that to −140 and the second raises it to 100, so the left edge wins; y ends at 50 the same
  // way.
  const Case cases[] = {
      {"centred", {0, 0, 1920, 1080}, 1040, 504, {440, 288, 1040, 504}},
      {"centred on a second monitor below a panel", {1920, 30, 1280, 994}, 1040, 504, {2040, 275, 1040, 504}},
      {"larger than the work area: its top-left corner", {100, 50, 800, 400}, 1040, 504, {100, 50, 1040, 504}},
  };
  for (const Case& c : cases) EXPECT_EQ(centred_in(c.work, c.width, c.height), c.placed) << c.why;
  // A window hanging off the bottom-right comes back to 1920 − 1040 = 880 and 1080 − 504 = 576.
  EXPECT_EQ(clamped_into({0, 0, 1920, 1080}, {1500, 900, 1040, 504}), (PixelRect{880, 576, 1040, 504}));
  EXPECT_EQ(clamped_into({0, 0, 1920, 1080}, {-20, -5, 1040, 504}), (PixelRect{0, 0, 1040, 504}));
  EXPECT_EQ(clamped_into({0, 0, 1920, 1080}, {10, 20, 1040, 504}), (PixelRect{10, 20, 1040, 504}));
}

TEST(WindowHit, CaptionIsTheTopFortyDipsOutsideTheIcons) {
  struct Case {
    double y;
    HitTarget target;
    bool caption;
  };
  // Both edges of the strip are pinned: 39.9 is caption, 40.0 is not, and a negative y is outside.
  // The icons veto the caption even inside the strip.
  const Case cases[] = {
      {0.0, HitTarget::none, true},       {39.9, HitTarget::none, true},      {40.0, HitTarget::none, false},
      {10.0, HitTarget::settings, false}, {10.0, HitTarget::minimize, false}, {10.0, HitTarget::close, false},
      {-1.0, HitTarget::none, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_caption(c.y, c.target), c.caption) << c.y << " " << int(c.target);
}

core::EngineStatus status_with(std::uint64_t downloaded) {
  core::EngineStatus status;
  status.downloaded_bytes = downloaded;
  status.download_bytes = 1000;
  return status;
}

TEST(EngineEventQueue, StatusBurstsCollapseAndOneWakeUpIsPending) {
  EngineEventQueue queue;
  EXPECT_TRUE(queue.push(core::EngineState::checking));
  EXPECT_FALSE(queue.push(status_with(1)));
  EXPECT_FALSE(queue.push(status_with(2)));  // replaces the status that is last
  EXPECT_FALSE(queue.push(core::EngineState::downloading));
  EXPECT_FALSE(queue.push(status_with(3)));  // a state stands between: kept apart
  EXPECT_FALSE(queue.push(core::EngineError{"VX-NET-001", "", true, ""}));
  EXPECT_FALSE(queue.push(status_with(4)));
  // Seven pushes leave six events, because only statuses 1 and 2 are adjacent; the merged slot
  // holds the newer one.
  const std::vector<EngineEvent> events = queue.take();
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(std::get<core::EngineState>(events[0]), core::EngineState::checking);
  EXPECT_EQ(std::get<core::EngineStatus>(events[1]).downloaded_bytes, 2U);
  EXPECT_EQ(std::get<core::EngineState>(events[2]), core::EngineState::downloading);
  EXPECT_EQ(std::get<core::EngineStatus>(events[3]).downloaded_bytes, 3U);
  EXPECT_EQ(std::get<core::EngineError>(events[4]).code, "VX-NET-001");
  EXPECT_EQ(std::get<core::EngineStatus>(events[5]).downloaded_bytes, 4U);

  EXPECT_TRUE(queue.push(status_with(5)));  // taken: the next event asks for a wake-up again
  queue.clear();
  // clear leaves wake_pending_ set, so the wake-up claimed by status 5 still counts and this push
  // gets false.
  EXPECT_FALSE(queue.push(status_with(6)));  // the wake-up posted before the clear is still pending
  EXPECT_EQ(queue.take().size(), 1U);
}

// All 4000 pushes are statuses, so they collapse into one slot. The mutex makes the check-and-set
// of the wake flag atomic, so exactly one push returns true.
TEST(EngineEventQueue, ManyThreadsOneWakeUpPerTake) {
  EngineEventQueue queue;
  std::atomic<int> wakes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, &wakes] {
      for (int i = 0; i < 1000; ++i) {
        if (queue.push(status_with(static_cast<std::uint64_t>(i)))) ++wakes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(queue.take().size(), 1U);  // only statuses: the newest one is all that is left
}

// Each apply_events call starts from the previous call's UiState, so the order of the blocks
// matters.
TEST(ApplyEvents, StateStatusAndError) {
  UiState ui;
  core::EngineStatus playable = status_with(5);
  playable.playable = true;
  apply_events(ui, {core::EngineState::downloading, playable});
  EXPECT_TRUE(ui.installed);
  EXPECT_TRUE(ui.show_repair);
  EXPECT_EQ(ui.status.downloaded_bytes, 5U);

  apply_events(ui, {status_with(6)});  // a status that is not playable outside ready: not installed
  EXPECT_FALSE(ui.installed);
  EXPECT_FALSE(ui.show_repair);

  // The error arrives before the switch to the error state, so it is held and not dropped.
  apply_events(ui, {core::EngineError{"VX-NET-001", "net", true, ""}, core::EngineState::error});
  ASSERT_TRUE(ui.error);
  EXPECT_EQ(ui.state, core::EngineState::error);
  apply_events(ui, {core::EngineState::error});
  EXPECT_TRUE(ui.error) << "staying in the error state keeps the error";
  apply_events(ui, {core::EngineState::checking});
  EXPECT_FALSE(ui.error) << "leaving the error state drops it";

  // Ready is applied first, so the non-playable status after it still counts as installed.
  apply_events(ui, {core::EngineState::ready, status_with(7)});
  EXPECT_TRUE(ui.installed) << "state ready makes any status count as installed";
  EXPECT_TRUE(ui.show_repair);
}

// The expectations restate the critically damped closed form x(t) = e^(−kt)(x0 + t(v0 + k·x0)),
// with k = 23.2.
TEST(ProgressSpring, ExactStepAndClampedTime) {
  const SpringState start{0.4, -1.0};
  const double dt = 0.01;
  const double u = -1.0 + 23.2 * 0.4;
  const double e = std::exp(-23.2 * dt);
  const SpringState next = spring_step(start, dt);
  EXPECT_DOUBLE_EQ(next.offset, e * (0.4 + dt * u));
  EXPECT_DOUBLE_EQ(next.velocity, e * (-1.0 - 23.2 * dt * u));

  // A 1 s step clamps to 0.05 s. A negative step clamps to 0, where e = 1 and the state returns
  // unchanged.
  const SpringState long_step = spring_step(start, 1.0);
  const SpringState max_step = spring_step(start, 0.05);
  EXPECT_DOUBLE_EQ(long_step.offset, max_step.offset);
  EXPECT_DOUBLE_EQ(long_step.velocity, max_step.velocity);
  const SpringState backwards = spring_step(start, -0.5);
  EXPECT_DOUBLE_EQ(backwards.offset, start.offset);
  EXPECT_DOUBLE_EQ(backwards.velocity, start.velocity);
}

TEST(ProgressSpring, FollowsWithoutOvershootAndSnaps) {
  const double bar_px = progress_bar_px(1.0);
  EXPECT_DOUBLE_EQ(bar_px, 772.0);
  EXPECT_DOUBLE_EQ(progress_bar_px(0.25), 386.0);

  ProgressAnimation animation;
  animation.snap(0.1);
  // The offset becomes 0.1 − 0.6 = −0.5 with zero velocity. A critically damped spring starting at
  // rest reaches 0.6 from below without crossing it.
  animation.set_target(0.6);
  EXPECT_DOUBLE_EQ(animation.value(), 0.1) << "a new target keeps the shown value";
  double previous = animation.value();
  int steps = 0;
  while (animation.step(0.01, bar_px)) {
    EXPECT_GE(animation.value(), previous);
    EXPECT_LE(animation.value(), 0.6);
    previous = animation.value();
    ASSERT_LT(++steps, 200);
  }
  EXPECT_DOUBLE_EQ(animation.value(), 0.6);
  EXPECT_GT(steps, 10);

  // At rest: just under 0.25 pixel away snaps, just over does not.
  animation.snap(0.5);
  // With dt 0 the spring leaves the state alone, so only the snap test decides: 0.24 pixel at zero
  // speed is within 0.25 pixel and gets zeroed.
  animation.set_target(0.5 + 0.24 / bar_px);
  EXPECT_FALSE(animation.step(0.0, bar_px));
  EXPECT_DOUBLE_EQ(animation.value(), 0.5 + 0.24 / bar_px);
  animation.snap(0.5);
  animation.set_target(0.5 + 0.26 / bar_px);
  EXPECT_TRUE(animation.step(0.0, bar_px));
}

TEST(ColourFade, LinearOverTwelveHundredthsOfASecond) {
  Fade fade;
  fade.snap(0.0);
  fade.set_target(1.0);
  EXPECT_TRUE(fade.step(0.06));
  EXPECT_NEAR(fade.value(), 0.5, 1e-12);
  fade.set_target(1.0);  // the same target does not restart it
  EXPECT_FALSE(fade.step(0.06));
  EXPECT_DOUBLE_EQ(fade.value(), 1.0);

  fade.set_target(0.0);
  EXPECT_TRUE(fade.step(0.03));
  EXPECT_NEAR(fade.value(), 0.75, 1e-12);
  fade.set_target(1.0);  // turns around from where it is
  EXPECT_TRUE(fade.step(0.06));
  // The reversal restarts the clock at 0.75, so 0.06 s later the value is 0.75 + 0.25 × 0.5 =
  // 0.875.
  EXPECT_NEAR(fade.value(), 0.875, 1e-12);
  EXPECT_FALSE(fade.step(1.0));
  EXPECT_DOUBLE_EQ(fade.value(), 1.0);
}

TEST(ColourTargets, ButtonAndIcons) {
  const Rgba accent = colour_from_rgb(0xFF6B1A);
  const Rgba hovered = colour_from_rgb(k_button_hovered_rgb);
  const Rgba pressed = colour_from_rgb(k_button_pressed_rgb);
  ViewModel enabled;
  ViewModel disabled;
  disabled.button_enabled = false;
  struct Case {
    const char* why;
    const ViewModel* view;
    HitTarget hover, pressed;
    bool enter;
    Rgba colour;
  };
  // Rows pin the precedence. Disabled beats everything, then a press (mouse or Enter) beats hover;
  // a press stays pressed after the pointer leaves.
  const Case cases[] = {
      {"resting", &enabled, HitTarget::none, HitTarget::none, false, accent},
      {"hovered", &enabled, HitTarget::primary, HitTarget::none, false, hovered},
      {"pressed and hovered", &enabled, HitTarget::primary, HitTarget::primary, false, pressed},
      {"pressed, pointer moved off", &enabled, HitTarget::none, HitTarget::primary, false, pressed},
      {"Enter held", &enabled, HitTarget::none, HitTarget::none, true, pressed},
      {"another target hovered", &enabled, HitTarget::close, HitTarget::none, false, accent},
      {"disabled and hovered", &disabled, HitTarget::primary, HitTarget::primary, true, accent},
  };
  for (const Case& c : cases) {
    const Rgba got = button_target_colour(*c.view, c.hover, c.pressed, c.enter, accent);
    EXPECT_DOUBLE_EQ(got.red, c.colour.red) << c.why;
    EXPECT_DOUBLE_EQ(got.green, c.colour.green) << c.why;
    EXPECT_DOUBLE_EQ(got.blue, c.colour.blue) << c.why;
  }
  // A press on another target does not light this icon.
  EXPECT_EQ(icon_target_level(HitTarget::close, HitTarget::close, HitTarget::none), 1.0);
  EXPECT_EQ(icon_target_level(HitTarget::close, HitTarget::none, HitTarget::close), 1.0);
  EXPECT_EQ(icon_target_level(HitTarget::close, HitTarget::minimize, HitTarget::settings), 0.0);
}

}  // namespace
}  // namespace vx::ui
