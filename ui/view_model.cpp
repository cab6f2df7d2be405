/*
 * Turns the front end's copy of the engine's report into what the launcher shows. build_view_model
 * builds one ViewModel per call, and each engine state picks its own status line, detail lines,
 * progress and button. States that have not yet reported sizes fall back to the checking line. At
 * the end the action is cleared whenever the button is disabled, so a disabled button never
 * carries an action. The result depends only on the UiState passed in.
 */
#include "ui/view_model.h"

#include <algorithm>

#include "core/text/messages.h"

namespace vx::ui {
namespace {

using core::EngineState;

// Share of done in total, clamped to 1.0 and worked out in double before narrowing to float. A
// zero total gives 0 rather than dividing by zero; for example, 25 of 100 gives 0.25 and 150 of
// 100 gives 1.0.
float fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0F;
  return static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
}

// The status line of a phase: the status's own key when it is a known one, else `fallback`.
std::string phase_line(const core::EngineStatus& status, const char* fallback) {
  std::string key = status.phase;
  if (!core::phase_text(key)) key = fallback;
  // A part-numbered download line needs a part count, so with parts == 0 the plain update line is
  // used instead.
  if (key == "download_part" && status.parts == 0) key = "download_update";
  core::TextParams params;
  params.k = status.part;
  params.n = status.parts;
  // A key with no text yields an empty line rather than a failure.
  return core::phase_text(key, params).value_or(std::string());
}

// The engine has said how big the release is. Until it has, no size, share or progress can be shown.
bool has_totals(const core::EngineStatus& status) { return status.download_bytes > 0 || status.disk_total_bytes > 0; }

// What shows while the engine has not yet reported the release's size: the checking line alone.
void show_checking(ViewModel& vm, bool installed) {
  vm.status_text = core::phase_text("checking").value_or(std::string());
  vm.button_label = installed ? "PLAY" : "INSTALL";
  vm.button_enabled = false;
}

}  // namespace

std::string error_display_text(const core::EngineError& error, bool playable) {
  if (!error.message.empty()) return error.message;
  // The code's text depends on the playable flag, so the same code can read differently for an
  // installed release.
  if (std::optional<std::string> text = core::error_text(error.code, playable)) return *text;
  return core::error_text("VX-APP-099", playable).value_or(std::string());
}

ViewModel build_view_model(const UiState& ui) {
  const core::EngineStatus& s = ui.status;
  ViewModel vm;
  vm.show_repair = ui.show_repair;
  // Worked out once up front because several states show the download share.
  const float download_progress = fraction(s.downloaded_bytes, s.download_bytes);

  switch (ui.state) {
    case EngineState::idle:
    case EngineState::ready:
      // ready always shows PLAY, as does idle once the release is installed. Only an idle engine
      // with nothing installed offers INSTALL.
      if (ui.state == EngineState::idle && !ui.installed) {
        // Without sizes only the checking line shows, but the button stays usable: an idle engine reports
        // nothing until it is started, and this button is what starts it.
        vm.status_text = has_totals(s) ? core::space_text(s.download_bytes, s.disk_total_bytes)
                                       : core::phase_text("checking").value_or(std::string());
        vm.button_label = "INSTALL";
        vm.action = ButtonAction::install;
      } else {
        vm.status_text = core::phase_text("ready").value_or(std::string());
        // Full bar: nothing is left to fetch.
        vm.progress = 1.0F;
        vm.button_label = "PLAY";
        vm.action = ButtonAction::play;
      }
      break;
    case EngineState::checking:
    case EngineState::preparing:
      vm.status_text = phase_line(s, ui.state == EngineState::checking ? "checking" : "preparing");
      vm.progress = download_progress;
      // The label names the action that will follow, but the button stays disabled until the state
      // moves on.
      vm.button_label = ui.installed ? "PLAY" : "INSTALL";
      vm.button_enabled = false;
      break;
    case EngineState::downloading:
      // Before sizes are known, only the checking line shows and the button is disabled, so PAUSE
      // is not offered yet.
      if (!has_totals(s)) {
        show_checking(vm, ui.installed);
        break;
      }
      vm.status_text = phase_line(s, "download_part");
      vm.detail_1 = core::percent_text(s.downloaded_bytes, s.download_bytes);
      vm.detail_2 = core::summary_text(s.downloaded_bytes, s.download_bytes, s.speed, s.eta_s);
      vm.progress = download_progress;
      vm.button_label = "PAUSE";
      vm.action = ButtonAction::pause;
      break;
    case EngineState::verifying:
      vm.status_text = phase_line(s, "verifying");
      // Detail lines appear only with a known disk total. Without one, fraction gives 0 and the
      // bar stays empty.
      if (s.disk_total_bytes > 0) {
        vm.detail_1 = core::percent_text(s.disk_done_bytes, s.disk_total_bytes);
        vm.detail_2 = core::summary_text(s.disk_done_bytes, s.disk_total_bytes, s.speed, s.eta_s);
      }
      vm.progress = fraction(s.disk_done_bytes, s.disk_total_bytes);
      vm.button_label = "PLAY";
      vm.button_enabled = false;
      break;
    case EngineState::finalizing:
      vm.status_text = phase_line(s, "finalizing");
      // Without a disk total the bar shows full instead of empty.
      vm.progress = s.disk_total_bytes > 0 ? fraction(s.disk_done_bytes, s.disk_total_bytes) : 1.0F;
      vm.button_label = "PLAY";
      vm.button_enabled = false;
      break;
    case EngineState::paused: {
      if (!has_totals(s)) {
        show_checking(vm, ui.installed);
        break;
      }
      // rfind(..., 0) tests only the prefix. The status's own phase is used when it starts with
      // "paused" and has a text; otherwise the generic paused line shows.
      const bool own_paused_key = s.phase.rfind("paused", 0) == 0 && core::phase_text(s.phase);
      vm.status_text = core::phase_text(own_paused_key ? s.phase : std::string("paused")).value_or(std::string());
      vm.detail_1 = core::percent_text(s.downloaded_bytes, s.download_bytes);
      // of_text is used rather than summary_text, so no speed or time left shows while paused.
      vm.detail_2 = core::of_text(s.downloaded_bytes, s.download_bytes);
      vm.progress = download_progress;
      vm.button_label = "RESUME";
      vm.action = ButtonAction::resume;
      break;
    }
    case EngineState::error: {
      // An error state with no error record is shown as a default VX-APP-099 record.
      const core::EngineError error = ui.error.value_or(core::EngineError{"VX-APP-099", "", true, ""});
      // ui.installed is passed as the playable flag.
      vm.status_text = error_display_text(error, ui.installed);
      vm.is_error = true;
      vm.detail_2 = core::error_code_line(error.code);
      // The bar keeps the download share reached before the error.
      vm.progress = download_progress;
      vm.button_label = "RETRY";
      vm.action = ButtonAction::retry;
      break;
    }
  }
  // Runs after every case, so any case that disabled the button also reports no action.
  if (!vm.button_enabled) vm.action = ButtonAction::none;
  return vm;
}

}  // namespace vx::ui
