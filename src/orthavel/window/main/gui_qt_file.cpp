// Transcribing an audio file the user picks, in the background with a progress bar, to a text
// file, a history row and the transcript view; copying and clearing the transcript.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/history/export.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_confirm.h"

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
#include <QToolButton>

namespace orthavel::gui_qt {

namespace fs = std::filesystem;

namespace {

// Carries one picked file from the dialog to a saved text. _pick_file drops the shown transcript,
// _recognise_file fetches a model unless the language is "auto", and _start_file_transcription
// hands a task to a worker and keeps it in _file_task, which the stop button also reads. Each
// ending (done, failed, cancelled) lets go of _file_task before it frees the controls. A finished
// text is written under a free name first; the history worker may then move it over an older text
// of the same source. _last_cues keeps the timed segments for copying with times.
std::string picked_lang(const QComboBox& box, const config::Config& cfg) {
    const std::string data = box.currentData().toString().toStdString();
    return data.empty() ? cfg.lang.value_or("") : data;
}

// fs::exists reports a missing file without an error, so an error here means the lookup itself
// failed, and the answer is then true.
bool exists_quietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) || error;
}

// Whether a history row's source names the file `now` names: the same text, or one file.
bool same_source(const std::string& stored, const std::string& now) {
    if (stored == now)
        return true;
    // Catches one file spelled two ways, such as a relative and an absolute path. When the lookup
    // fails, for instance because the source was deleted, the two count as different and the older
    // text is kept.
    std::error_code error;
    return fs::equivalent(utf8text::to_path(stored), utf8text::to_path(now), error) && !error;
}

} // namespace

// Numbering starts without a suffix: for the stem "talk", n = 1 gives talk.txt and n = 2 gives
// talk_2.txt; there is no talk_1.txt.
fs::path _text_path_for(const fs::path& dir, const std::string& stem, int n) {
    return dir / utf8text::to_path(n < 2 ? stem + ".txt" : stem + "_" + std::to_string(n) + ".txt");
}

// Returns the lowest free number, so gaps are filled: with talk.txt and talk_3.txt present the
// result is talk_2.txt.
fs::path _free_text_path(const fs::path& dir, const std::string& stem) {
    int n = 1;
    // A name that cannot even be looked at counts as taken.
    while (exists_quietly(_text_path_for(dir, stem, n)))
        ++n;
    return _text_path_for(dir, stem, n);
}

// Tries the names in the order _free_text_path used. With talk_3.txt just written, talk.txt from
// another source and talk_2.txt from this one, talk_3.txt is renamed to talk_2.txt. The path in
// written must come from the same dir and stem, because reaching it is what ends the loop when
// nothing matches.
fs::path _replace_own_output(storage::Storage& store, const fs::path& dir, const std::string& stem,
                             const fs::path& written, const std::string& source) {
    for (int n = 1;; ++n) {
        const fs::path candidate = _text_path_for(dir, stem, n);
        if (candidate == written)
            return written;
        const std::optional<storage::Row> row =
            store.latest_by_output_path(utf8text::from_path(candidate));
        // A file without a history row may be the user's own, so it is never replaced; a row whose
        // file is gone has nothing to replace.
        if (!row || !exists_quietly(candidate))
            continue;
        // A row that names no source cannot prove that the text belongs to this file, so its text
        // stays.
        const auto stored = row->find("source");
        if (stored == row->end() || !stored->second.is_string() ||
            !same_source(stored->second.get<std::string>(), source))
            continue;
        // The text is whole under either name: the rename replaces the old one at once.
        std::error_code error;
        fs::rename(written, candidate, error);
        // After a failed rename the text is still under its first name, and the history row must
        // point there.
        return error ? written : candidate;
    }
}

// ---- File transcription ---------------------------------------------------------------------

void MainWindow::_pick_file() {
    if (!_can_start_job())
        return;
    // Asked before the file dialog, since a pick discards the text on screen.
    if (!_confirm_replace_unsaved())
        return;
    const QString chosen = QFileDialog::getOpenFileName(
        this, t("menu.open_file"), QString(),
        t("file.filter_audio") + QStringLiteral(" (*.wav *.mp3 *.m4a *.ogg *.flac);;") +
            t("file.filter_all") + QStringLiteral(" (*)"));
    // Cancelling the dialog gives an empty string; the transcript is reset only below, so it
    // survives a cancel.
    if (chosen.isEmpty())
        return;
    transcript.reset();
    _text_dirty = false;
    _render();
    _recognise_file(utf8text::to_path(chosen.toStdString()));
}

void MainWindow::_recognise_file(const fs::path& path) {
    // Checked again because the dialogs in _pick_file keep handling events, and the state may have
    // changed meanwhile.
    if (!_can_start_job())
        return;
    // With "auto" no model is loaded beforehand and the task starts with a null one; any other
    // choice waits for _ensure_model.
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
    // The previous job's note ("Saved: …") is not about this one.
    statusBar()->clearMessage();
    _set_busy(true);
    // A total of 1 shows an empty bar at 0 %; a total of 0 would switch it to the busy animation.
    _set_file_progress(0, 1);
    // The box is read anew, as it may have changed while the model loaded. If it now says "auto",
    // the loaded model is not passed on.
    const std::string lang = picked_lang(*lang_box, cfg);
    auto task = std::make_shared<qt_workers::FileTranscribeTask>(
        path, lang, _selected_size(), qt_workers::new_event(),
        lang == "auto" ? nullptr : std::move(model));
    const qt_workers::FileTranscribeSignals* s = task->signals_;
    // The signals are connected before the task starts, so none is missed. Passing the window as
    // context makes the handlers run in its thread and drops them when it is destroyed.
    connect(
        s, &qt_workers::FileTranscribeSignals::progress, this,
        [this](qint64 done, qint64 total) { _guarded([&] { _on_file_progress(done, total); }); });
    connect(s, &qt_workers::FileTranscribeSignals::finished, this,
            [this](const transcribe::Result& result) { _guarded([&] { _on_file_done(result); }); });
    connect(s, &qt_workers::FileTranscribeSignals::failed, this,
            [this](const QString& message, const errors::Failure& failure) {
                _guarded([&] { _on_file_failed(message, failure); });
            });
    connect(s, &qt_workers::FileTranscribeSignals::cancelled, this,
            [this] { _guarded([&] { _on_file_cancelled(); }); });
    // Set before _sync_stop_button, which enables the button for a file job only when this pointer
    // is set.
    _file_task = task;
    _sync_stop_button();
    qt_workers::start(task, this);
}

// Both counts are in audio samples, not bytes or seconds.
void MainWindow::_set_file_progress(long long done, long long total) {
    if (total <= 0) {
        // A range of 0 to 0 is Qt's busy indicator, used when the length is unknown. The next call
        // with a real total restores 0 to 100.
        progress->setRange(0, 0);
        progress->show();
        return;
    }
    progress->setRange(0, 100);
    // The fraction is cut, not rounded: 2 of 3 gives 66, and 100 appears only when done reaches
    // total.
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

void MainWindow::_sync_stop_button() {
    // Recording takes precedence: while it runs, the button and its tooltip belong to the take
    // even if a file task exists.
    const bool file = _file_task && !_recording_active;
    btn_stop->setEnabled(_recording_active || file);
    btn_stop->setIcon(_stop_icon(_recording_active || file));
    const QString tip = t(file ? "btn.stop_file_tooltip" : "btn.stop_tooltip");
    btn_stop->setToolTip(tip);
    btn_stop->setAccessibleName(tip);
}

// Does nothing during a recording, so this key cannot end a take.
void MainWindow::_stop_file_by_key() {
    if (_file_task && !_recording_active)
        _stop();
}

void MainWindow::_on_file_failed(const QString&, const errors::Failure& failure) {
    // The name is read before the reset below, which may destroy the task holding the path.
    const QString name =
        _file_task ? QString::fromStdString(utf8text::from_path(_file_task->source.filename()))
                   : QString();
    _file_task.reset();
    _sync_stop_button();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    _set_status("status.file_failed");
    _on_failure(qt_errors::Doing::reading_file, failure, name);
}

void MainWindow::_on_file_cancelled() {
    _file_task.reset();
    _sync_stop_button();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    _set_status("status.file_cancelled");
}

void MainWindow::_on_file_done(const transcribe::Result& result) {
    // Moved to a local so that the source path outlives the cleanup while the window already
    // counts the job as over.
    const std::shared_ptr<qt_workers::FileTranscribeTask> task = std::move(_file_task);
    _file_task.reset();
    _sync_stop_button();
    _set_busy(false);
    progress->hide();
    _set_elapsed({});
    // Without the task there is no source path to name the output after, so the result is dropped.
    if (task)
        _finish_file(result, task->source);
}

void MainWindow::_finish_file(const transcribe::Result& result, const fs::path& path) {
    const fs::path dir = _output_dir();
    // The extension is lost here: talk.mp3 and talk.wav both want talk.txt, which is why the
    // source is compared before a text is replaced.
    const std::string stem = utf8text::from_path(path.stem());
    // Never over another file's text: a free name now, and the history says afterwards
    // whether an older text of the same source is to be replaced by it.
    const fs::path out = _free_text_path(dir, stem);
    std::error_code save_error;
    const bool saved = _write_transcript(out, result.text, &save_error);
    _last_cues = result.marks;

    storage::Entry entry;
    entry.kind = "file";
    entry.text = result.text;
    const std::string picked = picked_lang(*lang_box, cfg);
    // The language reported by the result wins over the one picked in the box.
    entry.lang = result.lang && !result.lang->empty() ? *result.lang : picked;
    // Still empty means that neither the result, the box nor the settings gave a language; an
    // unset cfg.lang then replaces the empty string.
    if (entry.lang->empty())
        entry.lang = cfg.lang;
    entry.model_size = _selected_size().value_or("auto");
    entry.source = utf8text::from_path(path);
    entry.audio_s = result.audio_s;
    // _history_write_failed takes a set output_path as proof that the text is in a file, so it
    // stays unset after a failed write.
    if (saved)
        entry.output_path = utf8text::from_path(out);
    // Getting the plain name means no talk.txt was in the way. Only a numbered name, such as
    // talk_2.txt, calls for the search for an older text.
    if (saved && out != _text_path_for(dir, stem, 1))
        _save_file_history(entry, result.marks, dir, stem);
    else
        _save_history(entry, result.marks);
    // Kept nowhere the user chose while the text file is missing: closing asks for it.
    _text_dirty = !saved;

    transcript.set_authoritative(result.text);
    _render();
    // _save_file_history later compares the status bar with this exact message, so the two
    // wordings must stay the same.
    statusBar()->showMessage(t(saved ? "status.saved" : "status.save_failed",
                               {{"path", i18n::isolate(utf8text::from_path(out))}}));
    _set_status("status.finished");
    // The row is not written yet: the box says nothing of the history (its own box follows
    // when the row fails).
    if (!saved)
        _tell_save_failed(out, save_error, false);
}

// Needs entry.output_path to be set. Returns false when history is off, and the text then keeps
// its numbered name; true means only that the write was queued.
bool MainWindow::_save_file_history(const storage::Entry& entry,
                                    const std::vector<transcribe::TimedSegment>& cues,
                                    const fs::path& dir, const std::string& stem) {
    if (!cfg.history.value_or(true))
        return false;
    const fs::path db = _history_db_path();
    const fs::path written = utf8text::to_path(*entry.output_path);
    // Where the text is when the job ends, also when the row then fails.
    auto kept = std::make_shared<storage::Entry>(entry);
    qt_workers::ask<fs::path>(
        qt_workers::history_jobs(), this,
        [db, kept, cues, dir, stem, written] {
            storage::Storage store(db);
            // The rename comes before the row is added, so that the row records the final path.
            const fs::path final =
                _replace_own_output(store, dir, stem, written, kept->source.value_or(""));
            kept->output_path = utf8text::from_path(final);
            const std::int64_t id = store.add(*kept);
            if (!cues.empty())
                store.save_cues(id, cues);
            return final;
        },
        [this, written](const fs::path& final) {
            const auto saved_as = [this](const fs::path& path) {
                return t("status.saved", {{"path", i18n::isolate(utf8text::from_path(path))}});
            };
            // The message is corrected only while it still shows the first path; anything newer in
            // the status bar is left alone.
            if (final != written && statusBar()->currentMessage() == saved_as(written))
                statusBar()->showMessage(saved_as(final));
        },
        [this, kept](std::exception_ptr error) {
            _guarded([&] { _history_write_failed(*kept, error); });
        });
    return true;
}

// ---- Copy and clear -------------------------------------------------------------------------

bool MainWindow::_confirm_clear() {
    return qt_confirm::confirm(this, t("clear.confirm_title"), t("clear.confirm_text"),
                               t("btn.clear"), t("btn.cancel"));
}

void MainWindow::_clear_transcript() {
    // Text of nothing but whitespace counts as empty, and no question is asked.
    if (utf8text::strip(text->toPlainText().toStdString()).empty())
        return;
    if (!_confirm_clear())
        return;
    transcript.reset();
    // Otherwise copying with times would still hand out the cleared text.
    _last_cues.clear();
    _text_dirty = false;
    _stop_rec_timer();
    clock->setText(QString::fromStdString(timefmt::clock(0)));
    _show_hint();
    _set_status("status.cleared");
}

void MainWindow::_copy() {
    // Takes what the text widget shows, trimmed at both ends, not the transcript object.
    const std::string plain(utf8text::strip(text->toPlainText().toStdString()));
    if (plain.empty()) {
        _set_status("status.nothing_to_copy");
        return;
    }
    QApplication::clipboard()->setText(QString::fromStdString(plain));
    _set_status("status.copied");
}

void MainWindow::_copy_with_times() {
    // Works from the cues of the last result, so there can be text on screen and still nothing to
    // copy here.
    if (_last_cues.empty()) {
        _set_status("status.nothing_to_copy");
        return;
    }
    const std::string stamped(utf8text::strip(export_::to_plain_with_times(_last_cues)));
    QApplication::clipboard()->setText(QString::fromStdString(stamped));
    _set_status("status.copied_times");
}

} // namespace orthavel::gui_qt
