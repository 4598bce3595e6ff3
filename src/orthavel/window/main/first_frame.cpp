#include "orthavel/window/main/first_frame.h"

#ifdef ORTHAVEL_BENCH_PROBES

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace orthavel::first_frame {

namespace {

// The X server has handled every request sent before the answer to this one. Without the
// toolkit's own sync(), which runs the loop meanwhile and with it the work queued behind the
// first frame.
void round_trip() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return;
    xcb_connection_t* connection = x11->connection();
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// A widget's paint while its window is exposed is flushed to that window before the event
// that asked for it returns; the zero timer runs after that, ahead of whatever the paint
// itself queued.
class FirstFrame : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || _ending || !watched->isWidgetType())
            return false;
        const QWindow* window = static_cast<QWidget*>(watched)->window()->windowHandle();
        if (!window || !window->isExposed())
            return false;
        _ending = true;
        QTimer::singleShot(0, [] {
            round_trip();
            std::fflush(nullptr);
            std::_Exit(0);
        });
        return false;
    }

private:
    bool _ending = false;
};

} // namespace

void end_after_first_frame(QGuiApplication& app) {
    app.installEventFilter(new FirstFrame(&app));
}

void watch(QGuiApplication& app) {
    if (const char* on = std::getenv("ORTHAVEL_BENCH_FIRST_FRAME"); on && *on)
        end_after_first_frame(app);
}

} // namespace orthavel::first_frame

#endif
