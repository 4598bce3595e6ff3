// Transcribing an audio file the user picks, in the background with a progress bar, to a text
// file, a history row and the transcript view; copying and clearing the transcript.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/export.h"
#include "orthavel/core/timefmt.h"
#include "orthavel/core/utf8text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

namespace {

// The box's own data wins and cfg.lang steps in only when that data is empty. With neither set the
// result is an empty string, which callers must treat as "no language" and not as "auto".
std::string picked_lang(const QComboBox& box, const config::Config& cfg) {
    const std::string data = box.currentData().toString().toStdString();
    return data.empty() ? cfg.lang.value_or("") : data;
}

} // namespace

// ---- File transcription ---------------------------------------------------------------------

void MainWindow::_pick_file() {
    if (!_can_start_job())
        return;
    // The question comes before the file dialog, so a user who wants to keep unsaved text is not
    // made to choose a file first.
    if (!_confirm_replace_unsaved())
        return;
    const QString chosen = QFileDialog::getOpenFileName(
        this, t("menu.open_file"), QString(),
        t("file.filter_audio") + QStringLiteral(" (*.wav *.mp3 *.m4a *.ogg *.flac);;") +
            t("file.filter_all") + QStringLiteral(" (*)"));
    if (chosen.isEmpty())
        return;
    // The old transcript goes only once a file is really chosen; cancelling the dialog returned
    // above with the text untouched.
    transcript.reset();
    _text_dirty = false;
    _render();
    _recognise_file(utf8text::to_path(chosen.toStdString()));
}

void MainWindow::_recognise_file(const fs::path& path) {
    if (!_can_start_job())
        return;
    // "auto" starts at once without a model, since the task is given a null one for that language
    // anyway.
    if (picked_lang(*lang_box, cfg) == "auto") {
        _start_file_transcription(path);
        return;
    }
    _ensure_model([this, path](engine::ModelPtr model) {
        _start_file_transcription(path, std::move(model));
    });
}

void MainWindow::_start_file_transcription(const fs::path& path, engine::ModelPtr model) {
    // The continuation may come long after the pick: a take started meanwhile wins.
    if (!_can_start_job())
        return;
    _set_status("status.processing");
    _set_busy(true);
    // A total of 1 opens the bar at 0%; a total of 0 would take the branch for an unknown length
    // and show a busy indicator instead.
    _set_file_progress(0, 1);
    const std::string lang = picked_lang(*lang_box, cfg);
    // A model passed in together with "auto" is dropped here, so the task gets either a null model
    // or a language other than "auto".
    auto task = std::make_shared<qt_workers::FileTranscribeTask>(
        path, lang, _selected_size(), qt_workers::new_event(),
        lang == "auto" ? nullptr : std::move(model));
    const qt_workers::FileTranscribeSignals* s = task->signals_;
    // The signals are connected before the task starts, so that no early report is lost. With the
    // window as context object, Qt runs the handlers on the window's thread and drops the
    // connections when it is destroyed.
    connect(
        s, &qt_workers::FileTranscribeSignals::progress, this,
        [this](qint64 done, qint64 total) { _guarded([&] { _on_file_progress(done, total); }); });
    connect(s, &qt_workers::FileTranscribeSignals::finished, this,
            [this](const transcribe::Result& result) { _guarded([&] { _on_file_done(result); }); });
    connect(s, &qt_workers::FileTranscribeSignals::failed, this,
            [this](const QString& message) { _guarded([&] { _on_file_failed(message); }); });
    connect(s, &qt_workers::FileTranscribeSignals::cancelled, this,
            [this] { _guarded([&] { _on_file_cancelled(); }); });
    // Holding the task here also marks a job as running: _can_start_job refuses while the pointer
    // is set, so each ending handler has to reset it.
    _file_task = task;
    qt_workers::start(task, this);
}

// Both numbers count audio samples: dividing them by the sample rate gives the seconds for the
// caption. A total of zero or less means the length is unknown; the caption then stays as it was.
void MainWindow::_set_file_progress(long long done, long long total) {
    if (total <= 0) {
        progress->setRange(0, 0);
        progress->show();
        return;
    }
    progress->setRange(0, 100);
    // The ratio is computed in double and cut down to a whole percent: 240000 of 960000 samples
    // gives 25, and 1 of 3 gives 33.
    progress->setValue(
        static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    progress->show();
    const double rate = transcribe::SAMPLE_RATE;
    elapsed->setText(
        t("status.file_progress", {{"done", timefmt::clock(static_cast<double>(done) / rate)},
                                   {"total", timefmt::clock(static_cast<double>(total) / rate)}}));
    // A model that became ready hid the caption; the job's times would go unseen.
    elapsed->show();
}

void MainWindow::_on_file_progress(long long done, long long total) {
    _set_file_progress(done, total);
}

void MainWindow::_on_file_failed(const QString& message) {
    // The name has to be read before the reset below releases the task. Without a task it stays
    // empty.
    const QString name =
        _file_task ? QString::fromStdString(utf8text::from_path(_file_task->source.filename()))
                   : QString();
    _file_task.reset();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    _on_failure(qt_errors::Doing::reading_file, message, name);
}

void MainWindow::_on_file_cancelled() {
    _file_task.reset();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    _set_status("status.file_cancelled");
}

// Moving the task into a local clears the member, so a new job is allowed again, while the local
// keeps the source path alive for _finish_file. If there is no task, the result is not saved or
// shown.
void MainWindow::_on_file_done(const transcribe::Result& result) {
    const std::shared_ptr<qt_workers::FileTranscribeTask> task = std::move(_file_task);
    _file_task.reset();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    if (task)
        _finish_file(result, task->source);
}

void MainWindow::_finish_file(const transcribe::Result& result, const fs::path& path) {
    // Only the last extension is dropped and ".txt" is appended as text, so "talk.part1.mp3"
    // becomes "talk.part1.txt" and keeps its inner dot.
    const fs::path out =
        _output_dir() / utf8text::to_path(utf8text::from_path(path.stem()) + ".txt");
    std::error_code save_error;
    const bool saved = _write_transcript(out, result.text, &save_error);
    _last_cues = result.marks;

    storage::Entry entry;
    entry.kind = "file";
    entry.text = result.text;
    const std::string picked = picked_lang(*lang_box, cfg);
    // The language reported by the result comes first, then the picked one.
    entry.lang = result.lang && !result.lang->empty() ? *result.lang : picked;
    // picked_lang has already tried cfg.lang, so an empty value means that is unset or empty too.
    // Copying it over stores an unset language as no value instead of an empty string.
    if (entry.lang->empty())
        entry.lang = cfg.lang;
    entry.model_size = _selected_size().value_or("auto");
    entry.source = utf8text::from_path(path);
    entry.audio_s = result.audio_s;
    // The row names an output file only if that file was written, so a failed save leaves the
    // field unset.
    if (saved)
        entry.output_path = utf8text::from_path(out);
    const std::optional<std::int64_t> row = _save_history(entry, result.marks);
    // Kept somewhere (the text file or the history): closing need not ask for it.
    _text_dirty = !(saved || row);

    transcript.set_authoritative(result.text);
    _render();
    statusBar()->showMessage(t(saved ? "status.saved" : "status.save_failed",
                               {{"path", i18n::isolate(utf8text::from_path(out))}}));
    _set_status("status.finished");
    // The failure is told last, when the text is already on screen; the flag says whether the
    // history holds a copy.
    if (!saved)
        _tell_save_failed(out, save_error, row.has_value());
}

// ---- Copy and clear -------------------------------------------------------------------------

bool MainWindow::_confirm_clear() {
    QMessageBox box(QMessageBox::Warning, t("clear.confirm_title"), t("clear.confirm_text"),
                    QMessageBox::NoButton, this);
    QAbstractButton* clear = box.addButton(t("btn.clear"), QMessageBox::AcceptRole);
    box.addButton(t("btn.cancel"), QMessageBox::RejectRole);
    box.exec();
    // Only a click on the clear button counts as consent; leaving the box any other way returns
    // false and keeps the text.
    return box.clickedButton() == clear;
}

void MainWindow::_clear_transcript() {
    // A view holding nothing but whitespace counts as empty, so no question is asked.
    if (utf8text::strip(text->toPlainText().toStdString()).empty())
        return;
    if (!_confirm_clear())
        return;
    transcript.reset();
    _last_cues.clear();
    _text_dirty = false;
    // Stopping the timer resets the start time and the record button but leaves the clock's text
    // alone, hence the explicit zero on the next line.
    _stop_rec_timer();
    clock->setText(QString::fromStdString(timefmt::clock(0)));
    _show_hint();
    _set_status("status.cleared");
}

void MainWindow::_copy() {
    const std::string plain(utf8text::strip(text->toPlainText().toStdString()));
    if (plain.empty()) {
        _set_status("status.nothing_to_copy");
        return;
    }
    QApplication::clipboard()->setText(QString::fromStdString(plain));
    _set_status("status.copied");
}

void MainWindow::_copy_with_times() {
    // This copy is built from the cues of the last result and not from the text view, so it can
    // have nothing to offer while plain text is visible.
    if (_last_cues.empty()) {
        _set_status("status.nothing_to_copy");
        return;
    }
    const std::string stamped(utf8text::strip(export_::to_plain_with_times(_last_cues)));
    QApplication::clipboard()->setText(QString::fromStdString(stamped));
    _set_status("status.copied_times");
}

} // namespace orthavel::gui_qt
