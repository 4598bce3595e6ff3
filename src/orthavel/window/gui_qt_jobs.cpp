// Jobs, copy and clear, the settings' callbacks and the update check of the window. Only the
// About entry's text and the hand-over of finished recordings to their clean-up are built; the
// other operations do nothing yet.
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

// ---- Recording (not built yet) ---------------------------------------------------------------

void MainWindow::_record_from_the_button() {}
void MainWindow::_start_mic() {}
void MainWindow::_mic_started(engine::ModelPtr) {}
std::unique_ptr<audio_sink::AudioSink> MainWindow::_new_audio_sink(const std::string&) {
    return nullptr;
}
void MainWindow::_check_system_level() {}
void MainWindow::_on_mic_level(double, const QString&) {}
void MainWindow::_on_mic_event(const QString&, const QString&, const QString&) {}
void MainWindow::_toggle_pause() {}
void MainWindow::_stop() {}
void MainWindow::_stop_all() {}
void MainWindow::_on_mic_failed(const QString&) {}
void MainWindow::_offer_system_fallback(const QString&) {}
QString MainWindow::_source_device_text() const {
    return {};
}
QString MainWindow::_source_short(const std::string&) const {
    return {};
}
void MainWindow::_on_mic_done(const transcribe::Capture&) {}
bool MainWindow::_write_transcript(const fs::path&, const std::string&) {
    return false;
}
void MainWindow::_insert_after_recording() {}

// ---- Files, copy and clear (not built yet) ---------------------------------------------------

void MainWindow::_pick_file() {}
void MainWindow::_recognise_file(const fs::path&) {}
void MainWindow::_start_file_transcription(const fs::path&, engine::ModelPtr) {}
void MainWindow::_set_file_progress(long long, long long) {}
void MainWindow::_on_file_progress(long long, long long) {}
void MainWindow::_on_file_failed(const QString&) {}
void MainWindow::_on_file_cancelled() {}
void MainWindow::_on_file_done(const transcribe::Result&) {}
void MainWindow::_finish_file(const transcribe::Result&, const fs::path&) {}
bool MainWindow::_confirm_clear() {
    return false;
}
void MainWindow::_clear_transcript() {}
void MainWindow::_copy() {}
void MainWindow::_copy_with_times() {}

// ---- Update check and the settings' callbacks (not built yet) ----------------------------------

void MainWindow::check_updates_silent() {}
void MainWindow::_start_update_check() {}
void MainWindow::_on_update_checked(const std::optional<updater::Release>&) {}
void MainWindow::_on_update_failed(const QString&) {}
void MainWindow::_remember_update_check() {}
void MainWindow::_on_update_check_clicked() {}
void MainWindow::_on_update_download_clicked() {}
void MainWindow::_report_issue() {}
void MainWindow::_warm_from_settings() {}
void MainWindow::_test_microphone(const std::string&, std::function<void(const QString&)>,
                                  std::function<void(const QString&)>) {}
void MainWindow::_open_out_dir() {}

// ---- Built ---------------------------------------------------------------------------------

QString MainWindow::_about_menu_text() const {
    if (_update)
        return t("menu.about_update", {{"version", _update->version}});
    return t("menu.about");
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
