// The window's way to the history: which database, one store per use, saving a finished
// result with its cues, the history window (built once, shown again), its times switch.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/console.h"
#include "orthavel/core/utf8text.h"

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

std::optional<std::int64_t>
MainWindow::_save_history(const storage::Entry& entry,
                          const std::optional<std::vector<transcribe::TimedSegment>>& cues) {
    if (!cfg.history.value_or(true))
        return std::nullopt;
    // A history that fails never costs the result: one line, and the caller goes on.
    try {
        std::unique_ptr<storage::Storage> db = _history_db();
        const storage::Storage::Scope scope(*db);
        const std::int64_t id = db->add(entry);
        if (cues && !cues->empty())
            db->save_cues(id, *cues);
        return id;
    } catch (const std::exception& e) {
        console::line(console::Stream::out, "не удалось сохранить в историю (" +
                                                utf8text::from_path(_history_db_path()) +
                                                "): " + e.what());
        return std::nullopt;
    }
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
        QWidget* dialog = make(
            _translator(), _history_db(), this, [this] { return !_recording_active; },
            cfg.history_times.value_or(true),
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
