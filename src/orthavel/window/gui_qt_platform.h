// What the main window asks of the system: gui_qt_win.cpp on Windows, gui_qt_start.cpp
// elsewhere. Free of the toolkit, so that the Windows half builds on its own.
#pragma once

namespace orthavel::gui_qt::platform {

// Whether a window can always be shown, without a display server named in the environment.
bool screen_always_there();

} // namespace orthavel::gui_qt::platform
