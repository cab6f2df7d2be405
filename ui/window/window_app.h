// The launcher window on this machine's windowing system, and what the start-up needs of it before a window
// exists: the display, message boxes without a window, and raising a launcher that already runs. The only
// implementation is GTK 3 on X11 (ui/window/linux/); a Windows layer would sit beside it behind this header.
#pragma once

#include <string>

#include "base/services.h"
#include "ui/window/main_window.h"

namespace vx::ui {

// Connects to the X display (GTK on X11, the program scaling by itself). Returns false without a display; message
// boxes then go to standard error and no window can be made. Call once, before any other function here.
bool open_display();

// A modal box titled "Vexaworks Launcher" without an owner window; standard error without a display.
BoxAnswer show_message_box(BoxKind kind, BoxButtons buttons, const std::string& text);

// Looks for a visible top-level window of class "Vexaworks.Launcher" (another launcher) and asks the window
// manager to activate it (restoring it when minimised). Returns true when one was found.
bool raise_running_window();

// Creates the window (scaled for the monitor under the pointer, centred in its work area), runs it until it is
// closed or the session ends (SIGTERM, SIGHUP, SIGINT, or the display going away) and returns the exit code: 0,
// or 1 after a creation failure (reported in a message box). The engine is destroyed before this returns.
int run_window(const core::Services& services, MainWindowConfig config);

// "Vexaworks Launcher could not start (error 0x...)." with the value as eight upper-case hex digits.
std::string start_failure_text(HResult value);

}  // namespace vx::ui
