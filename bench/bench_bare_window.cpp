// The yardstick of the window benchmarks: the toolkit's floor, a main window with one label.
//   bench_bare_window            ends at its first shown frame
//   bench_bare_window --stay     stays open (for the idle memory)
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first expose of a window is handled by painting and flushing it; the zero timer runs
// once that is done, so the process ends with the frame on the screen.
class FirstFrame : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed() && !_seen) {
            _seen = true;
            QTimer::singleShot(0, [] {
                std::fflush(nullptr);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool _seen = false;
};

} // namespace

int main(int argc, char** argv) {
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    QApplication app(argc, argv);
    FirstFrame first;
    if (!stay)
        app.installEventFilter(&first);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("Hello")));
    window.resize(1000, 760);
    window.show();
    return QApplication::exec();
}
