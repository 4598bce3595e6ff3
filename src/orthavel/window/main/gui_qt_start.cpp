// The window's construction, its translator, closing, and the start of the windowed program.
#include "orthavel/window/main/gui_qt.h"
#include "orthavel/window/main/gui_qt_platform.h"

#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/main/first_frame.h"
#include "orthavel/window/settings/qt_language.h"
#include "orthavel/window/widgets/app_icon.h"
#include "orthavel/window/widgets/qt_style.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QApplication>
#include <QDialog>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <future>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

// The smallest window the layout is drawn for.
constexpr QSize MINIMUM(780, 680);

double _wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

MainWindow::MainWindow(std::optional<config::Config> given, Services services)
    : QMainWindow(nullptr), cfg(given ? std::move(*given) : config::load_config()),
      _cleanup_stop(std::make_shared<std::atomic<bool>>(false)),
      _services(Services::defaults(std::move(services))) {
    const std::optional<std::string> ui_lang = cfg.ui_lang_or_none();
    tr_ = std::make_unique<i18n::I18n>(ui_lang && !ui_lang->empty() ? *ui_lang
                                                                    : i18n::detect_system_lang());
    // The toolkit's own texts (the buttons of questions, the file dialog) speak it too.
    qt_toolkit::use_language(tr_->lang());
    transcript = transcript::TranscriptBuffer{};

    _level_watchdog = new QTimer(this);
    _level_watchdog->setInterval(1000);
    connect(_level_watchdog, &QTimer::timeout, this,
            [this] { _guarded([this] { _check_system_level(); }); });

    _hotkeys = std::make_unique<hotkey::HotkeyManager>(
        [this](const std::string& name) { _guarded([&] { _on_hotkey(name); }); },
        _services.make_backend());

    setMinimumSize(MINIMUM);
    _build_ui();
    _ui_ready = true;
    _retranslate();
    _set_status("app.ready");
    _show_hint();
    _register_hotkeys();
    text->setPlaceholderText(_hotkey_report());
    _warm_started = _wall_now();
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
    if (!given.clipboard.snapshot || !given.clipboard.set_text || !given.clipboard.restore)
        given.clipboard = application_clipboard();
    if (!given.system_audio)
        given.system_audio = [] { return system_capture::available(); };
    if (!given.update_check)
        given.update_check = [](const std::string& version) {
            return std::make_shared<qt_workers::UpdateCheckTask>(version);
        };
    given.dialogs = Dialogs::defaults(std::move(given.dialogs));
    return given;
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest && layout()) {
        // Longer captions in some languages need more than the usual floor.
        const QSize need = MINIMUM.expandedTo(layout()->totalMinimumSize());
        if (minimumSize() != need)
            setMinimumSize(need);
    }
    if (event->type() == QEvent::Paint && !_devices_listed && !_devices_queued) {
        _devices_queued = true;
        // Queued behind the paint, so the frame reaches the screen first.
        QTimer::singleShot(0, this, [this] { _guarded([this] { _ensure_devices(); }); });
    }
    return handled;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (event->size().expandedTo(minimumSize()) != event->size())
        QTimer::singleShot(0, this, [this] { resize(size().expandedTo(minimumSize())); });
}

// ---- Start ----------------------------------------------------------------------------------

#ifndef _WIN32
// Windows always has its desktop (gui_qt_win.cpp); here a display server must be named.
bool platform::screen_always_there() {
    return false;
}
#endif

std::optional<std::string> _no_display_message() {
    if (platform::screen_always_there())
        return std::nullopt;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value)
            return std::nullopt;
    return "Окно не открыть: нет экрана (не заданы DISPLAY, WAYLAND_DISPLAY и QT_QPA_PLATFORM).";
}

namespace {

// The toolkit keeps argc and argv for the application's whole life.
std::unique_ptr<QApplication> new_application(const std::optional<std::vector<std::string>>& argv) {
    static int argc = 0;
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    words = {brand::EXE_NAME()};
    if (argv)
        words.insert(words.end(), argv->begin(), argv->end());
    pointers.clear();
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    // Before the first font is read: a font without some script says so on every start.
    qt_toolkit::quiet_font_warnings();
    auto app = std::make_unique<QApplication>(argc, pointers.data());
    qt_toolkit::read_ahead();
    engine::keep_c_numeric();
    first_frame::watch(*app);
    return app;
}

const char* const NO_WIDGETS = "Окно не открыть: в процессе уже есть приложение без окон.";

// The dictionaries of the interface language the settings name (else the system's) and of
// English, read on a worker into the ones the window's translators share, and that language's
// plural rules.
std::future<void> _read_dictionaries_ahead() {
    try {
        return std::async(std::launch::async, [] {
            try {
                std::optional<std::string> lang;
                try {
                    lang = config::load_config().ui_lang_or_none();
                } catch (const std::exception&) {
                    // The start reports a settings file it cannot use; here it names none.
                }
                const std::string shown =
                    lang && !lang->empty() ? *lang : i18n::detect_system_lang();
                i18n::read_ahead(shown);
                // The rules of its plural forms too, which the window's counts ask for.
                i18n::plural_category(i18n::usable_lang(shown), 0);
            } catch (...) {
                // Only a head start: each translator reads what it lacks.
            }
        });
    } catch (const std::system_error&) {
        return {};
    }
}

// The launch lock's answer, on a thread of its own; none when no thread can be started (the
// caller then asks on its own).
std::future<bool> _acquire_meanwhile(single_instance::SingleInstance& lock) {
    try {
        return std::async(std::launch::async, [&lock] { return lock.acquire(); });
    } catch (const std::system_error&) {
        return {};
    }
}

} // namespace

std::unique_ptr<QApplication> _start_toolkit(const std::optional<std::vector<std::string>>& argv) {
    app_icon::set_app_user_model_id();
    // An application object made by someone else is theirs; one without widgets is refused
    // where the window would be made.
    if (QCoreApplication::instance() || _no_display_message())
        return nullptr;
    return new_application(argv);
}

int main(const std::optional<std::vector<std::string>>& argv, Services services) {
    // The toolkit takes the first thread that asks it anything for its main thread, whose
    // objects alone its application-wide filters see: this one, before any worker begins.
    QThread::currentThread();
    console::setup_console();
    // Without a display nothing can be shown, not even the box of a second start: the refusal
    // comes before the lock, which would leave its folder in the home.
    if (!QCoreApplication::instance()) {
        if (const auto message = _no_display_message()) {
            console::line(console::Stream::err, *message);
            return 1;
        }
    }
    // Parsed meanwhile the lock is taken and the toolkit starts; waited for at the end.
    const std::future<void> dictionaries = _read_dictionaries_ahead();
    single_instance::SingleInstance lock;
    // The lock file records the application's name, read on the lock's thread: given here,
    // before that thread begins, so that the toolkit's start never writes it meanwhile.
    QCoreApplication::setApplicationName(QString::fromStdString(brand::NAME()));
    // The lock file is written and forced to the disk while the toolkit starts, which a busy
    // disk can hold up for tens of milliseconds; nothing of the window is built before its answer.
    std::future<bool> locking = _acquire_meanwhile(lock);
    std::unique_ptr<QApplication> owned = _start_toolkit(argv);
    const bool acquired = locking.valid() ? locking.get() : lock.acquire();
    if (!acquired) {
        _show_already_running(std::move(owned));
        return 0;
    }
    // Released however the run ends, an error included.
    const struct Release {
        single_instance::SingleInstance& lock;
        ~Release() { lock.release(); }
    } release{lock};
    return _run_gui(argv, std::move(services), &lock, std::move(owned));
}

void _show_already_running(std::unique_ptr<QApplication> owned) {
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing && !qobject_cast<QApplication*>(existing)) {
        console::line(console::Stream::err, NO_WIDGETS);
        return;
    }
    if (!existing)
        owned = new_application(std::nullopt);
    if (owned) {
        QApplication::setApplicationName(QString::fromStdString(brand::NAME()));
        app_icon::give_application_icon(*owned);
        qt_style::apply_light(*owned);
    }
    // The interface language the user chose, read without changing anything on disk; the
    // system's when there is none or the settings cannot be read.
    std::optional<std::string> ui_lang;
    try {
        ui_lang = config::load_config().ui_lang_or_none();
    } catch (...) {
    }
    const i18n::I18n tr(ui_lang && !ui_lang->empty() ? *ui_lang : i18n::detect_system_lang());
    qt_toolkit::use_language(tr.lang());
    QMessageBox box(QMessageBox::Information, QString::fromStdString(tr.t("single.title")),
                    QString::fromStdString(tr.t("single.text")), QMessageBox::Ok);
    // Styled like the boxes the window raises, though no window is there to give its sheet.
    box.setStyleSheet(qt_style::STYLESHEET());
    box.exec();
}

config::Config startup_settings() {
    config::seed_from_installer();
    config::Config cfg = config::load_config();
    if (config::adopt_installer_language(cfg))
        console::line(console::Stream::out, "Язык установки: распознавание " +
                                                cfg.lang.value_or("") + ", интерфейс " +
                                                cfg.ui_lang.value_or(""));
    return cfg;
}

// ---- A settings file the start cannot use ---------------------------------------------------

fs::path _broken_copy_path(const fs::path& path, const std::string& stamp) {
    const std::string base = utf8text::from_path(path.filename()) + ".broken-" + stamp;
    fs::path candidate = path.parent_path() / utf8text::to_path(base);
    std::error_code error;
    for (int n = 2; fs::symlink_status(candidate, error).type() != fs::file_type::not_found; ++n)
        candidate = path.parent_path() / utf8text::to_path(base + "_" + std::to_string(n));
    return candidate;
}

std::string _broken_settings_text(const config::LoadProblem& problem, const i18n::I18n& tr) {
    const std::string path = utf8text::from_path(problem.path);
    std::string text =
        tr.t("settings.broken_" + problem.kind, {{"path", path}, {"key", problem.key}});
    if (!problem.detail.empty())
        text += "\n" + problem.detail;
    return text;
}

bool _ask_about_broken_settings(const config::LoadProblem& problem, const i18n::I18n& tr,
                                const fs::path& copy) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(tr.t("settings.broken_title")),
                    QString::fromStdString(
                        _broken_settings_text(problem, tr) + "\n\n" +
                        tr.t("settings.broken_choice", {{"copy", utf8text::from_path(copy)}})),
                    QMessageBox::NoButton);
    // The file's name and the parser's text are shown as they are.
    box.setTextFormat(Qt::PlainText);
    QPushButton* keep = box.addButton(QString::fromStdString(tr.t("settings.broken_keep")),
                                      QMessageBox::RejectRole);
    QPushButton* replace = box.addButton(QString::fromStdString(tr.t("settings.broken_replace")),
                                         QMessageBox::AcceptRole);
    // Keeping writes nothing: the safe answer, also for Esc and for closing the box.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == replace;
}

fs::path _replace_broken_settings(const fs::path& path, const std::string& stamp) {
    // The stamp of the name the box gave, however long the answer took: that name, or the
    // next free one when something took it meanwhile.
    const fs::path copy = _broken_copy_path(path, stamp);
    // Renamed, not copied: an unreadable file and a folder are kept exactly as they were.
    fs::rename(path, copy);
    config::save_config(config::Config{}, path);
    return copy;
}

void _show_replace_failed(const fs::path& path, const std::string& reason, const i18n::I18n& tr) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(tr.t("settings.broken_title")),
                    QString::fromStdString(
                        tr.t("settings.replace_failed", {{"path", utf8text::from_path(path)}}) +
                        "\n\n" + reason),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool _settle_broken_settings() {
    // At most the settings file and then the installer preset under it.
    for (int round = 0; round < 2; ++round) {
        const std::optional<config::LoadProblem> problem = config::load_problem();
        if (!problem)
            return true;
        // No settings to take the language from: the system's.
        i18n::I18n tr(i18n::detect_system_lang());
        tr.preload();
        console::line(console::Stream::out, "Файл настроек не читается (" +
                                                utf8text::from_path(problem->path) + ", " +
                                                problem->kind + "): " + problem->detail);
        // Stamped once, when asked: the box tells the name the copy gets.
        const std::string stamp = _stamp_now();
        if (!_ask_about_broken_settings(*problem, tr, _broken_copy_path(problem->path, stamp)))
            return false;
        try {
            const fs::path copy = _replace_broken_settings(problem->path, stamp);
            console::line(console::Stream::out, "Файл настроек заменён настройками по умолчанию, "
                                                "прежний сохранён как " +
                                                    utf8text::from_path(copy));
        } catch (const std::system_error& e) {
            _show_replace_failed(problem->path, e.code().message(), tr);
            return false;
        }
    }
    return !config::load_problem();
}

void _ensure_required_model(config::Config& cfg, const i18n::Translator& tr,
                            const Dialogs::ModelDownload& download, bool save) {
    std::string lang;
    if (cfg.lang && models::is_known_lang(*cfg.lang)) {
        lang = *cfg.lang;
    } else if (const std::vector<std::string> known = models::known_langs(); !known.empty()) {
        lang = known.front();
    }
    if (lang.empty())
        return;
    std::optional<fs::path> model_dir;
    if (cfg.model_dir && !cfg.model_dir->empty())
        model_dir = utf8text::to_path(*cfg.model_dir);
    // The size the window's picker will stand on: a size the language lacks is automatic.
    const std::optional<std::string> size = models::size_in_use(lang, cfg.size);
    const models::ModelDirs dirs =
        model_dir ? models::ModelDirs(std::vector<fs::path>{*model_dir}) : std::nullopt;
    if (models::find_model(dirs, lang, size))
        return;
    if (save && config::adopt_installer_language(cfg, model_dir))
        return;
    if (!download)
        return;
    const std::optional<ModelChoice> choice = download(tr, lang, size, model_dir, nullptr, false);
    if (!choice)
        return;
    if (choice->lang && !choice->lang->empty())
        cfg.lang = *choice->lang;
    if (choice->size && !choice->size->empty())
        cfg.size = *choice->size;
    if (!save)
        return;
    try {
        config::save_config(cfg);
    } catch (const std::system_error& e) {
        console::line(console::Stream::out,
                      std::string("Не удалось сохранить выбранную модель: ") + e.what());
    }
}

int _run_gui(const std::optional<std::vector<std::string>>& argv, Services services,
             single_instance::SingleInstance* lock, std::unique_ptr<QApplication> owned) {
    if (!owned)
        app_icon::set_app_user_model_id();
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing && !qobject_cast<QApplication*>(existing)) {
        console::line(console::Stream::err, NO_WIDGETS);
        return 1;
    }
    QApplication* app = qobject_cast<QApplication*>(existing);
    if (!app) {
        if (const auto message = _no_display_message()) {
            console::line(console::Stream::err, *message);
            return 1;
        }
        owned = new_application(argv);
        app = owned.get();
    }
    const bool owns_app = owned != nullptr;
    // Logout and shutdown are heard from the first moment: before the window exists a request
    // ends the start (a question on the screen gets the answer that changes nothing); once it
    // is there, the window ends a take as Stop does and closes as Exit does.
    std::optional<int> quit_early;
    MainWindow* quit_target = nullptr;
    std::unique_ptr<QuitSignals> quit;
    if (owns_app) {
        quit = std::make_unique<QuitSignals>();
        QObject::connect(quit.get(), &QuitSignals::received, quit.get(), [&](int signal) {
            _guarded([&] {
                if (quit_target) {
                    quit_target->_on_quit_request(signal);
                    return;
                }
                console::line(console::Stream::out,
                              "[окно] система просит завершить программу (сигнал " +
                                  std::to_string(signal) + ")");
                quit_early = signal;
                if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                    dialog->reject();
            });
        });
    }
    QApplication::setApplicationName(QString::fromStdString(brand::NAME()));
    QApplication::setApplicationDisplayName(QString::fromStdString(brand::NAME()));
    QApplication::setOrganizationName(QStringLiteral("orthavel"));
    app_icon::give_application_icon(*app);
    qt_style::apply_light(*app);

    services = Services::defaults(std::move(services));
    // The toolkit's own texts of the first dialogs: the system's until the settings are read.
    qt_toolkit::use_language(i18n::usable_lang(i18n::detect_system_lang()));
    // A settings file that cannot be used still opens the window: with the defaults, and
    // the file either kept as it is for this run or replaced.
    const bool usable = _settle_broken_settings();
    config::Config cfg;
    std::optional<std::string> unsaved;
    if (usable) {
        cfg = startup_settings();
        // Then the stored language, for the language question and what follows it.
        const std::optional<std::string> stored = cfg.ui_lang_or_none();
        if (stored && !stored->empty())
            qt_toolkit::use_language(i18n::usable_lang(*stored));
        // The first start, or a language question asked for from the command line.
        if (services.dialogs.first_run && qt_language::language_choice_due(cfg) && !quit_early)
            unsaved = services.dialogs.first_run(cfg);
    } else {
        // The language question would write the file that is being kept.
        cfg.first_run = false;
    }
    const std::optional<std::string> ui_lang = cfg.ui_lang_or_none();
    i18n::I18n warm(ui_lang && !ui_lang->empty() ? *ui_lang : i18n::detect_system_lang());
    qt_toolkit::use_language(warm.lang());
    // Every table is read in advance only for a question the start asks: the window that
    // follows reads its own.
    Dialogs::ModelDownload download;
    if (services.dialogs.model_download)
        download = [&warm, ask = services.dialogs.model_download](auto&&... args) {
            warm.preload();
            return ask(std::forward<decltype(args)>(args)...);
        };
    if (!quit_early)
        _ensure_required_model(cfg, warm.translator(), download, usable);
    if (quit_early)
        return 0;

    // The window reads the settings file itself: it sees exactly what the start saved.
    auto win = usable ? std::make_unique<MainWindow>(std::nullopt, std::move(services))
                      : std::make_unique<MainWindow>(cfg, std::move(services));
    win->_settings_kept = !usable;
    if (unsaved)
        // Over the window, once it is there.
        QTimer::singleShot(0, win.get(), [w = win.get(), reason = *unsaved] {
            _guarded([&] { w->_tell_settings_unsaved(reason); });
        });
    win->resize(1000, 760);
    if (owns_app) {
        win->_remember_geometry = true;
        const QVariant stored = QSettings().value("window/geometry");
        if (stored.isValid())
            win->restoreGeometry(stored.toByteArray());
    }
    win->show();
    quit_target = win.get();
    // Only the one window of this account may complete what an earlier run left.
    if (lock && lock->holds_lock())
        win->_recover_interrupted();
    if (!owns_app) {
        // The owner of the application object runs the loop and outlives the window.
        win.release()->setAttribute(Qt::WA_DeleteOnClose);
        return 0;
    }
    const int status = QApplication::exec();
    quit_target = nullptr;
    win.reset();
    _end_after_loop(status, lock);
    return status;
}

} // namespace orthavel::gui_qt

// The class declarations live in gui_qt.h, which has no source of the same name.
#include "moc_gui_qt.cpp"
