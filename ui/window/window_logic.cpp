/*
 * Implements the display-free window rules: scale and placement arithmetic, the caption test, a
 * mutex-guarded queue with at most one outstanding wake-up, the fold of engine events into
 * UiState, and the spring and fade steps. Only EngineEventQueue holds state shared between
 * threads.
 */
#include "ui/window/window_logic.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vx::ui {

double window_scale(double dpi, int work_width_px, int work_height_px) {
  const double by_dpi = dpi / k_default_dpi;
  // Both axes must fit, so the smaller ratio counts; an empty work area gives 0 and keeps the DPI
  // scale.
  const double fit = std::min(static_cast<double>(work_height_px) / k_window_height_dips,
                              static_cast<double>(work_width_px) / k_window_width_dips);
  if (fit > 0.0 && fit < by_dpi) return std::max(fit, k_min_scale);
  return by_dpi;
}

int window_width_px(double s) { return static_cast<int>(std::lround(k_window_width_dips * s)); }
int window_height_px(double s) { return static_cast<int>(std::lround(k_window_height_dips * s)); }

PixelRect clamped_into(const PixelRect& work, PixelRect window) {
  // The right/bottom clamp runs first, so for an oversized window the left/top clamp has the last
  // word.
  window.x = std::min(window.x, work.x + work.width - window.width);
  window.y = std::min(window.y, work.y + work.height - window.height);
  window.x = std::max(window.x, work.x);
  window.y = std::max(window.y, work.y);
  return window;
}

PixelRect centred_in(const PixelRect& work, int width_px, int height_px) {
  const PixelRect centred{work.x + (work.width - width_px) / 2, work.y + (work.height - height_px) / 2, width_px,
                          height_px};
  return clamped_into(work, centred);
}

bool is_caption(double y_dips, HitTarget target) {
  return y_dips >= 0.0 && y_dips < 40.0 && target != HitTarget::settings && target != HitTarget::minimize &&
         target != HitTarget::close;
}

bool EngineEventQueue::push(EngineEvent event) {
  const std::lock_guard lock(mutex_);
  // Only a status at the tail is replaced, so states and errors keep their order while progress
  // bursts coalesce.
  if (std::holds_alternative<core::EngineStatus>(event) && !events_.empty() &&
      std::holds_alternative<core::EngineStatus>(events_.back())) {
    events_.back() = std::move(event);
  } else {
    events_.push_back(std::move(event));
  }
  // Only take clears the flag, so a whole batch costs one wake-up.
  if (wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

std::vector<EngineEvent> EngineEventQueue::take() {
  const std::lock_guard lock(mutex_);
  wake_pending_ = false;
  return std::exchange(events_, {});
}

void EngineEventQueue::clear() {
  const std::lock_guard lock(mutex_);
  // wake_pending_ stays set; the posted wake-up's take finds an empty list and resets it.
  events_.clear();
}

void apply_events(UiState& ui, const std::vector<EngineEvent>& events) {
  for (const EngineEvent& event : events) {
    if (const auto* state = std::get_if<core::EngineState>(&event)) {
      if (ui.state == core::EngineState::error && *state != core::EngineState::error) ui.error.reset();
      ui.state = *state;
      if (*state == core::EngineState::ready) ui.installed = true;
    } else if (const auto* status = std::get_if<core::EngineStatus>(&event)) {
      ui.status = *status;
      // A status recomputes installed, so a non-playable one outside ready clears it; a state
      // event only ever sets it.
      ui.installed = status->playable || ui.state == core::EngineState::ready;
    } else {
      ui.error = std::get<core::EngineError>(event);
    }
  }
  ui.show_repair = ui.installed;
}

SpringState spring_step(SpringState state, double dt_s) {
  // With u = v + k·x, this is the exact critically damped step for any clamped dt.
  const double dt = std::clamp(dt_s, 0.0, k_max_step_s);
  const double u = state.velocity + k_spring_rate * state.offset;
  const double e = std::exp(-k_spring_rate * dt);
  return {e * (state.offset + dt * u), e * (state.velocity - k_spring_rate * dt * u)};
}

void ProgressAnimation::snap(double target) {
  target_ = target;
  state_ = {};
}

bool ProgressAnimation::step(double dt_s, double bar_px) {
  state_ = spring_step(state_, dt_s);
  // Offset and velocity are fractions of the bar; multiplying by bar_px turns them into pixels for
  // the snap limits.
  if (std::abs(state_.offset) * bar_px <= 0.25 && std::abs(state_.velocity) * bar_px <= 2.0) state_ = {};
  return moving();
}

void ProgressAnimation::set_target(double target) {
  state_.offset = value() - target;
  target_ = target;
}

double progress_bar_px(double s) { return 772.0 * std::max(s, 0.5); }

void Fade::snap(double target) {
  from_ = value_ = target_ = target;
  elapsed_s_ = 0.0;
}

void Fade::set_target(double target) {
  // Repeating the current target does not reset from_ or elapsed, so the fade is not restarted.
  if (target == target_) return;
  from_ = value_;
  target_ = target;
  elapsed_s_ = 0.0;
}

bool Fade::step(double dt_s) {
  if (!moving()) return false;
  elapsed_s_ += std::max(dt_s, 0.0);
  if (elapsed_s_ >= k_duration_s) {
    value_ = target_;
  } else {
    value_ = from_ + (target_ - from_) * (elapsed_s_ / k_duration_s);
  }
  return moving();
}

Rgba button_target_colour(const ViewModel& view, HitTarget hover, HitTarget pressed, bool enter_held,
                          const Rgba& accent) {
  if (!view.button_enabled) return accent;
  if (pressed == HitTarget::primary || enter_held) return colour_from_rgb(k_button_pressed_rgb);
  if (hover == HitTarget::primary) return colour_from_rgb(k_button_hovered_rgb);
  return accent;
}

double icon_target_level(HitTarget icon, HitTarget hover, HitTarget pressed) {
  return hover == icon || pressed == icon ? 1.0 : 0.0;
}

}  // namespace vx::ui
