// A window whose process ends as the benchmark's starts do (first_frame), for the tests of that
// end. It makes its window, says "made" on standard output and shows the window once a line
// comes on standard input, so that a watcher can be in place before the mapping.
//   first_frame_window          paints as soon as it is exposed
//   first_frame_window --late   exposed before it paints: its updates come back on the loop's
//                               next turn
#include "orthavel/window/main/first_frame.h"

#include <QApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstring>
#include <iostream>
#include <string>

namespace {

class Window final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x1e, 0x5a, 0xa8));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("First frame"));
    }
};

// Gives the window its updates back on the turn after its first expose.
class Late final : public QObject {
public:
    explicit Late(QWidget& window) : _window(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched == _window.windowHandle() &&
            _window.windowHandle()->isExposed() && !_done) {
            _done = true;
            QTimer::singleShot(0, &_window, [this] { _window.setUpdatesEnabled(true); });
        }
        return false;
    }

private:
    QWidget& _window;
    bool _done = false;
};

} // namespace

int main(int argc, char** argv) {
    bool late = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--late") != 0)
            return 2;
        late = true;
    }
    QApplication app(argc, argv);
    orthavel::first_frame::end_after_first_frame(app);
    Window window;
    window.setWindowTitle(QStringLiteral("First frame"));
    window.resize(400, 300);
    window.winId();
    std::cout << "made" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    // Installed after the end's filter, so asked first.
    Late giver(window);
    if (late) {
        window.setUpdatesEnabled(false);
        app.installEventFilter(&giver);
    }
    window.show();
    return QApplication::exec();
}
