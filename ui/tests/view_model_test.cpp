/*
 * Checks that build_view_model maps a UiState (engine state, latest status, last error and its
 * flags) to the texts, button and progress a window shows. One table drives the test. Each row
 * names a situation, builds its UiState and lists every expected view-model field, and the loop
 * compares them field by field while tracing the row's reason. The rows cover each engine state
 * and several edge cases: a status with no totals yet, zero parts, the engine's own phase keys,
 * and error codes with and without a message.
 */
#include "ui/view_model.h"

#include <gtest/gtest.h>

namespace vx::ui {
namespace {

using core::EngineState;

// Fixes part 2 of 5, a speed of 12.3 MB/s and eta_s of -1 so that rows differ only in phase and
// byte counts. With eta -1 every row expects "Calculating time left...". A 250-of-1000 byte pair
// shows as 25% while both byte counts print as 0 MB.
core::EngineStatus status(std::string phase, std::uint64_t done, std::uint64_t total) {
  core::EngineStatus s;
  s.phase = std::move(phase);
  s.downloaded_bytes = done;
  s.download_bytes = total;
  s.part = 2;
  s.parts = 5;
  s.speed = 12'300'000;
  s.eta_s = -1;
  return s;
}

TEST(ViewModel, EachState) {
  struct Case {
    const char* why;
    UiState ui;
    std::string status_text, detail_1, detail_2, button;
    ButtonAction action;
    bool enabled;
    float progress;
  };
  // fresh carries totals as if a status had arrived. fresh_before_status keeps every size at zero,
  // and its row expects the checking text rather than sizes of nothing.
  UiState fresh;
  fresh.status.download_bytes = 30'000'000'000;
  fresh.status.disk_total_bytes = 40'000'000'000;
  UiState fresh_before_status;
  UiState fresh_disk_total_only;
  fresh_disk_total_only.status.disk_total_bytes = 40'000'000'000;
  UiState installed_idle;
  installed_idle.installed = true;
  // Aggregates list the state, status and error, then two flags. Rows with both flags true expect
  // PLAY, and rows with both false expect INSTALL.
  UiState checking{EngineState::checking, status("checking", 0, 0), {}, true, true};
  UiState fresh_preparing{EngineState::preparing, status("", 0, 0), {}, false, false};
  UiState downloading{EngineState::downloading, status("download_part", 250, 1000), {}, false, false};
  UiState downloading_no_total{EngineState::downloading, status("download_part", 0, 0), {}, false, false};
  UiState installed_downloading_no_total{EngineState::downloading, status("download_part", 0, 0), {}, true, true};
  UiState paused_no_total{EngineState::paused, status("paused", 0, 0), {}, false, false};
  UiState resuming{EngineState::downloading, status("resuming", 250, 1000), {}, false, false};
  UiState update{EngineState::downloading, status("download_part", 500, 1000), {}, false, false};
  // Zero parts turns the part-count heading into "Downloading update".
  update.status.parts = 0;
  // Verifying takes its percentage from disk_done_bytes over disk_total_bytes: 100 MB of 400 MB
  // gives 25%, whatever the zero download counters say.
  UiState verifying{EngineState::verifying, status("verifying_unclean", 0, 0), {}, true, true};
  verifying.status.disk_done_bytes = 100'000'000;
  verifying.status.disk_total_bytes = 400'000'000;
  UiState finalizing{EngineState::finalizing, status("finalizing", 0, 0), {}, true, true};
  UiState paused_game{EngineState::paused, status("paused_game", 1'000'000, 4'000'000), {}, false, false};
  UiState paused_other{EngineState::paused, status("resuming", 1'000'000, 4'000'000), {}, false, false};
  // The 1-of-4 download bytes still yield 0.25 progress, although the error row shows no
  // percentage text.
  UiState error{EngineState::error, status("", 1, 4), core::EngineError{"VX-NET-002", "", true, ""}, false, false};
  UiState error_msg{EngineState::error, status("", 0, 0), core::EngineError{"VX-CDN-001", "Busy.", true, ""}, true,
                    true};
  UiState error_unknown{EngineState::error, status("", 0, 0), core::EngineError{"VX-ZZZ-1", "", true, ""}, false,
                        false};

  // Each row gives the reason, input, status text, two detail lines, button label, action, enabled
  // flag and progress. Rows without any total expect the checking look with no action, whether the
  // state is downloading or paused.
  const Case cases[] = {
      {"fresh idle shows the space needs", fresh,
       "Download size: 30.0 GB \xC2\xB7 Disk space required: 41.4 GB \xC2\xB7 Installed size: 40.0 GB", "", "",
       "INSTALL", ButtonAction::install, true, 0.0F},
      {"fresh idle before any status: no sizes of nothing, and the button still starts the engine", fresh_before_status,
       "Checking for updates...", "", "", "INSTALL", ButtonAction::install, true, 0.0F},
      {"a disk total alone is a total", fresh_disk_total_only,
       "Download size: 0 MB \xC2\xB7 Disk space required: 41.4 GB \xC2\xB7 Installed size: 40.0 GB", "", "", "INSTALL",
       ButtonAction::install, true, 0.0F},
      {"installed idle", installed_idle, "Ready to play", "", "", "PLAY", ButtonAction::play, true, 1.0F},
      {"checking while installed", checking, "Checking for updates...", "", "", "PLAY", ButtonAction::none, false, 0},
      {"preparing a first install", fresh_preparing, "Preparing download...", "", "", "INSTALL", ButtonAction::none,
       false, 0},
      {"downloading", downloading, "Downloading Part 2 of 5", "25%",
       "0 MB of 0 MB \xC2\xB7 12.3 MB/s \xC2\xB7 Calculating time left...", "PAUSE", ButtonAction::pause, true, 0.25F},
      {"downloading before any total: the checking look", downloading_no_total, "Checking for updates...", "", "",
       "INSTALL", ButtonAction::none, false, 0.0F},
      {"the same while installed", installed_downloading_no_total, "Checking for updates...", "", "", "PLAY",
       ButtonAction::none, false, 0.0F},
      {"paused before any total", paused_no_total, "Checking for updates...", "", "", "INSTALL", ButtonAction::none,
       false, 0.0F},
      {"the engine's own phase key", resuming, "Resuming download (Part 2 of 5)...", "25%",
       "0 MB of 0 MB \xC2\xB7 12.3 MB/s \xC2\xB7 Calculating time left...", "PAUSE", ButtonAction::pause, true, 0.25F},
      {"no parts: an update", update, "Downloading update", "50%",
       "0 MB of 0 MB \xC2\xB7 12.3 MB/s \xC2\xB7 Calculating time left...", "PAUSE", ButtonAction::pause, true, 0.5F},
      {"verifying uses the disk counters", verifying, "Checking files after an unexpected shutdown...", "25%",
       "100 MB of 400 MB \xC2\xB7 12.3 MB/s \xC2\xB7 Calculating time left...", "PLAY", ButtonAction::none, false,
       0.25F},
      {"finalizing without a total", finalizing, "Finalizing files...", "", "", "PLAY", ButtonAction::none, false,
       1.0F},
      {"paused for the game", paused_game, "Paused while the game is running", "25%", "1 MB of 4 MB", "RESUME",
       ButtonAction::resume, true, 0.25F},
      {"paused with another phase", paused_other, "Paused", "25%", "1 MB of 4 MB", "RESUME", ButtonAction::resume, true,
       0.25F},
      {"error without a message: the code's text", error,
       "Cannot reach the download server. The download will continue automatically when it is reachable.", "",
       "Error code: VX-NET-002", "RETRY", ButtonAction::retry, true, 0.25F},
      {"error with its own message", error_msg, "Busy.", "", "Error code: VX-CDN-001", "RETRY", ButtonAction::retry,
       true, 0.0F},
      {"unknown code", error_unknown,
       "Something went wrong. Click Retry. If it keeps happening, contact support with this code.", "",
       "Error code: VX-ZZZ-1", "RETRY", ButtonAction::retry, true, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ViewModel vm = build_view_model(c.ui);
    EXPECT_EQ(vm.status_text, c.status_text);
    EXPECT_EQ(vm.detail_1, c.detail_1);
    EXPECT_EQ(vm.detail_2, c.detail_2);
    EXPECT_EQ(vm.button_label, c.button);
    EXPECT_EQ(vm.action, c.action);
    EXPECT_EQ(vm.button_enabled, c.enabled);
    EXPECT_FLOAT_EQ(vm.progress, c.progress);
    // is_error has no column in the table: it must hold exactly when the engine state is error.
    EXPECT_EQ(vm.is_error, c.ui.state == EngineState::error);
  }
}

}  // namespace
}  // namespace vx::ui
