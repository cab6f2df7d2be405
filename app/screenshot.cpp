#include "app/screenshot.h"

#include <algorithm>
#include <cmath>

namespace vx::ui {
namespace {

constexpr std::uint64_t k_download_bytes = 18'100'000'000;
constexpr std::uint64_t k_disk_bytes = 26'000'000'000;
constexpr std::uint32_t k_parts = 15;
constexpr std::uint32_t k_files = 16546;
constexpr double k_download_speed = 4'200'000.0;
constexpr double k_verify_speed = 412'000'000.0;

}  // namespace

UiState screenshot_ui_state(const app::ScreenshotOptions& options) {
  const bool given = options.progress.has_value();
  const double f = given ? std::clamp(*options.progress, 0.0, 1.0) : 0.234;
  UiState ui;
  core::EngineStatus& status = ui.status;
  status.downloaded_bytes =
      given ? static_cast<std::uint64_t>(std::llround(f * static_cast<double>(k_download_bytes))) : 4'230'000'000;
  status.download_bytes = k_download_bytes;
  status.disk_done_bytes = static_cast<std::uint64_t>(std::trunc(f * static_cast<double>(k_disk_bytes)));
  status.disk_total_bytes = k_disk_bytes;
  status.part = std::min(static_cast<std::uint32_t>(std::trunc(k_parts * f)) + 1, k_parts);
  status.parts = k_parts;
  status.files_done = static_cast<std::uint32_t>(std::trunc(k_files * f));
  status.files_total = k_files;
  status.speed = k_download_speed;
  status.eta_s = given ? static_cast<std::int64_t>(
                             std::trunc(static_cast<double>(k_download_bytes - status.downloaded_bytes) / k_download_speed))
                       : 3480;
  status.playable = false;
  ui.installed = false;
  ui.show_repair = !options.first_install;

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
      status.downloaded_bytes = k_download_bytes;
      status.part = k_parts;
      // The progress as given, not clamped: it was checked to lie in 0..1 when the command line was read.
      const double g = given ? *options.progress : 0.7269230769230769;
      status.disk_done_bytes = static_cast<std::uint64_t>(std::llround(static_cast<double>(k_disk_bytes) * g));
      status.speed = k_verify_speed;
      status.eta_s = static_cast<std::int64_t>(
          std::trunc((static_cast<double>(k_disk_bytes) - static_cast<double>(status.disk_done_bytes)) / k_verify_speed));
      break;
    }
    case app::ScreenshotState::error:
      ui.state = core::EngineState::error;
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

}  // namespace vx::ui
