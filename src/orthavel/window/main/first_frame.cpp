#include "orthavel/window/main/first_frame.h"

#ifdef ORTHAVEL_BENCH_PROBES

#include <QEvent>
#include <QGuiApplication>
#include <QSet>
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

// A frame reaches a window in two ways: a paint of its widgets while it is exposed, flushed
// to it before the event that asked for it returns; or an expose of a window painted before,
// which the toolkit answers by flushing what it holds without painting again. The zero timer
// runs after that event, ahead of whatever the paint itself queued.
class FirstFrame : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (_ending)
            return false;
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            const QWindow* window = static_cast<QWidget*>(watched)->window()->windowHandle();
            if (!window)
                return false;
            if (window->isExposed())
                _end();
            else
                _painted.insert(window);
        } else if (event->type() == QEvent::Expose && watched->isWindowType()) {
            const auto* window = static_cast<const QWindow*>(watched);
            if (window->isExposed() && _painted.contains(window))
                _end();
        }
        return false;
    }

private:
    void _end() {
        _ending = true;
        QTimer::singleShot(0, [] {
            round_trip();
            std::fflush(nullptr);
            std::_Exit(0);
        });
    }

    bool _ending = false;
    // Windows painted while not exposed.
    QSet<const QWindow*> _painted;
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
