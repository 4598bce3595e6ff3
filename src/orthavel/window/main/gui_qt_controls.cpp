// The small readouts under the transcript (the recording clock, the character and word
// counter), the busy state of the job buttons, and the window's one error box.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_meter.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

namespace orthavel::gui_qt {

// ---- Clock and counters -----------------------------------------------------------------------

void MainWindow::_update_hints() {
    _update_setup_summary();
}

void MainWindow::_update_chars() {
    const std::string plain = text->toPlainText().toStdString();
    long long count = 0;
    long long words = 0;
    bool in_word = false;
    for (std::size_t i = 0, len = 0; i < plain.size(); i += len) {
        const char32_t c = utf8text::decode_at(plain, i, len);
        ++count;
        const bool space = utf8text::is_space(c);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    chars->setText(t("chars.count", {{"chars", count}, {"words", words}}));
}

void MainWindow::_mark_clock(bool recording) {
    clock->setProperty("recording", recording);
    // A dynamic property alone does not make the style sheet look at its rules again.
    clock->style()->unpolish(clock);
    clock->style()->polish(clock);
}

void MainWindow::_on_rec_tick() {
    if (_rec_started_at == 0.0)
        return;
    clock->setText(QString::fromStdString(timefmt::clock(_wall_now() - _rec_started_at)));
    btn_record->setText(clock->text());
}

void MainWindow::_start_rec_timer() {
    _rec_started_at = _wall_now();
    const QString zero = QString::fromStdString(timefmt::clock(0));
    clock->setText(zero);
    btn_record->setText(zero);
    btn_record->setRecording(true);
    _mark_clock(true);
    _rec_timer->start();
}

void MainWindow::_stop_rec_timer() {
    _rec_timer->stop();
    _rec_started_at = 0.0;
    btn_record->setText(t("btn.start_record"));
    btn_record->setRecording(false);
    // The clock keeps the last length, in the idle colour.
    _mark_clock(false);
}

// ---- Busy state and error report --------------------------------------------------------------

void MainWindow::_set_busy(bool busy) {
    // A take or a file job keeps the job buttons as it set them.
    if (busy || !_job_running()) {
        btn_record->setEnabled(!busy);
        btn_file->setEnabled(!busy);
    }
    _sync_copy_enabled(busy);
}

void MainWindow::_sync_copy_enabled(bool busy) {
    const std::string plain = text->toPlainText().toStdString();
    const bool has_text = !utf8text::strip(plain).empty();
    btn_copy_text->setEnabled(has_text && !busy);
    btn_clear_text->setEnabled(has_text && !busy && !_recording_active);
    _update_chars();
}

void MainWindow::_on_error(const QString& message) {
    progress->hide();
    _set_busy(false);
    // A running take keeps its controls, so that it can still be stopped.
    const bool take = _recording_active;
    btn_record->setEnabled(!take);
    btn_pause->setEnabled(take);
    btn_stop->setEnabled(take);
    btn_file->setEnabled(!take);
    act_open->setEnabled(!take);
    _update_pause_button();
    // Engine texts and paths are shown as they are.
    QMessageBox box(QMessageBox::Critical, t("error.title"), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MainWindow::_on_failure(qt_errors::Doing doing, const errors::Failure& failure,
                             const QString& subject) {
    _on_error(qt_errors::explain(_translator(), doing, failure, subject).text());
}

} // namespace orthavel::gui_qt
