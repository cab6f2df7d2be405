// What the launcher shows for an engine state: the status line, the two detail lines, the progress and the
// primary button. Pure; shared by the window and the console's progress lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine_api.h"

namespace vx::ui {

// The front end's copy of what the engine reported.
struct UiState {
  core::EngineState state = core::EngineState::idle;
  core::EngineStatus status;
  std::optional<core::EngineError> error;
  bool installed = false;  // the last status said playable, or the state was ready
  bool show_repair = false;
};

enum class ButtonAction : std::uint32_t { none = 0, install = 1, pause = 2, resume = 3, retry = 4, play = 5 };

struct ViewModel {
  std::string status_text;
  bool is_error = false;
  std::string detail_1;
  std::string detail_2;
  float progress = 0.0F;
  std::string button_label;
  bool button_enabled = true;
  ButtonAction action = ButtonAction::none;
  bool show_repair = false;

  friend bool operator==(const ViewModel&, const ViewModel&) = default;
};

ViewModel build_view_model(const UiState& ui);

// The message shown for an error: its own message when not empty, else the code's text (with the playable
// flag), else the VX-APP-099 text.
std::string error_display_text(const core::EngineError& error, bool playable);

}  // namespace vx::ui
