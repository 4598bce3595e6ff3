// The module's side: the toolkit check and the taskbar identity, which need Qt Gui/Widgets.
#include "orthavel/window/main/window_module.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/window/main/gui_qt.h"
#include "orthavel/window/widgets/app_icon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

namespace {

std::string qt_check() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QCoreApplication::instance()) {
        // Lives on for the rest of the process; none of our own arguments reach it.
        static int argc = 0;
        static char* argv[] = {nullptr};
        new QApplication(argc, argv);
        orthavel::engine::keep_c_numeric();
    }
    return QGuiApplication::platformName().toStdString() + ", Qt " + qVersion();
}

std::string taskbar_identity() {
    namespace app_icon = orthavel::app_icon;
    const std::string& id = app_icon::APP_USER_MODEL_ID();
    const bool applied = app_icon::set_app_user_model_id();
    return id + " (применён: " + (applied ? "True" : "False") + ")";
}

int window_main(const std::optional<std::vector<std::string>>& argv) {
    return orthavel::gui_qt::main(argv);
}

const orthavel::launcher::WindowEntry entry{orthavel::launcher::WINDOW_ENTRY_VERSION, qt_check,
                                            taskbar_identity, window_main};

} // namespace

extern "C" __attribute__((visibility("default"))) const orthavel::launcher::WindowEntry*
orthavel_window_entry() {
    // The program's own process has no toolkit of its own: the module routes its messages.
    orthavel::console::install_qt_message_handler();
    return &entry;
}
