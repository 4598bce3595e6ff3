// Jobs, copy and clear, dialogs, the update check and the busy state of the window. Only the
// busy state, the copy and clear buttons, the About entry's text and the hand-over of finished
// recordings to their clean-up are built; the other operations do nothing yet.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/models.h"
#include "orthavel/core/utf8text.h"
#include "orthavel/window/qt_meter.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

// ---- Update check and dialogs (not built yet) ------------------------------------------------

std::string MainWindow::update_state() const {
    return {};
}
QString MainWindow::_update_status_text() const {
    return {};
}
void MainWindow::_on_update_check_clicked() {}
void MainWindow::_refresh_about_updates() {}
void MainWindow::_about() {}
void MainWindow::_open_settings() {}
void MainWindow::_on_error(const QString&) {}

// ---- Built ---------------------------------------------------------------------------------

QString MainWindow::_about_menu_text() const {
    if (_update)
        return t("menu.about_update", {{"version", _update->version}});
    return t("menu.about");
}

void MainWindow::_set_busy(bool busy) {
    btn_record->setEnabled(!busy);
    btn_file->setEnabled(!busy);
    _sync_copy_enabled(busy);
}

void MainWindow::_sync_copy_enabled(bool busy) {
    const std::string plain = text->toPlainText().toStdString();
    const bool has_text = !utf8text::strip(plain).empty();
    btn_copy_text->setEnabled(has_text && !busy);
    btn_clear_text->setEnabled(has_text && !busy && !_recording_active);
    _update_chars();
}

fs::path MainWindow::_finalize_audio(const fs::path& part, const std::string& started,
                                     const std::string& prefix) {
    const fs::path out_dir = cfg.output_dir && !cfg.output_dir->empty()
                                 ? utf8text::to_path(*cfg.output_dir)
                                 : models::DEFAULT_OUTPUT_DIR();
    const fs::path target = audio_sink::recording_path(out_dir, started, prefix);
    if (cfg.enhance_audio == true && audio_sink::ffmpeg_path()) {
        auto* task = new _AudioFinalizeTask(part, target, std::string(audio_sink::FILTERS),
                                            _audio_ready, _history_db_path(), _cleanup_stop);
        _pending_audio[started] = part;
        QThreadPool::globalInstance()->start(task);
        return part;
    }
    // Without cleaning the file only takes its name: no converter runs on this thread.
    std::error_code error;
    fs::rename(part, target, error);
    return error ? part : target;
}

void MainWindow::_on_audio_ready(const QString& part, const QString&) {
    // The task has repointed the history row already, on its own thread.
    for (auto it = _pending_audio.begin(); it != _pending_audio.end();)
        it = QString::fromStdString(utf8text::from_path(it->second)) == part
                 ? _pending_audio.erase(it)
                 : std::next(it);
}

} // namespace orthavel::gui_qt
