// Closing the window, and the end of the process once its window is gone.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/window/widgets/qt_confirm.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace orthavel::gui_qt {

void MainWindow::closeEvent(QCloseEvent* event) {
    _guarded([&] {
        if (_quit_requested && !_quit_now) {
            // Asked by the system to end: the take's end comes first, then the close.
            event->ignore();
            QTimer::singleShot(0, this, [this] { _guarded([this] { _quit_step(); }); });
            return;
        }
        // A take's end that has not saved its text yet (a disk that does not answer) counts as
        // unsaved work too. Asked by the system to end: nothing is asked, a take is saved.
        const bool end_unsaved = std::any_of(_ends.begin(), _ends.end(),
                                             [](const auto& end) { return !end.second.saved; });
        if ((_recording_active || _text_dirty || end_unsaved) && !_quit_requested &&
            !qt_confirm::confirm(this, t("confirm.exit_title"), t("confirm.exit_text"))) {
            event->ignore();
            return;
        }
        _closing = true;
        _recording_active = false;
        _stop_all();
        _hotkeys->unregister_all();
        //  A long clean-up would otherwise keep the process alive after the window is gone.
        _cleanup_stop->store(true);
        // No wait here: the window goes at once, and the tasks asked to stop get their time
        // after the loop (EXIT_WAIT_MS), where a task that never ends cannot hold the window.
        if (_warm_task) {
            _warm_task->cancel();
            console::line(
                console::Stream::out,
                "Окно закрыто. Фоновая загрузка модели будет прервана при выходе из программы.");
        }
        if (_remember_geometry) {
            QSettings state;
            state.setValue("window/geometry", saveGeometry());
            // Written now: the process may end without its usual teardown.
            state.sync();
        }
        event->accept();
    });
}

void _end_after_loop(int status, single_instance::SingleInstance* lock) {
    // The program's tasks, then what the toolkit runs on its own pool (it waits for that at its
    // teardown), then the takes whose end still runs (a history another program holds, a disk
    // that does not answer), all within the one bound; what those miss stays in their journals.
    const QDeadlineTimer deadline(EXIT_WAIT_MS);
    const bool tasks =
        qt_workers::wait_for_tasks(EXIT_WAIT_MS) &&
        QThreadPool::globalInstance()->waitForDone(static_cast<int>(deadline.remainingTime()));
    const bool ends = take_writer::wait_for_ends(
        std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)));
    if (tasks && ends)
        return;
    if (!ends) {
        console::line(console::Stream::out,
                      "[окно] конец записи ещё не записан (история занята или диск не отвечает): "
                      "его журнал останется до следующего запуска");
        take_writer::flush_all(std::chrono::milliseconds(500));
    }
    // The application's teardown would wait for that task without end.
    if (lock)
        lock->release();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace orthavel::gui_qt
