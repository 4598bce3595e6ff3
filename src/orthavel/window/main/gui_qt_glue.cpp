// The window's side of the release check, and its glue to the desktop and to the settings
// dialog: the problem report, the output folder, the microphone test and the warm-up.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QSysInfo>
#include <QUrl>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

namespace {

bool is_https(const std::string& url) {
    return url.starts_with("https://");
}

// application/x-www-form-urlencoded, as a browser sends a form.
std::string form_encoded(const std::string& text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters: a byte above 127 held in a signed char would be negative and index HEX out
    // of range.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // Each byte of a UTF-8 character is escaped by itself: the dash U+2014 becomes
            // %E2%80%94, and a line break (10) becomes %0A.
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

} // namespace

std::string _system_line() {
#ifdef _WIN32
    return "Windows " + QSysInfo::kernelVersion().toStdString();
#else
    utsname names{};
    // If uname fails, the bare kernel type still tells the systems apart.
    if (uname(&names) != 0)
        return QSysInfo::kernelType().toStdString();
    // The release names the kernel a report is about; the version string only dates its build.
    return std::string(names.sysname) + " " + names.release + " " + names.version;
#endif
}

std::string _issue_url(const std::string& version, const std::string& system,
                       const std::string& processor) {
    const std::string block = brand::NAME() + " " + version + "\n" + system + "\n" + processor;
    // Stripping removes the line break left over when the processor is empty; the blank line added
    // after it separates the system data from what the user types.
    const std::string body = std::string(utf8text::strip(block)) + "\n\n";
    const std::string title = "[bug] " + version + " \u2014 ";
    // Both values are encoded, so an & or # inside them cannot end the parameter early. Version
    // 1.2 gives the title %5Bbug%5D+1.2+%E2%80%94+ with room for the user's words.
    return updater::ISSUES_URL() + "/new?title=" + form_encoded(title) +
           "&body=" + form_encoded(body);
}

// ---- Update check ---------------------------------------------------------------------------

void MainWindow::check_updates_silent() {
    if (_closing || !_ui_ready)
        return;
    // Failed checks store their time too, so a failure also puts off the next silent check.
    if (updater::is_due(cfg.last_update_check))
        _start_update_check();
}

void MainWindow::_start_update_check() {
    // A request made during a check starts no second one; the running check answers both.
    if (_update_task)
        return;
    _update_error.clear();
    std::shared_ptr<qt_workers::UpdateCheckTask> task = _services.update_check(brand::VERSION());
    connect(task->signals_, &qt_workers::UpdateCheckSignals::done, this,
            [this](const std::optional<updater::Release>& release) {
                _guarded([&] { _on_update_checked(release); });
            });
    connect(task->signals_, &qt_workers::UpdateCheckSignals::failed, this,
            [this](const QString& message, const errors::Failure& failure) {
                _guarded([&] { _on_update_failed(message, failure); });
            });
    // Stored before the start, since this pointer is what blocks a second check and both handlers
    // clear it.
    _update_task = task;
    qt_workers::start(task, this);
}

void MainWindow::_on_update_checked(const std::optional<updater::Release>& release) {
    _update_task.reset();
    _update_checked = true;
    // An empty release is stored as well, which takes back an offer from an earlier check.
    _update = release;
    _remember_update_check();
    if (release) {
        // Comes after _update is set, because _about_menu_text takes the version from there.
        _retranslate();
        // The message disappears by itself after 10000 ms, that is ten seconds.
        statusBar()->showMessage(t("update.available", {{"version", release->version}}), 10000);
    }
    _refresh_about_updates();
    _release_check_button();
}

void MainWindow::_on_update_failed(const QString& message, const errors::Failure& failure) {
    _update_task.reset();
    _update_checked = true;
    // A release found earlier is forgotten, so after a failure the download action does nothing
    // until a check succeeds.
    _update.reset();
    _update_error = message.toStdString();
    _update_failure = failure;
    _remember_update_check();
    _refresh_about_updates();
    _release_check_button();
    console::line(console::Stream::out,
                  "Не удалось проверить обновления: " + message.toStdString());
}

void MainWindow::_remember_update_check() {
    cfg.last_update_check = _wall_now();
    _save_cfg_quietly();
}

void MainWindow::_on_update_check_clicked() {
    // Returns at once if a silent check is already running; the labels below then show that
    // check's progress, and its ending frees the button.
    _start_update_check();
    if (about_update_status)
        about_update_status->setText(t("about.update_checking"));
    // The about widgets may not exist, so each pointer is tested. The button stays disabled until
    // _release_check_button runs at either ending.
    if (about_check_btn) {
        about_check_btn->setEnabled(false);
        about_check_btn->setText(t("about.update_checking"));
    }
}

void MainWindow::_release_check_button() {
    if (about_check_btn) {
        about_check_btn->setEnabled(true);
        about_check_btn->setText(t("about.update_check"));
    }
}

void MainWindow::_on_update_download_clicked() {
    if (!_update)
        return;
    // Only a secure address goes to the browser: the archive, else the release page.
    std::string url = _update->asset_url();
    if (!is_https(url))
        url = _update->url;
    // If neither address is https, nothing is opened.
    if (is_https(url))
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

QString MainWindow::_about_menu_text() const {
    if (_update)
        return t("menu.about_update", {{"version", _update->version}});
    return t("menu.about");
}

// ---- The desktop ------------------------------------------------------------------------------

void MainWindow::_report_issue() {
    const std::string url = _issue_url(brand::VERSION(), _system_line(),
                                       QSysInfo::currentCpuArchitecture().toStdString());
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void MainWindow::_open_out_dir() {
    const fs::path folder = _output_dir();
    std::error_code error;
    // A folder that already exists is no error, though the call then returns false; hence the test
    // of the error code and not of the result.
    fs::create_directories(folder, error);
    if (error) {
        console::line(console::Stream::out, "Не удалось создать папку для расшифровок (" +
                                                utf8text::from_path(folder) +
                                                "): " + error.message());
        QMessageBox box(
            QMessageBox::Warning, t("error.title"),
            t("error.out_dir_unmade", {{"path", i18n::isolate(utf8text::from_path(folder))},
                                       {"reason", _write_reason(error).toStdString()}}) +
                QStringLiteral("\n\n") + QString::fromStdString(error.message()),
            QMessageBox::Ok, this);
        // The path and the reason come from the system.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    // fromLocalFile treats the whole string as a path, so a folder name with # or % is not read as
    // URL syntax.
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(utf8text::from_path(folder))));
}

// ---- The settings dialog's callbacks --------------------------------------------------------

void MainWindow::_warm_from_settings() {
    // The held model is dropped before the load begins, so a microphone test started meanwhile is
    // given a null model.
    _model = nullptr;
    _model_lang.reset();
    _warm_failed = false;
    _warm_started = _wall_now();
    std::string lang = lang_box->currentData().toString().toStdString();
    // An empty choice in the box falls back to the configured language, and to an empty string
    // when there is none.
    if (lang.empty())
        lang = cfg.lang.value_or("");
    // A running load of the same model is joined there.
    _start_load(lang, _selected_size());
}

// An empty device_spec becomes a default DeviceSpec. If the device cannot be resolved, on_failed
// is called before this method returns; otherwise the answer comes later through the task's
// signals.
void MainWindow::_test_microphone(const std::string& device_spec,
                                  std::function<void(const QString&)> on_result,
                                  std::function<void(const errors::Failure&)> on_failed) {
    std::optional<int> device;
    try {
        device = devices::resolve_device(device_spec.empty() ? devices::DeviceSpec()
                                                             : devices::DeviceSpec(device_spec));
    } catch (const devices::DeviceError&) {
        // As the task reports its own failures.
        on_failed(errors::failure_of(std::current_exception()));
        return;
    }
    // The task gets the model held at this moment; one that finishes loading later does not reach
    // it.
    auto task = std::make_shared<qt_workers::MicTestTask>(device, 3.0, _model);
    // Delivered through the window: the task itself is let go of as soon as it ends.
    connect(task->signals_, &qt_workers::MicTestSignals::result, this,
            [on_result](const QString& text) { _guarded([&] { on_result(text); }); });
    connect(task->signals_, &qt_workers::MicTestSignals::failed, this,
            [on_failed](const QString&, const errors::Failure& failure) {
                _guarded([&] { on_failed(failure); });
            });
    qt_workers::start(task, this);
}

} // namespace orthavel::gui_qt
