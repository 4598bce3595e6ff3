// The window's construction, its translator, closing, and the start of the windowed program.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/console.h"
#include "orthavel/core/engine.h"
#include "orthavel/core/errors.h"
#include "orthavel/core/system_capture.h"
#include "orthavel/window/app_icon.h"
#include "orthavel/window/qt_style.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdlib>

namespace orthavel::gui_qt {

// Builds the main window, closes it, and runs the windowed program. main sets up the console and
// passes to _run_gui, which adopts the application object already in the process or makes its own,
// then creates and shows MainWindow. The constructor needs its order: services and translator
// first, then widgets, then hotkeys, with warm-up and the update check left to timers. closeEvent
// winds the same state down, and the flag _remember_geometry, raised by _run_gui, decides whether
// it saves the window's place.
double _wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The inner try sorts the exception by rethrowing it; the outer one swallows a failure to build or
// print the line, since a throw leaving a noexcept function ends the process. The pointer must not
// be null: rethrowing a null one is undefined.
void _report_escaped(std::exception_ptr error) noexcept {
    try {
        std::string line;
        try {
            std::rethrow_exception(std::move(error));
        } catch (const errors::StopRequest& stop) {
            line = std::string(stop.kind()) + ": " + stop.message();
        } catch (const std::exception& e) {
            line = errors::kind_and_message(e);
        } catch (...) {
            line = "unknown: ошибка неизвестного вида";
        }
        console::line(console::Stream::err, line);
    } catch (...) {
    }
}

// A given config is moved in, and load_config runs only without one. The stop flag is shared, so a
// holder of a copy can still read it after the window is destroyed.
MainWindow::MainWindow(std::optional<config::Config> given, Services services)
    : QMainWindow(nullptr), cfg(given ? std::move(*given) : config::load_config()),
      _cleanup_stop(std::make_shared<std::atomic<bool>>(false)),
      _services(Services::defaults(std::move(services))) {
    const std::optional<std::string> ui_lang = cfg.ui_lang_or_none();
    // An unset language and an empty one both fall back to the system's.
    tr_ = std::make_unique<i18n::I18n>(ui_lang && !ui_lang->empty() ? *ui_lang
                                                                    : i18n::detect_system_lang());
    transcript = transcript::TranscriptBuffer{};

    _level_watchdog = new QTimer(this);
    _level_watchdog->setInterval(1000);
    connect(_level_watchdog, &QTimer::timeout, this,
            [this] { _guarded([this] { _check_system_level(); }); });

    _audio_ready = new _AudioReady(this);
    connect(_audio_ready, &_AudioReady::done, this,
            [this](const QString& part, const QString& fin) {
                _guarded([&] { _on_audio_ready(part, fin); });
            });

    // Calls make_backend at once, so _services must already have its defaults: an empty
    // std::function would throw here.
    _hotkeys = std::make_unique<hotkey::HotkeyManager>(
        [this](const std::string& name) { _guarded([&] { _on_hotkey(name); }); },
        _services.make_backend());

    setMinimumSize(780, 680);
    setWindowIcon(app_icon::qicon());
    _build_ui();
    _ui_ready = true;
    _retranslate();
    _set_status("app.ready");
    _show_hint();
    _register_hotkeys();
    // Comes after _build_ui, which makes the widgets, and after _register_hotkeys, so that the
    // report can reflect the registration.
    text->setPlaceholderText(_hotkey_report());
    _warm_started = _wall_now();
    // Timers fire only from a running event loop, so neither job holds up construction; with the
    // window as context, both are dropped if it is destroyed first.
    QTimer::singleShot(300, this, [this] { _guarded([this] { start_warmup(); }); });
    QTimer::singleShot(1500, this, [this] { _guarded([this] { check_updates_silent(); }); });
}

MainWindow::~MainWindow() = default;

QString MainWindow::t(const std::string& key, const i18n::Values& values) const {
    return QString::fromStdString(tr_->t(key, values));
}

Services Services::defaults(Services given) {
    if (!given.make_backend)
        given.make_backend = [] { return hotkey::_make_backend(); };
    if (!given.input_api)
        given.input_api = insert::system_api();
    // The three clipboard functions are replaced as a set: given only set_text, that one is
    // discarded too, so a snapshot is never restored by a different implementation.
    if (!given.clipboard.snapshot || !given.clipboard.set_text || !given.clipboard.restore)
        given.clipboard = application_clipboard();
    if (!given.system_audio)
        given.system_audio = [] { return system_capture::available(); };
    if (!given.update_check)
        given.update_check = [](const std::string& version) {
            return std::make_shared<qt_workers::UpdateCheckTask>(version);
        };
    return given;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    _guarded([&] {
        // Asked before anything is changed, so that any answer but Yes leaves a fully working
        // window.
        if (_recording_active || _text_dirty) {
            const auto answer =
                QMessageBox::question(this, t("confirm.exit_title"), t("confirm.exit_text"),
                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                event->ignore();
                return;
            }
        }
        _closing = true;
        _recording_active = false;
        _stop_all();
        _hotkeys->unregister_all();
        //  A long clean-up would otherwise keep the process alive after the window is gone.
        _cleanup_stop->store(true);
        // Waits at most two seconds for pool tasks; the result is ignored, so closing goes on even
        // if some still run.
        QThreadPool::globalInstance()->waitForDone(2000);
        if (_warm_task) {
            _warm_task->cancel();
            console::line(
                console::Stream::out,
                "Окно закрыто. Фоновая загрузка модели будет прервана при выходе из программы.");
        }
        if (_remember_geometry)
            QSettings().setValue("window/geometry", saveGeometry());
        event->accept();
    });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // expandedTo takes the larger value per side: 700x900 against the 780x680 minimum gives
    // 780x900. The correction waits for the event loop instead of nesting a resize in this
    // handler, and reads the size afresh then. The corrected size passes this test, so it does not
    // repeat.
    if (event->size().expandedTo(minimumSize()) != event->size())
        QTimer::singleShot(0, this, [this] { resize(size().expandedTo(minimumSize())); });
}

// ---- Start ----------------------------------------------------------------------------------

std::optional<std::string> _no_display_message() {
#ifdef _WIN32
    return std::nullopt;
#else
    // One non-empty variable is enough; one set to an empty string counts as unset.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value)
            return std::nullopt;
    return "Окно не открыть: нет экрана (не заданы DISPLAY, WAYLAND_DISPLAY и QT_QPA_PLATFORM).";
#endif
}

int main(const std::optional<std::vector<std::string>>& argv) {
    console::setup_console();
    return _run_gui(argv);
}

// Returns 1 when no window can be opened, 0 when the window is handed to an existing application,
// otherwise the event loop's status.
int _run_gui(const std::optional<std::vector<std::string>>& argv) {
    app_icon::set_app_user_model_id();
    QCoreApplication* existing = QCoreApplication::instance();
    // Widgets need a QApplication, and a process may hold only one application object, so a
    // windowless one cannot be replaced here.
    if (existing && !qobject_cast<QApplication*>(existing)) {
        console::line(console::Stream::err,
                      "Окно не открыть: в процессе уже есть приложение без окон.");
        return 1;
    }
    // The toolkit keeps argc and argv for the application's whole life.
    static int argc = 0;
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    std::unique_ptr<QApplication> owned;
    QApplication* app = qobject_cast<QApplication*>(existing);
    if (!app) {
        // Checked beforehand because QApplication aborts the process when it cannot reach a
        // display.
        if (const auto message = _no_display_message()) {
            console::line(console::Stream::err, *message);
            return 1;
        }
        words = {brand::EXE_NAME()};
        if (argv)
            words.insert(words.end(), argv->begin(), argv->end());
        // Pointers are taken only once words is complete, as its growth could move the strings.
        // Two arguments give three words, argc 3 and four pointers, the last being the closing
        // null.
        pointers.clear();
        for (std::string& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
        argc = static_cast<int>(words.size());
        owned = std::make_unique<QApplication>(argc, pointers.data());
        // Must follow the constructor: on Unix QApplication adopts the user's locale, which may
        // turn the decimal point into a comma.
        engine::keep_c_numeric();
        app = owned.get();
    }
    const bool owns_app = owned != nullptr;
    // The names are set before the window exists because a default QSettings finds its store by
    // organization and application name.
    QApplication::setApplicationName(QString::fromStdString(brand::NAME()));
    QApplication::setApplicationDisplayName(QString::fromStdString(brand::NAME()));
    QApplication::setOrganizationName(QStringLiteral("orthavel"));
    QApplication::setWindowIcon(app_icon::qicon());
    qt_style::apply_light(*app);

    auto win = std::make_unique<MainWindow>();
    win->resize(1000, 760);
    if (owns_app) {
        win->_remember_geometry = true;
        // The size set above stands when nothing is stored.
        const QVariant stored = QSettings().value("window/geometry");
        if (stored.isValid())
            win->restoreGeometry(stored.toByteArray());
    }
    win->show();
    if (!owns_app) {
        // The owner of the application object runs the loop and outlives the window.
        win.release()->setAttribute(Qt::WA_DeleteOnClose);
        return 0;
    }
    const int status = QApplication::exec();
    // Widgets must be destroyed before their QApplication, which goes when owned leaves scope.
    win.reset();
    return status;
}

} // namespace orthavel::gui_qt

// The class declarations live in gui_qt.h, which has no source of the same name.
#include "moc_gui_qt.cpp"
