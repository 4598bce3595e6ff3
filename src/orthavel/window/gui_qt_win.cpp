// The main window on Windows: its desktop is always there.
#include "orthavel/window/gui_qt_platform.h"

namespace orthavel::gui_qt {

bool platform::screen_always_there() {
    return true;
}

} // namespace orthavel::gui_qt
