/*
 * Builds a fixed, made-up engine status from the screenshot options, turns it into a view model
 * and a paint state, and has the renderer draw one frame off-screen into an image that is then
 * written as a PNG. screenshot_ui_state derives every progress counter from one fraction f (the
 * clamped progress, else 0.234), and the chosen state then overrides the fields it shows
 * differently. screenshot_paint_state freezes hover effects at full or none, since a still picture
 * has no animation. run_screenshot must load the renderer's resources and set its scale before it
 * paints, and it sizes the image with that same scale. Each outcome is one line on standard error,
 * with the failing result code in hex.
 */
#include "app/screenshot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "ui/render/image.h"
#include "ui/scene/pixel_ops.h"
#include "ui/scene/renderer.h"

namespace vx::ui {
namespace {

// Made-up totals shared by every screenshot; the counters below are fractions of them, so the
// numbers on screen agree with one another.
constexpr std::uint64_t k_download_bytes = 18'100'000'000;
constexpr std::uint64_t k_disk_bytes = 26'000'000'000;
constexpr std::uint32_t k_parts = 15;
constexpr std::uint32_t k_files = 16546;
constexpr double k_download_speed = 4'200'000.0;
constexpr double k_verify_speed = 412'000'000.0;

// One line on standard error when the process has one; nothing otherwise.
void report(const std::string& line) {
  // The line feed is added before writing, so the whole line goes out through the same loop.
  const std::string text = line + "\n";
  std::size_t written = 0;
  // write may accept only part of the text; the loop resumes at the first byte not yet written.
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    // A failed or empty write drops the rest without a message; the exit code still tells the
    // outcome.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

UiState screenshot_ui_state(const app::ScreenshotOptions& options) {
  const bool given = options.progress.has_value();
  // Progress outside 0..1 is clamped, so f always lies in 0..1: for example, 1.7 becomes 1.0.
  const double f = given ? std::clamp(*options.progress, 0.0, 1.0) : 0.234;
  UiState ui;
  core::EngineStatus& status = ui.status;
  // With progress 0.5, llround(0.5 × 18,100,000,000) = 9,050,000,000 bytes; without a progress
  // value a fixed 4,230,000,000 is shown instead.
  status.downloaded_bytes =
      given ? static_cast<std::uint64_t>(std::llround(f * static_cast<double>(k_download_bytes))) : 4'230'000'000;
  status.download_bytes = k_download_bytes;
  status.disk_done_bytes = static_cast<std::uint64_t>(std::trunc(f * static_cast<double>(k_disk_bytes)));
  status.disk_total_bytes = k_disk_bytes;
  // Parts count from 1 and are capped at k_parts: f = 0.234 gives trunc(3.51) + 1 = 4, while f =
  // 1.0 gives 16, which is held to 15.
  status.part = std::min(static_cast<std::uint32_t>(std::trunc(k_parts * f)) + 1, k_parts);
  status.parts = k_parts;
  status.files_done = static_cast<std::uint32_t>(std::trunc(k_files * f));
  status.files_total = k_files;
  status.speed = k_download_speed;
  // The remaining download at the fixed speed, truncated: with f = 0.5 this is 9,050,000,000 /
  // 4,200,000 = 2154.76…, so 2154 s.
  status.eta_s = given ? static_cast<std::int64_t>(std::trunc(
                             static_cast<double>(k_download_bytes - status.downloaded_bytes) / k_download_speed))
                       : 3480;
  status.playable = false;
  ui.installed = false;
  // The repair link is shown unless the picture is of a first install.
  ui.show_repair = !options.first_install;

  // A missing state draws the downloading state; each case overrides only the fields its state
  // shows differently from the common values set above.
  switch (options.state.value_or(app::ScreenshotState::downloading)) {
    case app::ScreenshotState::not_installed:
      ui.state = core::EngineState::idle;
      status.downloaded_bytes = 0;
      status.disk_done_bytes = 0;
      status.part = 0;
      status.files_done = 0;
      status.speed = 0.0;
      status.eta_s = core::k_eta_forming;
      break;
    case app::ScreenshotState::downloading:
      ui.state = core::EngineState::downloading;
      status.phase = "download_part";
      break;
    case app::ScreenshotState::paused:
      ui.state = core::EngineState::paused;
      status.phase = "paused";
      status.speed = 0.0;
      status.eta_s = core::k_eta_none;
      break;
    case app::ScreenshotState::verifying: {
      ui.state = core::EngineState::verifying;
      status.phase = "verifying";
      ui.installed = true;
      // Verifying shows a finished download, so only the disk counter moves, and it is driven by g
      // rather than f.
      status.downloaded_bytes = k_download_bytes;
      status.part = k_parts;
      // The progress as given, not clamped: it was checked to lie in 0..1 when the command line was read.
      const double g = given ? *options.progress : 0.7269230769230769;
      status.disk_done_bytes = static_cast<std::uint64_t>(std::llround(static_cast<double>(k_disk_bytes) * g));
      status.speed = k_verify_speed;
      // The remaining disk bytes at the verify speed: g = 0.5 leaves 13,000,000,000 bytes, /
      // 412,000,000 = 31.55…, so 31 s.
      status.eta_s = static_cast<std::int64_t>(std::trunc(
          (static_cast<double>(k_disk_bytes) - static_cast<double>(status.disk_done_bytes)) / k_verify_speed));
      break;
    }
    case app::ScreenshotState::error:
      ui.state = core::EngineState::error;
      // The error state carries a fixed error code, while its byte and file counters keep the
      // values derived from f.
      ui.error = core::EngineError{"VX-NET-001", "", true, ""};
      status.speed = 0.0;
      status.eta_s = core::k_eta_none;
      break;
    case app::ScreenshotState::ready:
      ui.state = core::EngineState::ready;
      ui.installed = true;
      status.downloaded_bytes = k_download_bytes;
      status.disk_done_bytes = k_disk_bytes;
      status.part = k_parts;
      status.files_done = k_files;
      status.speed = 0.0;
      status.eta_s = core::k_eta_none;
      break;
  }
  return ui;
}

PaintState screenshot_paint_state(const ViewModel& view, HitTarget hover, const Rgba& accent) {
  PaintState state;
  state.progress = view.progress;
  // Only an enabled primary button takes the hover colour; a disabled one keeps the accent even
  // under the pointer.
  state.button_color =
      view.button_enabled && hover == HitTarget::primary ? colour_from_rgb(k_button_hovered_rgb) : accent;
  state.settings_level = hover == HitTarget::settings ? 1.0F : 0.0F;
  state.minimize_level = hover == HitTarget::minimize ? 1.0F : 0.0F;
  state.close_level = hover == HitTarget::close ? 1.0F : 0.0F;
  state.hover = hover;
  state.draw_border = false;
  return state;
}

int run_screenshot(const app::ScreenshotOptions& options) {
  const std::filesystem::path output = options.output_png.value_or(std::filesystem::path());
  const double s = options.scale;

  Renderer renderer;
  // Resources are loaded first and the scale is set second; set_scale is skipped once loading
  // fails, so the first failing result is the one reported.
  HResult hr = renderer.init_resources(options.win7_fonts);
  if (!failed(hr)) hr = renderer.set_scale(s, false);
  if (failed(hr)) {
    report(fmt::format("Could not start the renderer (0x{:08X}).", hr));
    return 2;
  }

  const ViewModel view = build_view_model(screenshot_ui_state(options));
  // options.hover is cast straight to HitTarget, so its numbering must follow that enum.
  const PaintState state = screenshot_paint_state(view, static_cast<HitTarget>(options.hover), renderer.accent());

  Image picture;
  // The image is sized with the same scale s that the renderer was given, so both agree on the
  // scene's size.
  hr = allocate_image(scene_width(s), scene_height(s), picture);
  if (!failed(hr)) hr = renderer.paint(picture, view, state);
  // The target resources are released whether or not painting succeeded, before the pixels are
  // changed or written.
  renderer.release_target_resources();
  if (!failed(hr)) {
    if (options.frame) {
      // Rounded frame corners are applied in place to the finished pixels, and only when a frame
      // is requested.
      apply_frame_corners(
          {reinterpret_cast<std::uint32_t*>(picture.pixels.data()), picture.width, picture.height, picture.width}, s);
    }
    hr = write_png(picture, output);
  }
  // Exit code 3 covers a failed allocation, paint or write alike, because hr holds whichever of
  // them failed first.
  if (failed(hr)) {
    report(fmt::format("Could not write {} (0x{:08X}).", output.string(), hr));
    return 3;
  }
  report(fmt::format("Wrote {} ({} x {}).", output.string(), picture.width, picture.height));
  return 0;
}

}  // namespace vx::ui
