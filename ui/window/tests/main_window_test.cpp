/*
 * Tests MainWindow against a RecordingHost, which counts host requests and answers folder pickers
 * and message boxes from queued scripts, and a RecordingEngine, which logs each command into the
 * fixture's log_. The fixture points HOME at a temporary directory, builds and starts the window
 * through make(), and plays the engine's side with report(). report() pushes a status, then a
 * state, through the captured observer and drains them with one on_wake. Each test then drives
 * clicks, Enter, pointer moves, ticks or the demo timer, and checks the command log, the host's
 * records, the view model and the saved install folder.
 */
#include "ui/window/main_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

#include "core/text/messages.h"
#include "platform/system.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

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

namespace fs = std::filesystem;

// Records what the window asks of the windowing system; dialogs answer from scripts.
class RecordingHost final : public IWindowHost {
 public:
  void wake() override { ++wakes; }
  void invalidate() override { ++invalidations; }
  void set_animation_timer(bool on) override { timer = on; }
  void start_demo_timer(int delay_ms) override { demo_delay_ms = delay_ms; }
  void minimize() override { ++minimizes; }
  void request_close() override { ++closes; }
  void set_cursor_hand(bool on) override { hand = on; }
  void set_cursor_wait(bool) override {}
  void release_capture() override {}
  // Never minimized, so update_targets animates and on_tick steps the fades.
  [[nodiscard]] bool minimized() const override { return false; }
  std::optional<fs::path> pick_folder(const fs::path& start) override {
    picker_starts.push_back(start);
    // Once the script runs out, the picker acts as cancelled, which ends the folder flow.
    if (picks.empty()) return std::nullopt;
    std::optional<fs::path> next = picks.front();
    picks.pop_front();
    return next;
  }
  BoxAnswer message_box(BoxKind kind, BoxButtons buttons, const std::string& text) override {
    boxes.push_back({kind, buttons, text});
    // Once the script runs out, every box answers cancel.
    if (answers.empty()) return BoxAnswer::cancel;
    const BoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // The test sets the time; on_tick takes its dt from this value.
  [[nodiscard]] double now_s() const override { return now; }

  struct Box {
    BoxKind kind;
    BoxButtons buttons;
    std::string text;
  };
  int wakes = 0;
  int invalidations = 0;
  bool timer = false;
  int demo_delay_ms = 0;
  int minimizes = 0;
  int closes = 0;
  bool hand = false;
  // Starts above zero; the hover test advances it 0.01 s per tick.
  double now = 100.0;
  std::deque<std::optional<fs::path>> picks;
  std::deque<BoxAnswer> answers;
  // Where each picker opened; the first one is expected at the current folder.
  std::vector<fs::path> picker_starts;
  std::vector<Box> boxes;
};

// Records the commands it gets; the test plays the engine's side through the observer.
class RecordingEngine final : public core::IEngine {
 public:
  explicit RecordingEngine(std::vector<std::string>& log) : log_(log) {}
  // Destruction is logged, so tests see a replaced engine go before the new one starts.
  ~RecordingEngine() override { log_.push_back("destroyed"); }
  void start(const fs::path& folder) override { log_.push_back("start " + folder.string()); }
  void pause() override { log_.push_back("pause"); }
  void resume() override { log_.push_back("resume"); }
  void stop() override { log_.push_back("stop"); }
  void repair() override { log_.push_back("repair"); }

 private:
  // Refers to the fixture's log_, which is declared before window_ and so outlives every engine
  // the window holds.
  std::vector<std::string>& log_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points into the temporary directory and the other data-folder variables are unset, so
    // default and saved folders fall under it.
    env_.set("HOME", (home_.path() / "home").string());
    env_.set("LOCALAPPDATA", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    fs::create_directories(home_.path() / "home");
  }

  MainWindow& make(app::LaunchOptions options = {}) {
    MainWindowConfig config;
    config.options = std::move(options);
    // The factory keeps the observer so report() can play engine events, and it counts engines so
    // tests can see a replacement.
    config.make_engine = [this](core::IEngineObserver& observer) -> std::unique_ptr<core::IEngine> {
      observer_ = &observer;
      ++engines_made_;
      return std::make_unique<RecordingEngine>(log_);
    };
    window_ = std::make_unique<MainWindow>(services_, host_, std::move(config));
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function returning a
    // reference.
    EXPECT_EQ(window_->load_resources(1.0), k_ok);
    window_->start();
    return *window_;
  }

  // Status first, then state; a single on_wake applies both as one batch.
  void report(core::EngineState state, core::EngineStatus status = {}) {
    observer_->on_status(status);
    observer_->on_state(state);
    window_->on_wake();
  }

  // Halfway through a 1000-byte download, part 1 of 2.
  static core::EngineStatus downloading_status() {
    core::EngineStatus status;
    status.downloaded_bytes = 500;
    status.download_bytes = 1000;
    status.disk_total_bytes = 2000;
    status.part = 1;
    status.parts = 2;
    status.phase = "download_part";
    return status;
  }

  // Press and release at one point: a full click.
  void click(double x, double y) {
    window_->on_button_down(x, y);
    window_->on_button_up(x, y);
  }

  testing::TempDir home_;
  testing::EnvGuard env_;
  core::Services services_ = platform::system_services();
  RecordingHost host_;
  std::vector<std::string> log_;
  core::IEngineObserver* observer_ = nullptr;
  int engines_made_ = 0;
  // Declared last, so it is destroyed first, before the host, services and log it refers to.
  std::unique_ptr<MainWindow> window_;
};

// A point inside the primary button, which the hit table shows covering x from 832 to below 1012
// and y from 400 to below 452.
constexpr double k_button_x = 900;
constexpr double k_button_y = 420;

TEST_F(MainWindowTest, HitTestTableWithTheDrawnLinkRectangles) {
  MainWindow& window = make();
  const Renderer& renderer = window.renderer();
  // Link rectangles come from the renderer's drawn layout, not from fixed numbers.
  const RectF repair = renderer.link_rects()[0];
  const RectF folder = renderer.link_rects()[1];
  ASSERT_LT(repair.left, repair.right);
  ASSERT_LT(folder.left, folder.right);
  ViewModel shown;
  shown.show_repair = true;
  ViewModel hidden;
  hidden.button_enabled = false;
  const auto mid_y = [](const RectF& r) { return (r.top + r.bottom) / 2; };
  struct Case {
    const char* why;
    double x, y;
    const ViewModel* view;
    HitTarget target;
  };
  // Each edge is probed just inside and just outside: right and bottom edges are exclusive, so
  // 1012, 452 and repair.right all miss.
  const Case cases[] = {
      {"close", 1039.9, 0, &shown, HitTarget::close},
      {"minimize, right edge", 999.9, 35.9, &shown, HitTarget::minimize},
      {"minimize, left edge", 960, 10, &shown, HitTarget::minimize},
      {"settings", 920, 10, &shown, HitTarget::settings},
      {"left of the icons", 919.9, 10, &shown, HitTarget::none},
      {"below the icons", 1020, 36, &shown, HitTarget::none},
      {"button top-left", 832, 400, &shown, HitTarget::primary},
      {"button bottom-right", 1011.9, 451.9, &shown, HitTarget::primary},
      {"right of the button", 1012, 420, &shown, HitTarget::none},
      {"below the button", 900, 452, &shown, HitTarget::none},
      {"disabled button", 900, 420, &hidden, HitTarget::none},
      {"repair link", repair.left, mid_y(repair), &shown, HitTarget::repair},
      {"repair link's right edge", repair.right, mid_y(repair), &shown, HitTarget::none},
      {"hidden repair link", (repair.left + repair.right) / 2, mid_y(repair), &hidden, HitTarget::none},
      {"folder link", folder.right - 0.1, folder.bottom - 0.1, &hidden, HitTarget::folder},
      {"above the folder link", folder.left + 1, folder.top - 0.1, &hidden, HitTarget::none},
      {"outside the window", -5, 420, &shown, HitTarget::none},
  };
  // The why text names the failing case.
  for (const Case& c : cases) EXPECT_EQ(renderer.hit_test(c.x, c.y, *c.view), c.target) << c.why;
}

TEST_F(MainWindowTest, ClickNeedsPressAndReleaseOnTheSameTarget) {
  MainWindow& window = make();
  EXPECT_EQ(window.view().action, ButtonAction::install);

  // Press on minimize, release on close: neither acts.
  window.on_button_down(980, 10);  // minimize
  window.on_button_up(1020, 10);   // close
  EXPECT_EQ(host_.minimizes, 0);
  EXPECT_EQ(host_.closes, 0);

  window.on_button_down(k_button_x, k_button_y);
  EXPECT_EQ(window.pressed(), HitTarget::primary);
  // A release off the button clears the press and runs nothing.
  window.on_button_up(500, 300);  // released outside
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(window.pressed(), HitTarget::none);

  window.on_button_down(k_button_x, k_button_y);
  window.on_capture_lost();
  window.on_button_up(k_button_x, k_button_y);
  EXPECT_TRUE(log_.empty()) << "a press whose capture was lost is no click";

  click(940, 10);  // settings: no action
  EXPECT_TRUE(log_.empty());
  click(980, 10);
  EXPECT_EQ(host_.minimizes, 1);
  EXPECT_EQ(window.hover(), HitTarget::none) << "the hover is cleared before minimizing";
  click(1020, 10);
  EXPECT_EQ(host_.closes, 1);
}

TEST_F(MainWindowTest, CaptionDragsExceptOverTheIcons) {
  MainWindow& window = make();
  // The caption still holds y 39 but not y 40, and the settings icon at x 930 is no drag area.
  EXPECT_TRUE(window.on_button_down(10, 5));
  EXPECT_TRUE(window.on_button_down(915, 39));
  EXPECT_FALSE(window.on_button_down(930, 10));
  EXPECT_FALSE(window.on_button_down(100, 40));
}

TEST_F(MainWindowTest, InstallUsesTheDefaultFolderAndSavesIt) {
  MainWindow& window = make();
  ASSERT_TRUE(window.install_folder().empty());
  EXPECT_TRUE(log_.empty()) << "nothing installed: the engine waits";
  click(k_button_x, k_button_y);
  // The default folder lies under the test HOME at Games/Vexaworks.
  const fs::path expected = home_.path() / "home" / "Games" / "Vexaworks";
  ASSERT_EQ(log_.size(), 1U);
  EXPECT_EQ(log_[0], "start " + expected.string());
  // Clicking Install also saves the folder.
  EXPECT_EQ(app::read_saved_install_dir(services_), expected);
}

TEST_F(MainWindowTest, FixedFolderIsNotSavedAndAHeldInstallStartsAtOnce) {
  const fs::path folder = home_.path() / "game";
  // An installed.json marker makes the folder count as holding an install, so start() starts the
  // engine at once.
  fs::create_directories(folder / ".vxupdate");
  std::ofstream(folder / ".vxupdate" / "installed.json") << "{}";
  app::LaunchOptions options;
  options.overrides.install_dir = folder;
  make(options);
  ASSERT_EQ(log_.size(), 1U);
  EXPECT_EQ(log_[0], "start " + folder.string());
  report(core::EngineState::idle);
  // The second start comes from the click, yet nothing is saved, since the folder is an override.
  click(k_button_x, k_button_y);
  EXPECT_EQ(log_.size(), 2U);
  EXPECT_FALSE(app::read_saved_install_dir(services_));
}

TEST_F(MainWindowTest, EnterActsOnKeyUpOnceAndNotWhenDisabled) {
  MainWindow& window = make();
  report(core::EngineState::downloading, downloading_status());
  ASSERT_EQ(window.view().action, ButtonAction::pause);

  window.on_enter_down(false);
  // Repeats are ignored, and the second key-up finds nothing held.
  window.on_enter_down(true);
  window.on_enter_down(true);
  EXPECT_TRUE(log_.empty()) << "nothing happens before the key goes up";
  EXPECT_TRUE(window.enter_held());
  window.on_enter_up();
  window.on_enter_up();
  EXPECT_EQ(log_, std::vector<std::string>{"pause"});

  window.on_enter_down(false);
  window.on_focus_lost();
  window.on_enter_up();
  EXPECT_EQ(log_.size(), 1U) << "losing the focus drops the held Enter";

  window.on_enter_down(false);
  window.on_button_down(k_button_x, k_button_y);
  // Entering verifying disables the button, which drops both the held Enter and the press.
  report(core::EngineState::verifying, downloading_status());  // the button becomes disabled
  EXPECT_FALSE(window.enter_held());
  EXPECT_EQ(window.pressed(), HitTarget::none);
  window.on_enter_up();
  window.on_button_up(k_button_x, k_button_y);
  EXPECT_EQ(log_.size(), 1U);

  window.on_enter_down(false);  // disabled: Enter is not even held
  EXPECT_FALSE(window.enter_held());
}

TEST_F(MainWindowTest, ActionsOfEachState) {
  MainWindow& window = make();
  // Paused and error both map to resume, since retry also calls resume.
  report(core::EngineState::paused, downloading_status());
  click(k_button_x, k_button_y);
  report(core::EngineState::error, downloading_status());
  click(k_button_x, k_button_y);
  EXPECT_EQ(log_, (std::vector<std::string>{"resume", "resume"}));
  // The error state shows this code line even though no error event was sent.
  EXPECT_EQ(window.view().detail_2, "Error code: VX-APP-099");

  core::EngineStatus ready;
  ready.playable = true;
  report(core::EngineState::ready, ready);
  EXPECT_EQ(window.view().button_label, "PLAY");
  click(k_button_x, k_button_y);
  EXPECT_EQ(log_.size(), 2U) << "PLAY does nothing here";
  const RectF repair = window.renderer().link_rects()[0];
  // Clicks the middle of the repair link, which the ready view shows.
  click((repair.left + repair.right) / 2, (repair.top + repair.bottom) / 2);
  EXPECT_EQ(log_.back(), "repair");
}

TEST_F(MainWindowTest, EngineEventsFromAnotherThreadWakeOnce) {
  MainWindow& window = make();
  // 101 events from another thread give one wake, and the single on_wake applies the last status.
  std::thread engine([this] {
    observer_->on_state(core::EngineState::downloading);
    for (std::uint64_t i = 1; i <= 100; ++i) {
      core::EngineStatus status = downloading_status();
      status.downloaded_bytes = i;
      observer_->on_status(status);
    }
  });
  engine.join();
  EXPECT_EQ(host_.wakes, 1);
  window.on_wake();
  EXPECT_EQ(window.ui_state().state, core::EngineState::downloading);
  EXPECT_EQ(window.ui_state().status.downloaded_bytes, 100U);
  EXPECT_EQ(window.view().button_label, "PAUSE");
}

TEST_F(MainWindowTest, HoverAnimatesAndTheTimerStopsWhenSettled) {
  MainWindow& window = make();
  EXPECT_FALSE(host_.timer);
  const RectF folder = window.renderer().link_rects()[1];
  window.on_pointer_move(folder.left + 1, folder.top + 1);
  EXPECT_TRUE(host_.hand);
  EXPECT_FALSE(host_.timer) << "the link's hover moves nothing";
  window.on_pointer_move(k_button_x, k_button_y);
  EXPECT_FALSE(host_.hand);
  EXPECT_TRUE(host_.timer);
  // Up to 20 ticks of 10 ms each; the loop stops as soon as the fades settle and the timer goes
  // off.
  for (int i = 0; i < 20 && host_.timer; ++i) {
    host_.now += 0.01;
    window.on_tick();
  }
  EXPECT_FALSE(host_.timer);
  const Rgba hovered = colour_from_rgb(k_button_hovered_rgb);
  // A settled fade ends exactly on its target, the hovered colour.
  EXPECT_DOUBLE_EQ(window.paint_state().button_color.green, hovered.green);
  window.on_pointer_leave();
  EXPECT_EQ(window.hover(), HitTarget::none);
  EXPECT_TRUE(host_.timer);
  // A frame is drawn while a fade is still running.
  ASSERT_NE(window.paint(), nullptr);
}

TEST_F(MainWindowTest, ChangeFolderFlow) {
  const fs::path current = home_.path() / "current";
  fs::create_directories(current / ".vxupdate");
  std::ofstream(current / ".vxupdate" / "installed.json") << "{}";
  // A saved folder with an install marker is what make() resolves to, so the picker first opens
  // there.
  ASSERT_TRUE(app::save_install_dir(services_, current));
  MainWindow& window = make();
  report(core::EngineState::ready, {});
  // Startup commands are cleared, so the log holds only this flow's.
  log_.clear();
  const RectF folder_link = window.renderer().link_rects()[1];
  const auto click_folder = [&] { click(folder_link.left + 1, folder_link.top + 1); };

  // The current folder again: nothing changes and no question is asked.
  host_.picks = {current};
  click_folder();
  EXPECT_TRUE(host_.boxes.empty());
  EXPECT_EQ(engines_made_, 1);
  EXPECT_EQ(host_.picker_starts.front(), current);

  // A refused folder warns and opens the picker again; a cancelled question too; then the new folder is taken.
  const fs::path next = home_.path() / "Vexaworks";
  fs::create_directories(next);
  // /usr is refused (warning answered ok), next is asked about and cancelled, and then asked about
  // again and confirmed.
  host_.picks = {fs::path("/usr"), next, next};
  host_.answers = {BoxAnswer::ok, BoxAnswer::cancel, BoxAnswer::ok};
  click_folder();
  ASSERT_EQ(host_.boxes.size(), 3U);
  EXPECT_EQ(host_.boxes[0].kind, BoxKind::warning);
  EXPECT_EQ(host_.boxes[0].text, "Access to the install folder was denied. Choose a folder you can write to.\n\n" +
                                     core::error_code_line("VX-FILE-003"));
  const std::string question = "Install Vexaworks in this folder?\n\n" + next.string() + "\n\nThe files in " +
                               current.string() + " stay there. Nothing is moved or deleted.";
  EXPECT_EQ(host_.boxes[1].text, question);
  EXPECT_EQ(host_.boxes[1].buttons, BoxButtons::ok_cancel);
  EXPECT_EQ(host_.boxes[2].text, question);
  EXPECT_EQ(window.install_folder(), next);
  EXPECT_EQ(app::read_saved_install_dir(services_), next);
  EXPECT_EQ(engines_made_, 2);
  // The old engine went; the window was not idle-and-uninstalled, so the new one starts.
  EXPECT_EQ(log_, (std::vector<std::string>{"destroyed", "start " + next.string()}));
  EXPECT_EQ(window.ui_state().state, core::EngineState::idle);
  EXPECT_FALSE(window.ui_state().installed);
}

TEST_F(MainWindowTest, DemoInstallsAfterItsTimerWithoutAFolder) {
  app::LaunchOptions options;
  options.demo.demo = true;
  MainWindow& window = make(options);
  EXPECT_EQ(host_.demo_delay_ms, 1500);
  EXPECT_TRUE(log_.empty());
  window.on_demo_timer();
  // The demo starts with an empty path.
  EXPECT_EQ(log_, std::vector<std::string>{"start "});
  report(core::EngineState::checking);
  // Once checking, the button no longer offers Install, so the timer starts nothing.
  window.on_demo_timer();
  EXPECT_EQ(log_.size(), 1U);
}

}  // namespace
}  // namespace vx::ui
