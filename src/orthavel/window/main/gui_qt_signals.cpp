// The system's requests to end the program, carried from signal context to the event loop,
// and the window's answer: the running take ends as Stop ends it, a transcript kept nowhere
// goes into a file, then the window closes as Exit closes it.
#include "orthavel/window/main/gui_qt.h"
#include "orthavel/window/main/gui_qt_platform.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

namespace {

// How long the end of the take may last before the window closes all the same (its journal
// and recording are then completed at the next start).
constexpr int TAKE_END_WAIT_MS = 5000;
// How long a second request lets the writers put what they hold on the disk.
constexpr int LAST_FLUSH_MS = 2000;

void say(const std::string& text) {
    console::line(console::Stream::out, text);
}

} // namespace

// ---- Signal context -------------------------------------------------------------------------

#ifndef _WIN32
namespace {

int g_pipe[2] = {-1, -1};
// The second request's pipe, read by a thread of its own rather than the event loop.
int g_urgent[2] = {-1, -1};
constexpr int WATCHED[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_before[3];
std::atomic<long long> g_first_ns{0};
static_assert(std::atomic<long long>::is_always_lock_free);
void (*g_last_resort)(int) = nullptr;

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

extern "C" void on_quit_request(int number) {
    // Only what is safe in signal context: a clock, an atomic, a write; errno left as it was.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    const long long now = monotonic_ns();
    const long long first = g_first_ns.load();
    if (first != 0 && now - first < platform::SECOND_REQUEST_S * 1000000000LL && g_urgent[1] >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(g_urgent[1], &byte, 1);
    } else {
        g_first_ns.store(now);
        [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

} // namespace

int platform::watch_quit_requests(void (*last_resort)(int)) {
    if (g_pipe[0] >= 0)
        return -1;
    if (::pipe(g_pipe) != 0)
        return -1;
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_last_resort = last_resort;
    if (last_resort && g_urgent[0] < 0 && ::pipe(g_urgent) == 0) {
        for (int fd : g_urgent)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(g_urgent[1], F_SETFL, ::fcntl(g_urgent[1], F_GETFL) | O_NONBLOCK);
        try {
            // Never ended: it waits for a second request for as long as the process lives.
            std::thread([read_end = g_urgent[0]] {
                unsigned char byte = 0;
                while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
                }
                if (g_last_resort)
                    g_last_resort(byte);
            }).detach();
        } catch (const std::system_error&) {
            ::close(g_urgent[0]);
            ::close(g_urgent[1]);
            g_urgent[0] = g_urgent[1] = -1;
        }
    }
    struct sigaction action = {};
    action.sa_handler = on_quit_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(WATCHED[i], &action, &g_before[i]);
    return g_pipe[0];
}

void platform::stop_watching_quit_requests() {
    if (g_pipe[0] < 0)
        return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(WATCHED[i], &g_before[i], nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_first_ns.store(0);
    // The second request's thread stays, waiting; it never hears from these handlers again.
}
#endif

namespace {

// The second request: what the takes gave their writers goes on the disk (for a little
// while at most), then the process ends at once.
void end_now(int signal) {
    try {
        say("[окно] система снова просит завершить программу (сигнал " + std::to_string(signal) +
            "): журналы записей сохраняются, программа завершается сразу");
        take_writer::flush_all(std::chrono::milliseconds(LAST_FLUSH_MS));
    } catch (...) {
    }
    std::fflush(nullptr);
    std::_Exit(128 + signal);
}

} // namespace

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent), _fd(platform::watch_quit_requests(end_now)) {
    if (_fd < 0)
        return;
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        _guarded([this] {
#ifndef _WIN32
            unsigned char byte = 0;
            while (::read(_fd, &byte, 1) == 1)
                Q_EMIT received(byte);
#endif
        });
    });
}

QuitSignals::~QuitSignals() {
    delete _notifier;
    _notifier = nullptr;
    if (_fd >= 0)
        platform::stop_watching_quit_requests();
}

// ---- The window's answer --------------------------------------------------------------------

void MainWindow::_on_quit_request(int signal) {
    say("[окно] система просит завершить программу (сигнал " + std::to_string(signal) + ")");
    if (_closing || _quit_requested)
        return;
    _quit_requested = true;
    if (_recording_active && _mic_task) {
        _mic_task->request_stop();
        _set_status("status.processing");
        // A take whose end never comes does not hold the program.
        QTimer::singleShot(TAKE_END_WAIT_MS, this, [this] {
            _guarded([this] {
                if (_recording_active)
                    say("[окно] запись не закончилась вовремя: её журнал и звук останутся до "
                        "следующего запуска");
                _finish_quit();
            });
        });
    }
    QTimer::singleShot(0, this, [this] { _guarded([this] { _quit_step(); }); });
}

void MainWindow::_quit_step() {
    if (_quit_now)
        return;
    // A dialog or a question in front of the window gets the answer that changes nothing;
    // the step comes back once its own loop has ended.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        QTimer::singleShot(50, this, [this] { _guarded([this] { _quit_step(); }); });
        return;
    }
    // The take's end calls the last step.
    if (_recording_active)
        return;
    _finish_quit();
}

void MainWindow::_finish_quit() {
    if (_quit_now)
        return;
    if (QApplication::activeModalWidget()) {
        QTimer::singleShot(50, this, [this] { _guarded([this] { _quit_step(); }); });
        return;
    }
    // A text whose end still runs, or whose journal holds it, is saved by that end or the next
    // start: a copy here would be a second file (and a disk that stalls would hold the window).
    const auto end = _ends.find(_shown_end);
    const bool kept_by_end =
        end != _ends.end() && (!end->second.text_told || end->second.in_journal);
    if (_text_dirty && !_recording_active && !kept_by_end)
        _keep_unsaved_text();
    _quit_now = true;
    close();
}

void MainWindow::_keep_unsaved_text() {
    const std::string kept(utf8text::strip(text->toPlainText().toStdString()));
    if (kept.empty())
        return;
    // The folder for transcripts first; the data folder when that one refuses it.
    std::vector<fs::path> places = {_output_dir()};
    if (models::DEFAULT_OUTPUT_DIR() != places.front())
        places.push_back(models::DEFAULT_OUTPUT_DIR());
    for (const fs::path& dir : places) {
        const std::string stamp =
            _free_stamp(dir, "mic", _stamp_now(), [this, &dir](const std::string& s) {
                std::error_code error;
                return _pending_audio.contains(s) ||
                       fs::exists(dir / utf8text::to_path("mic_" + s + ".txt.part"), error);
            });
        const fs::path out = dir / utf8text::to_path("mic_" + stamp + ".txt");
        if (_write_transcript(out, kept)) {
            _text_dirty = false;
            say("[окно] несохранённый текст сохранён: " + utf8text::from_path(out));
            return;
        }
    }
}

} // namespace orthavel::gui_qt
