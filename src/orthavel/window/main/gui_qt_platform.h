// What the main window asks of the system: gui_qt_win.cpp on Windows, gui_qt_start.cpp and
// gui_qt_signals.cpp elsewhere. Free of the toolkit, so that the Windows half builds on its
// own.
#pragma once

namespace orthavel::gui_qt::platform {

// Whether a window can always be shown, without a display server named in the environment.
bool screen_always_there();

// A second request this soon after the first is not left to the event loop, which may be
// held up: `last_resort` runs at once, on a thread of its own.
inline constexpr int SECOND_REQUEST_S = 5;

// From now on SIGTERM, SIGHUP and SIGINT only write their number (one byte each) to a pipe;
// its reading end, or -1 where the system sends no such requests or the pipe cannot be made.
// A second one within SECOND_REQUEST_S calls `last_resort` with its number, whatever the event
// loop is doing.
int watch_quit_requests(void (*last_resort)(int signal));
// The handlers of before back, the pipe closed.
void stop_watching_quit_requests();

} // namespace orthavel::gui_qt::platform
