// The screenshot mode: the launcher window drawn off-screen for a fixed, made-up engine status into a PNG file.
// No window, engine, network or single-instance lock is involved.
#pragma once

#include "app/command_line.h"
#include "ui/scene/renderer.h"
#include "ui/view_model.h"

namespace vx::ui {

// The window's copy of the engine's report that a screenshot of `options.state` shows (progress 0.234 unless
// `options.progress` is given).
UiState screenshot_ui_state(const app::ScreenshotOptions& options);

// The frame's animation state as the screenshot shows it: the view's progress, the hovered button colour when the
// button is enabled and hovered, full highlight on a hovered icon, no border.
PaintState screenshot_paint_state(const ViewModel& view, HitTarget hover, const Rgba& accent);

// Draws the picture and writes it to `options.output_png`. Returns 0 on success, 2 when the renderer cannot
// start, 3 when the picture cannot be drawn or written; the outcome is one line on standard error. A partly
// written file may remain after a failure.
int run_screenshot(const app::ScreenshotOptions& options);

}  // namespace vx::ui
