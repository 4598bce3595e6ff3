// The window's side of the global hotkeys, and typing the transcript into the program that had
// the keyboard: live while the recognition runs, or once at the end.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/console.h"
#include "orthavel/core/postprocess.h"
#include "orthavel/core/utf8text.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

namespace orthavel::gui_qt {

// Counts the leading characters both strings share, in code points and not bytes. For "да" and
// "до" the first letter matches, i moves on by its two bytes, the second differs, and the result
// is 1.
int _common_prefix(const std::string& left, const std::string& right) {
    int count = 0;
    std::size_t i = 0;
    while (i < left.size() && i < right.size()) {
        std::size_t a = 0;
        std::size_t b = 0;
        // Equal byte lengths are required as well, because the single offset i must stay on a
        // character boundary in both strings.
        if (utf8text::decode_at(left, i, a) != utf8text::decode_at(right, i, b) || a != b)
            break;
        i += a;
        ++count;
    }
    return count;
}

void MainWindow::_register_hotkeys() {}

QString MainWindow::_hotkey_report() {
    return t("hotkeys.unsupported");
}

void MainWindow::_on_hotkey(const std::string&) {}

void MainWindow::_stop_live() {
    // The timer may not exist, in which case there is nothing to stop.
    if (_live_timer)
        _live_timer->stop();
}

void MainWindow::_live_schedule(int) {}

std::string MainWindow::_live_desired() const {
    const std::string partial = transcript.partial.value_or("");
    return postprocess::live(transcript.finals, partial, cfg.postprocess.value_or("heuristic"));
}

void MainWindow::_live_flush() {}

bool MainWindow::_live_apply(const std::string&) {
    return false;
}

void MainWindow::_settle(double seconds) {
    QElapsedTimer clock;
    clock.start();
    // Seconds become nanoseconds: 0.25 gives 250000000. Zero or a negative value ends the wait at
    // once.
    const auto deadline = static_cast<qint64>(seconds * 1e9);
    while (clock.nsecsElapsed() < deadline) {
        // Events keep being handled during the wait, so other handlers of the window can run
        // before this call returns.
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    return QMainWindow::nativeEvent(eventType, message, result);
}

} // namespace orthavel::gui_qt
