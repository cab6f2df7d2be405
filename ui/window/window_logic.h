// The launcher window's rules that need no display: the scale and placement, the caption area, the queue that
// carries engine events to the window's thread, the progress spring and the colour fades. Pure; tested without X.
#pragma once

#include <cstdint>
#include <mutex>
#include <variant>
#include <vector>

#include "core/engine_api.h"
#include "ui/render/text.h"
#include "ui/scene/renderer.h"
#include "ui/view_model.h"

namespace vx::ui {

// A rectangle in device pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

inline constexpr double k_default_dpi = 96.0;
inline constexpr double k_min_scale = 0.5;

// DPI ÷ 96, unless the work area cannot hold the window at that scale: then the largest scale that fits
// (min(height ÷ 504, width ÷ 1040)), never below 0.5. A work area of no size leaves DPI ÷ 96.
double window_scale(double dpi, int work_width_px, int work_height_px);

// The window's pixel size at scale s: 1040 × 504 times s, rounded.
int window_width_px(double s);
int window_height_px(double s);

// The window centred in `work`, then moved so that it lies inside it (its top-left corner wins when it is
// larger than the work area).
PixelRect centred_in(const PixelRect& work, int width_px, int height_px);
// The window moved (not resized) so that it lies inside `work`.
PixelRect clamped_into(const PixelRect& work, PixelRect window);

// A point of the top 40 DIPs that is not over the settings, minimize or close icon drags the window.
bool is_caption(double y_dips, HitTarget target);

// What the engine's thread hands the window.
using EngineEvent = std::variant<core::EngineState, core::EngineStatus, core::EngineError>;

// Engine events on their way to the window's thread. `push` is called on the engine's thread, everything else on
// the window's thread.
class EngineEventQueue {
 public:
  // Appends `event`; a status replaces a status that is last in the queue. Returns true when the caller must
  // wake the window's thread: no wake-up is pending yet (at most one is outstanding).
  bool push(EngineEvent event);
  // Everything queued, in order; the next push asks for a wake-up again.
  std::vector<EngineEvent> take();
  // Drops what is queued (a replaced engine's leftovers). A wake-up already posted stays pending and finds an
  // empty queue.
  void clear();

 private:
  std::mutex mutex_;
  std::vector<EngineEvent> events_;
  bool wake_pending_ = false;
};

// Applies events in order: a state sets the state (leaving the error state drops the held error, ready marks the
// game installed); a status is stored and its playable flag (or state ready) sets `installed`; an error is held.
// `show_repair` follows `installed`.
void apply_events(UiState& ui, const std::vector<EngineEvent>& events);

// The progress bar's critically damped spring (rate 23.2 per second).
struct SpringState {
  double offset = 0.0;    // shown value minus target
  double velocity = 0.0;  // per second
};
inline constexpr double k_spring_rate = 23.2;
inline constexpr double k_max_step_s = 0.05;
// One exact step of `dt_s` seconds (clamped to 0..0.05).
SpringState spring_step(SpringState state, double dt_s);

class ProgressAnimation {
 public:
  void snap(double target);
  // A new target keeps the shown value and velocity; the spring then pulls the value to it.
  void set_target(double target);
  // Advances by `dt_s`; snaps to the target once the offset is at most 0.25 pixel and the speed at most 2 pixels
  // per second on a bar of `bar_px` pixels. Returns true while it still moves.
  bool step(double dt_s, double bar_px);
  [[nodiscard]] double value() const { return target_ + state_.offset; }
  [[nodiscard]] bool moving() const { return state_.offset != 0.0 || state_.velocity != 0.0; }

 private:
  double target_ = 0.0;
  SpringState state_;
};

// The progress bar's width in pixels at scale s: 772 × max(s, 0.5).
double progress_bar_px(double s);

// A value that moves linearly from where it is to a new target over 0.12 s.
class Fade {
 public:
  static constexpr double k_duration_s = 0.12;
  void snap(double target);
  // A new target restarts the fade from the current value; the same target changes nothing.
  void set_target(double target);
  // Returns true while it still moves.
  bool step(double dt_s);
  [[nodiscard]] double value() const { return value_; }
  [[nodiscard]] double target() const { return target_; }
  [[nodiscard]] bool moving() const { return value_ != target_; }

 private:
  double from_ = 0.0;
  double value_ = 0.0;
  double target_ = 0.0;
  double elapsed_s_ = 0.0;
};

// The primary button's colour: pressed (mouse pressed on it, or Enter held) (232, 90, 12); hovered
// (255, 133, 64); otherwise, and always when disabled, the accent colour.
Rgba button_target_colour(const ViewModel& view, HitTarget hover, HitTarget pressed, bool enter_held,
                          const Rgba& accent);
// An icon's highlight: 1 when hovered or pressed, else 0.
double icon_target_level(HitTarget icon, HitTarget hover, HitTarget pressed);

}  // namespace vx::ui
