/*
 * Implements the launcher window's behaviour apart from the windowing system. Engine callbacks
 * from another thread are queued in events_ and drained by on_wake, which folds them into ui_ and
 * rebuilds the view model. rebuild_view and each input handler finish in update_targets, which
 * retargets the colour, icon and progress fades; through ensure_timer it keeps the host's
 * animation timer on only while something moves. on_tick steps those fades, and paint draws view_
 * with paint_state() into frame_. Clicks and Enter go through run_action, the folder link runs
 * change_folder, and both do nothing until start has made an engine.
 */
#include "ui/window/main_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/store/install_folder.h"
#include "core/text/messages.h"

namespace vx::ui {
namespace {

// Delay before the demo's automatic install, handed to the host's one-shot timer in start.
constexpr int k_demo_delay_ms = 1500;

// Gives the name used in "action <name>" trace lines; the return after the switch covers a value
// outside the enumerators.
const char* action_name(ButtonAction action) {
  switch (action) {
    case ButtonAction::none:
      return "none";
    case ButtonAction::install:
      return "install";
    case ButtonAction::pause:
      return "pause";
    case ButtonAction::resume:
      return "resume";
    case ButtonAction::retry:
      return "retry";
    case ButtonAction::play:
      return "play";
  }
  return "none";
}

// The free space a fresh install asks for: the installed size, 320 MiB of working space and a margin of a fiftieth
// of the installed size, at least 1 GiB. Nothing while the release's size is not known yet.
std::uint64_t space_required(std::uint64_t installed_bytes) {
  if (installed_bytes == 0) return 0;
  constexpr std::uint64_t k_working_space = 335'544'320;
  constexpr std::uint64_t k_min_margin = 1'073'741'824;
  // Example: 10 GiB installed gives a fiftieth of about 205 MiB, so the 1 GiB floor applies and
  // the total is 10 GiB + 320 MiB + 1 GiB; the fiftieth only exceeds the floor above 50 GiB
  // installed.
  return installed_bytes + k_working_space + std::max(installed_bytes / 50, k_min_margin);
}

}  // namespace

std::string draw_failure_text(HResult value) {
  return fmt::format(
      "Vexaworks Launcher could not draw its window (error 0x{}).\n\nUpdate the graphics driver, then start the "
      "launcher again. If it keeps happening, contact support with this code: VX-APP-099.",
      hresult_text(value));
}

MainWindow::MainWindow(const core::Services& services, IWindowHost& host, MainWindowConfig config)
    : services_(services), host_(host), config_(std::move(config)) {
  // Opened in append mode, so lines from successive windows gather in one file; with no file set
  // the stream stays closed and trace() writes nothing.
  if (!config_.trace_file.empty()) trace_.open(config_.trace_file, std::ios::app);
}

// shut_down resets the engine explicitly before the other members are destroyed; after an earlier
// explicit shut_down, resetting the already empty pointer does nothing.
MainWindow::~MainWindow() { shut_down(); }

HResult MainWindow::load_resources(double s, int depth_bits) {
  const HResult hr = renderer_.init_resources(false);
  if (failed(hr)) return hr;
  // The scale-dependent scene is made only after the resources load, and either failure returns
  // its HResult to stop window creation.
  return set_scale(s, depth_bits);
}

HResult MainWindow::set_scale(double s, int depth_bits) {
  scale_ = s;
  // Example: a 16-bit display is dithered and a 24-bit one is not.
  dither_ = depth_bits <= 16;
  // Drops the old frame; paint allocates a new image whenever frame_'s size differs from the
  // scene's.
  frame_ = {};
  const HResult hr = renderer_.set_scale(s, dither_);
  // Only a successful rescale asks for a repaint; a failure goes back to the caller.
  if (!failed(hr)) host_.invalidate();
  return hr;
}

void MainWindow::start() {
  // Demo mode resolves no folder, so install_folder_ stays empty and the demo engine is started
  // with an empty path.
  if (!demo()) install_folder_ = app::resolve_install_dir(services_, config_.settings, config_.options.overrides);
  // The factory gets *this as observer, so this engine's events arrive through on_state, on_status
  // and on_error.
  engine_ = config_.make_engine(*this);
  rebuild_view();
  // The first progress value is snapped rather than animated, so the bar shows it at once.
  progress_.snap(view_.progress);
  // Colours and icon levels also jump straight to the first view's values.
  update_targets(false);
  if (demo()) {
    host_.start_demo_timer(k_demo_delay_ms);
  } else if (!install_folder_.empty() && core::store::has_install_or_progress(services_.fs, install_folder_)) {
    engine_->start(install_folder_);
  }
}

void MainWindow::shut_down() {
  // The engine goes before the queue is cleared, so no late callback can refill it.
  engine_.reset();
  events_.clear();
  timer_on_ = false;
}

void MainWindow::on_state(core::EngineState state) {
  // push returns true at most once between takes (the test sees one wake for 101 events), so the
  // host gets one wake-up per batch.
  if (events_.push(state)) host_.wake();
}
void MainWindow::on_status(const core::EngineStatus& status) {
  if (events_.push(status)) host_.wake();
}
void MainWindow::on_error(const core::EngineError& error) {
  if (events_.push(error)) host_.wake();
}

void MainWindow::on_wake() {
  // take drains every queued event at once; an empty batch leaves the view untouched.
  const std::vector<EngineEvent> events = events_.take();
  if (events.empty()) return;
  // Events are applied in order, so of many status events only the last byte count remains.
  apply_events(ui_, events);
  rebuild_view();
}

void MainWindow::rebuild_view() {
  ViewModel next = build_view_model(ui_);
  // A disabled button carries no action, so later clicks or Enter find nothing to run, and views
  // differing only in an unusable action compare equal.
  if (!next.button_enabled) next.action = ButtonAction::none;
  // An unchanged view returns early, with no trace, retarget or repaint; view_built_ makes the
  // very first build go through even if it equals the default view.
  if (view_built_ && next == view_) return;
  view_ = std::move(next);
  view_built_ = true;
  // A button turning disabled cancels a held Enter and a press on it and releases the capture, so
  // the release that follows runs nothing.
  if (!view_.button_enabled) {
    enter_held_ = false;
    if (pressed_ == HitTarget::primary) {
      pressed_ = HitTarget::none;
      host_.release_capture();
    }
  }
  // A hover that the new view no longer has (the disabled button, the hidden repair link) is dropped.
  if (hover_ == HitTarget::primary && !view_.button_enabled) hover_ = HitTarget::none;
  if (hover_ == HitTarget::repair && !view_.show_repair) hover_ = HitTarget::none;
  // New progress is animated toward; it only snaps when update_targets decides to jump.
  progress_.set_target(view_.progress);
  update_targets(true);
  std::string line = fmt::format("view {} {} {}", static_cast<std::uint32_t>(ui_.state), view_.button_label,
                                 view_.button_enabled ? "enabled" : "disabled");
  // Logged only when the line differs; a progress-only change keeps the same line and is not
  // traced again.
  if (line != last_view_trace_) trace(last_view_trace_ = std::move(line));
  host_.invalidate();
}

// The hit test uses the current view, so a disabled button or hidden link reports none.
HitTarget MainWindow::hit(double x, double y) const { return renderer_.hit_test(x, y, view_); }

void MainWindow::set_hover(HitTarget target) {
  // Same target: no cursor change, retarget or repaint.
  if (target == hover_) return;
  hover_ = target;
  // The hand cursor appears only over the repair and folder links; the button and icons keep the
  // arrow.
  host_.set_cursor_hand(target == HitTarget::repair || target == HitTarget::folder);
  update_targets(true);
  host_.invalidate();
}

void MainWindow::on_pointer_move(double x, double y) { set_hover(hit(x, y)); }

void MainWindow::on_pointer_leave() { set_hover(HitTarget::none); }

bool MainWindow::on_button_down(double x, double y) {
  const HitTarget target = hit(x, y);
  // A caption press returns true so the host can start a window drag, leaving pressed_ untouched;
  // the target is passed so the icons inside the caption strip are not drag areas.
  if (is_caption(y, target)) return true;
  // Any target, including none, becomes the press; only a release over the same target counts as a
  // click.
  pressed_ = target;
  update_targets(true);
  host_.invalidate();
  return false;
}

void MainWindow::on_button_up(double x, double y) {
  // Reads and clears the press in one step, so every path below, including the early return, sees
  // it ended.
  const HitTarget pressed = std::exchange(pressed_, HitTarget::none);
  host_.release_capture();
  const HitTarget target = hit(x, y);
  set_hover(target);
  update_targets(true);
  host_.invalidate();
  // A click needs press and release on the same non-empty target; capture loss or moving off
  // cancels it.
  if (pressed == HitTarget::none || target != pressed) return;
  switch (target) {
    case HitTarget::minimize:
      // The hover is cleared before minimizing, so the icon is not left highlighted.
      set_hover(HitTarget::none);
      host_.minimize();
      break;
    case HitTarget::close:
      host_.request_close();
      break;
    case HitTarget::primary:
      run_action(view_.action);
      break;
    case HitTarget::repair:
      // Repair needs an installed game, an engine, and the idle, ready or error state; in any
      // other state the click does nothing.
      if (ui_.installed && engine_ &&
          (ui_.state == core::EngineState::idle || ui_.state == core::EngineState::ready ||
           ui_.state == core::EngineState::error)) {
        trace("action repair");
        engine_->repair();
      }
      break;
    case HitTarget::folder:
      set_hover(HitTarget::none);
      change_folder();
      break;
    // The settings icon has no action here.
    case HitTarget::settings:
    case HitTarget::none:
      break;
  }
}

void MainWindow::on_capture_lost() {
  // Without a press nothing changes; otherwise the press is dropped, so the later button-up finds
  // none and runs nothing.
  if (pressed_ == HitTarget::none) return;
  pressed_ = HitTarget::none;
  update_targets(true);
  host_.invalidate();
}

void MainWindow::on_enter_down(bool repeat) {
  // Key repeats are ignored, as is a disabled or action-less button, so holding Enter runs the
  // action once, on key up.
  if (repeat || !view_.button_enabled || view_.action == ButtonAction::none) return;
  enter_held_ = true;
  update_targets(true);
  host_.invalidate();
}

void MainWindow::on_enter_up() {
  // A key-up without a held Enter, such as after focus loss or the button turning disabled, does
  // nothing.
  if (!enter_held_) return;
  enter_held_ = false;
  update_targets(true);
  host_.invalidate();
  // Checked again, since the view may have changed between key down and key up.
  if (view_.button_enabled) run_action(view_.action);
}

void MainWindow::on_focus_lost() {
  if (!enter_held_) return;
  enter_held_ = false;
  update_targets(true);
  host_.invalidate();
}

std::filesystem::path MainWindow::first_default_folder() const {
  return app::default_install_dir(services_, config_.settings);
}

void MainWindow::run_action(ButtonAction action) {
  // With no engine, any action is ignored.
  if (!engine_) return;
  trace(std::string("action ") + action_name(action));
  switch (action) {
    case ButtonAction::install: {
      // The demo installs with an empty path and saves no folder.
      if (demo()) {
        engine_->start({});
        return;
      }
      if (install_folder_.empty()) install_folder_ = first_default_folder();
      // A folder from the overrides is never saved, and a failed save is ignored; the install
      // starts either way.
      if (!fixed_folder()) (void)app::save_install_dir(services_, install_folder_);
      engine_->start(install_folder_);
      return;
    }
    case ButtonAction::pause:
      engine_->pause();
      return;
    case ButtonAction::resume:
    case ButtonAction::retry:
      engine_->resume();
      return;
    // PLAY does nothing in this window.
    case ButtonAction::play:
    case ButtonAction::none:
      return;
  }
}

void MainWindow::on_demo_timer() {
  // Installs only if the button still offers Install, so a run already started by a click is not
  // started twice.
  if (view_.action == ButtonAction::install) run_action(ButtonAction::install);
}

void MainWindow::change_folder() {
  // in_folder_flow_ blocks re-entry, because the dialogs run the event loop and another click on
  // the link could open a nested flow.
  if (demo() || !engine_ || in_folder_flow_) return;
  in_folder_flow_ = true;
  // The picker opens at the current folder or the default one, and after each pick it reopens at
  // that pick.
  std::filesystem::path start = install_folder_.empty() ? first_default_folder() : install_folder_;
  for (;;) {
    // Each dialog runs the event loop: the session may end (and the engine go) while it is open.
    const std::optional<std::filesystem::path> picked = host_.pick_folder(start);
    // A cancelled picker ends the flow, and so does a missing engine, since the session may have
    // ended during the dialog.
    if (!picked || !engine_) break;
    start = *picked;
    // The picked directory is mapped to the folder actually used, and all checks below use that
    // folder.
    const std::filesystem::path folder = core::store::install_target_for_choice(services_, *picked);
    if (std::optional<core::EngineError> refusal = core::store::check_folder_choice(services_, folder)) {
      host_.message_box(BoxKind::warning, BoxButtons::ok,
                        refusal->message + "\n\n" + core::error_code_line(refusal->code));
      if (!engine_) break;
      continue;
    }
    // Space is checked only for folders without an install or progress; an unknown release size
    // asks for 0 bytes.
    if (!core::store::has_install_or_progress(services_.fs, folder)) {
      const std::uint64_t required = space_required(ui_.status.disk_total_bytes);
      if (std::optional<core::EngineError> warning = core::store::check_space_for_choice(services_, folder, required)) {
        // Any answer but yes reopens the picker.
        if (host_.message_box(BoxKind::warning, BoxButtons::yes_no, warning->message + "\n\nUse this folder anyway?") !=
            BoxAnswer::yes) {
          continue;
        }
      }
    }
    // Picking the current folder ends the flow with no question and no new engine.
    if (!install_folder_.empty() && core::store::same_folder(services_, folder, install_folder_)) break;
    std::string question = "Install Vexaworks in this folder?\n\n" + folder.string();
    // The note that old files stay is added only when the current folder holds an install or
    // progress.
    if (!install_folder_.empty() && core::store::has_install_or_progress(services_.fs, install_folder_)) {
      question += "\n\nThe files in " + install_folder_.string() + " stay there. Nothing is moved or deleted.";
    }
    const BoxAnswer confirmed = host_.message_box(BoxKind::question, BoxButtons::ok_cancel, question);
    if (!engine_) break;
    // Cancel reopens the picker rather than ending the flow.
    if (confirmed != BoxAnswer::ok) continue;

    // Read before install_folder_ changes. A window idle with nothing installed stays waiting
    // unless the new folder already holds files; in any other state the new engine starts at once
    // (ready with an empty new folder gives true).
    const bool was_fresh = ui_.state == core::EngineState::idle && !ui_.installed;
    install_folder_ = folder;
    trace("folder " + install_folder_.string());
    if (!fixed_folder()) (void)app::save_install_dir(services_, install_folder_);
    replace_engine(!was_fresh || core::store::has_install_or_progress(services_.fs, install_folder_));
    break;
  }
  in_folder_flow_ = false;
}

void MainWindow::replace_engine(bool start) {
  host_.set_cursor_wait(true);
  // The old engine is destroyed before the queue is cleared, so none of its late events reach the
  // new run.
  engine_.reset();
  events_.clear();
  UiState fresh;
  // Only the download and installed sizes survive the reset, so space_required still has a size in
  // a later folder change.
  fresh.status.download_bytes = ui_.status.download_bytes;
  fresh.status.disk_total_bytes = ui_.status.disk_total_bytes;
  ui_ = fresh;
  engine_ = config_.make_engine(*this);
  host_.set_cursor_wait(false);
  // The view shows the fresh state before starting; the new engine's events arrive later through
  // on_wake.
  rebuild_view();
  if (start) engine_->start(install_folder_);
}

PaintState MainWindow::paint_state() const {
  PaintState state;
  state.progress = static_cast<float>(progress_.value());
  // Alpha stays at 1; only the three colour channels fade.
  state.button_color = Rgba{button_colour_[0].value(), button_colour_[1].value(), button_colour_[2].value(), 1.0};
  state.settings_level = static_cast<float>(settings_level_.value());
  state.minimize_level = static_cast<float>(minimize_level_.value());
  state.close_level = static_cast<float>(close_level_.value());
  state.hover = hover_;
  state.draw_border = draw_border_;
  return state;
}

void MainWindow::update_targets(bool animate) {
  const Rgba colour = button_target_colour(view_, hover_, pressed_, enter_held_, renderer_.accent());
  const std::array<double, 3> channels{colour.red, colour.green, colour.blue};
  // Jumps when not animating or when minimized, so targets are reached without any ticks.
  const bool jump = !animate || host_.minimized();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (jump) {
      button_colour_[i].snap(channels[i]);
    } else {
      button_colour_[i].set_target(channels[i]);
    }
  }
  const auto level = [&](Fade& fade, HitTarget icon) {
    const double target = icon_target_level(icon, hover_, pressed_);
    if (jump) {
      fade.snap(target);
    } else {
      fade.set_target(target);
    }
  };
  level(settings_level_, HitTarget::settings);
  level(minimize_level_, HitTarget::minimize);
  level(close_level_, HitTarget::close);
  // Progress snaps only on a jump; otherwise its target came from rebuild_view.
  if (jump) progress_.snap(view_.progress);
  // Every change of targets re-decides whether the timer runs.
  ensure_timer();
}

void MainWindow::ensure_timer() {
  const bool moving =
      progress_.moving() || settings_level_.moving() || minimize_level_.moving() || close_level_.moving() ||
      std::any_of(button_colour_.begin(), button_colour_.end(), [](const Fade& f) { return f.moving(); });
  // The host is told only when the state changes, so repeated calls cost nothing.
  if (moving == timer_on_) return;
  timer_on_ = moving;
  // The clock restarts when motion starts, so the first tick's dt is measured from now rather than
  // from an old tick.
  if (moving) last_tick_s_ = host_.now_s();
  host_.set_animation_timer(moving);
}

void MainWindow::on_tick() {
  // While minimized the fades are snapped, which stops all motion, so ensure_timer turns the timer
  // off.
  if (host_.minimized()) {
    update_targets(false);
    return;
  }
  const double now = host_.now_s();
  // Steps use real elapsed time, so fade speed does not depend on how regular the timer is.
  const double dt = now - last_tick_s_;
  last_tick_s_ = now;
  progress_.step(dt, progress_bar_px(scale_));
  for (Fade& fade : button_colour_) fade.step(dt);
  settings_level_.step(dt);
  minimize_level_.step(dt);
  close_level_.step(dt);
  host_.invalidate();
  ensure_timer();
}

const Image* MainWindow::paint() {
  // After two failures in a row, no more frames are attempted.
  if (drawing_failed()) return nullptr;
  const int width = scene_width(scale_);
  const int height = scene_height(scale_);
  HResult hr = k_ok;
  // Reallocated only when the size differs, for example after set_scale cleared the frame.
  if (frame_.width != width || frame_.height != height) hr = allocate_image(width, height, frame_);
  // Done on every frame, so target resources released by a failed frame are made again here.
  if (!failed(hr)) hr = renderer_.set_scale(scale_, dither_);
  if (!failed(hr)) hr = renderer_.paint(frame_, view_, paint_state());
  if (!failed(hr)) {
    // A good frame resets the count, so only consecutive failures add up to two.
    paint_failures_ = 0;
    return &frame_;
  }
  // A failed frame drops what belongs to the drawing target; the next paint makes it again. A second failure in
  // a row gives up.
  paint_error_ = hr;
  frame_ = {};
  renderer_.release_target_resources();
  ++paint_failures_;
  return nullptr;
}

void MainWindow::trace(const std::string& line) {
  if (!trace_.is_open()) return;
  trace_ << line << '\n';
  // Flushed line by line, so a reader of the file sees each line at once.
  trace_.flush();
}

}  // namespace vx::ui
