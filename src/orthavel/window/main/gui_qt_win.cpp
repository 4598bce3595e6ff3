// The main window on Windows: its desktop is always there, and it ends through its own
// window messages rather than signals.
#include "orthavel/window/main/gui_qt_platform.h"

namespace orthavel::gui_qt {

bool platform::screen_always_there() {
    return true;
}

int platform::watch_quit_requests(void (*)(int)) {
    return -1;
}

void platform::stop_watching_quit_requests() {}

} // namespace orthavel::gui_qt
