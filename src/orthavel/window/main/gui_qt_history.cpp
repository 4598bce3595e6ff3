// The window's way to the history: which database, one store per use, saving a finished
// result with its cues, the history window (built once, shown again), its times switch. The
// store is only ever used on the history's worker: another program holding the database
// must not freeze the window.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/text/utf8text.h"

#include <QMessageBox>

namespace orthavel::gui_qt {

std::unique_ptr<storage::Storage> MainWindow::_history_db() {
    if (cfg.db_path && !cfg.db_path->empty())
        return std::make_unique<storage::Storage>(_history_db_path());
    return std::make_unique<storage::Storage>();
}

std::filesystem::path MainWindow::_history_db_path() const {
    if (cfg.db_path && !cfg.db_path->empty())
        return utf8text::to_path(*cfg.db_path);
    return storage::default_db_path();
}

bool MainWindow::_save_history(const storage::Entry& entry,
                               const std::optional<std::vector<transcribe::TimedSegment>>& cues) {
    if (!cfg.history.value_or(true))
        return false;
    const std::filesystem::path db = _history_db_path();
    qt_workers::ask<std::int64_t>(
        qt_workers::history_jobs(), this,
        [db, entry, cues] {
            storage::Storage store(db);
            const storage::Storage::Scope scope(store);
            const std::int64_t id = store.add(entry);
            if (cues && !cues->empty())
                store.save_cues(id, *cues);
            return id;
        },
        {},
        [this, entry](std::exception_ptr error) {
            _guarded([&] { _history_write_failed(entry, error); });
        });
    return true;
}

void MainWindow::_history_write_failed(const storage::Entry& entry, std::exception_ptr error) {
    std::string reason;
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = tr_->t("error.unknown");
    }
    _history_write_failed(entry, reason);
}

void MainWindow::_history_write_failed(const storage::Entry& entry, const std::string& reason,
                                       bool waiting, bool in_journal) {
    const std::string db = utf8text::from_path(_history_db_path());
    console::line(console::Stream::out, "не удалось сохранить в историю (" + db + "): " + reason);
    const bool kept_in_file = entry.output_path.has_value();
    // Kept nowhere now: closing asks for it while the window still shows it.
    if (!kept_in_file && transcript.finalized() == utf8text::strip(entry.text))
        _text_dirty = true;
    QString text;
    if (waiting)
        text = kept_in_file ? t("history.row_waiting", {{"file", *entry.output_path}, {"path", db}})
                            : t("history.row_waiting_unsaved", {{"path", db}});
    else if (kept_in_file)
        text = t("history.row_failed", {{"file", *entry.output_path}, {"path", db}});
    else
        // The take's journal keeps what the window shows until its end is complete.
        text = t(in_journal ? "history.row_failed_journal" : "history.row_failed_unsaved",
                 {{"path", db}});
    if (_quit_requested || _closing)
        return;
    // Not waited for: the report may come while the user is already at the next take.
    auto* box = new QMessageBox(QMessageBox::Warning, t("error.title"),
                                text + QStringLiteral("\n\n") + QString::fromStdString(reason),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();
}

void MainWindow::_on_history_times(bool checked) {
    cfg.history_times = checked;
    _save_cfg_quietly();
}

void MainWindow::_open_history() {
    if (_history_dialog) {
        _history_dialog->show();
        _history_dialog->raise();
        _history_dialog->activateWindow();
        return;
    }
    const Dialogs::History& make = _services.dialogs.history;
    if (!make)
        return;
    try {
        // Opened by the history window on the worker, never here.
        const std::filesystem::path db = _history_db_path();
        QWidget* dialog = make(
            _translator(), [db] { return std::make_unique<storage::Storage>(db); }, this,
            [this] { return !_recording_active; }, cfg.history_times.value_or(true),
            [this](bool checked) { _guarded([&] { _on_history_times(checked); }); });
        if (!dialog)
            return;
        _history_dialog = dialog;
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    } catch (const std::exception&) {
        // The next request tries again.
        qt_errors::show_box(this, _translator(),
                            qt_errors::explain(_translator(), qt_errors::Doing::using_history,
                                               std::current_exception()));
    }
}

} // namespace orthavel::gui_qt
