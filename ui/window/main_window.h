// MainWindow: the launcher window's behaviour, apart from the windowing system. It owns the engine and the
// renderer, turns engine events into the view model, runs the hit tests, clicks, the Enter key, the button
// actions, the change-folder flow and the animations, and paints frames for the host to copy to the screen.
// The host (IWindowHost, one per windowing system: ui/window/linux/ for GTK on X11) owns the real window and
// feeds it input in DIPs.
//
// Threads: the engine calls the IEngineObserver slots on its own thread; they only queue the event and ask the
// host for one wake-up. Everything else runs on the window's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/settings.h"
#include "base/services.h"
#include "core/engine_api.h"
#include "ui/render/image.h"
#include "ui/scene/renderer.h"
#include "ui/view_model.h"
#include "ui/window/window_logic.h"

namespace vx::ui {

enum class BoxKind { information, warning, error, question };
enum class BoxButtons { ok, ok_cancel, yes_no };
enum class BoxAnswer { ok, cancel, yes, no };

inline constexpr const char* k_window_title = "Vexaworks Launcher";
inline constexpr const char* k_window_class = "Vexaworks.Launcher";

// What the window asks of the windowing system. Called on the window's thread, except `wake`.
class IWindowHost {
 public:
  virtual ~IWindowHost() = default;
  // Any thread: asks for one call of MainWindow::on_wake on the window's thread.
  virtual void wake() = 0;
  virtual void invalidate() = 0;
  // Calls of MainWindow::on_tick every 10 ms while on.
  virtual void set_animation_timer(bool on) = 0;
  // One call of MainWindow::on_demo_timer after `delay_ms`.
  virtual void start_demo_timer(int delay_ms) = 0;
  virtual void minimize() = 0;
  virtual void request_close() = 0;
  virtual void set_cursor_hand(bool hand) = 0;
  virtual void set_cursor_wait(bool wait) = 0;
  virtual void release_capture() = 0;
  [[nodiscard]] virtual bool minimized() const = 0;
  // The folder picker, opened at `start`; nothing when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) = 0;
  // A modal message box titled "Vexaworks Launcher"; for yes/no the default answer is no.
  virtual BoxAnswer message_box(BoxKind kind, BoxButtons buttons, const std::string& text) = 0;
  // Seconds on a monotonic clock.
  [[nodiscard]] virtual double now_s() const = 0;
};

// Makes the engine of a run: the simulated one in demo mode, else the real one. The observer outlives it.
using WindowEngineFactory = std::function<std::unique_ptr<core::IEngine>(core::IEngineObserver&)>;

struct MainWindowConfig {
  app::LaunchOptions options;
  app::LauncherSettings settings;
  WindowEngineFactory make_engine;
  // When set, a line is appended whenever the shown state, button label or button availability changes
  // ("view <state number> <label> <enabled|disabled>"), for every action run ("action <name>") and for a folder
  // taken in the change-folder flow ("folder <path>"): a hook for black-box tests, set from the environment
  // variable VX_WINDOW_TRACE.
  std::filesystem::path trace_file;
};

class MainWindow final : public core::IEngineObserver {
 public:
  // `services` and `host` must outlive the window.
  MainWindow(const core::Services& services, IWindowHost& host, MainWindowConfig config);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the renderer's resources and makes the scene for scale `s` on a display of `depth_bits`; a failure
  // ends creation with its value.
  HResult load_resources(double s, int depth_bits = 24);
  // Finds the install folder, creates the engine, builds the first view model and snaps the animations to it;
  // then starts the demo timer or, when the folder holds the game or an unfinished update, the engine.
  void start();
  // The engine is destroyed (it stops and saves its state); no event reaches the window afterwards.
  void shut_down();

  // Engine thread.
  void on_state(core::EngineState state) override;
  void on_status(const core::EngineStatus& status) override;
  void on_error(const core::EngineError& error) override;

  // Window thread: input in DIPs.
  void on_wake();
  void on_pointer_move(double x, double y);
  void on_pointer_leave();
  // Returns true when the press starts a window drag (the caption) instead.
  bool on_button_down(double x, double y);
  void on_button_up(double x, double y);
  void on_capture_lost();
  void on_enter_down(bool repeat);
  void on_enter_up();
  void on_focus_lost();
  void on_tick();
  void on_demo_timer();
  // A new scale (DPI or display change) or colour depth: the scene is made again for it, dithered for displays
  // of 16 bits per pixel or less.
  HResult set_scale(double s, int depth_bits = 24);
  // The current frame at the current scale, or nullptr when it could not be drawn. After the second failure in
  // a row `drawing_failed()` holds: the host then shows draw_failure_text() and closes the window.
  const Image* paint();
  [[nodiscard]] bool drawing_failed() const { return paint_failures_ >= 2; }
  // Whether the frame draws its own border (no compositor draws one).
  void set_draw_border(bool on) { draw_border_ = on; }
  [[nodiscard]] HResult last_paint_error() const { return paint_error_; }

  [[nodiscard]] const ViewModel& view() const { return view_; }
  [[nodiscard]] const UiState& ui_state() const { return ui_; }
  [[nodiscard]] HitTarget hover() const { return hover_; }
  [[nodiscard]] HitTarget pressed() const { return pressed_; }
  [[nodiscard]] bool enter_held() const { return enter_held_; }
  [[nodiscard]] const std::filesystem::path& install_folder() const { return install_folder_; }
  [[nodiscard]] PaintState paint_state() const;
  [[nodiscard]] double scale() const { return scale_; }
  [[nodiscard]] bool dithered() const { return dither_; }
  [[nodiscard]] bool animating() const { return timer_on_; }
  [[nodiscard]] const Renderer& renderer() const { return renderer_; }

 private:
  void rebuild_view();
  void run_action(ButtonAction action);
  void change_folder();
  void replace_engine(bool start);
  void update_targets(bool animate);
  void ensure_timer();
  void set_hover(HitTarget target);
  [[nodiscard]] HitTarget hit(double x, double y) const;
  [[nodiscard]] bool fixed_folder() const { return config_.options.overrides.install_dir.has_value(); }
  [[nodiscard]] bool demo() const { return config_.options.demo.demo; }
  [[nodiscard]] std::filesystem::path first_default_folder() const;
  void trace(const std::string& line);

  const core::Services& services_;
  IWindowHost& host_;
  MainWindowConfig config_;
  Renderer renderer_;
  Image frame_;
  double scale_ = 1.0;
  bool dither_ = false;

  UiState ui_;
  ViewModel view_;
  bool view_built_ = false;
  HitTarget hover_ = HitTarget::none;
  HitTarget pressed_ = HitTarget::none;
  bool enter_held_ = false;
  std::filesystem::path install_folder_;
  std::unique_ptr<core::IEngine> engine_;
  EngineEventQueue events_;

  ProgressAnimation progress_;
  std::array<Fade, 3> button_colour_;  // red, green, blue
  Fade settings_level_;
  Fade minimize_level_;
  Fade close_level_;
  bool timer_on_ = false;
  double last_tick_s_ = 0.0;

  bool draw_border_ = true;
  int paint_failures_ = 0;
  HResult paint_error_ = k_ok;
  bool in_folder_flow_ = false;
  std::ofstream trace_;
  std::string last_view_trace_;
};

// The error box text after a frame that cannot be drawn: "Vexaworks Launcher could not draw its window (error
// 0x...)..." with the value as eight upper-case hex digits.
std::string draw_failure_text(HResult value);

}  // namespace vx::ui
