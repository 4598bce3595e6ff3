// The language and size pickers: what they list, a user's pick (saved at once, the old model
// dropped, the new one loaded a moment later), their lock during a take, the first-run tip,
// and the guard that keeps a take and a file job apart.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_source.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace orthavel::gui_qt {

void MainWindow::_fill_langs() {
    models::ModelDirs dirs;
    if (const auto dir = _model_dir())
        dirs = std::vector<std::filesystem::path>{*dir};
    const std::optional<std::string> selected =
        qt_pickers::fill_lang_combo(lang_box, dirs, cfg.lang);
    if (selected && !selected->empty() && selected != cfg.lang) {
        cfg.lang = *selected;
        // While the window is built the setting changes in memory only.
        if (_ui_ready)
            _on_selection_changed();
    }
    _fit_lang_box();
}

void MainWindow::_fit_lang_box() {
    // An empty box shows what to do; it is made wide enough for the whole sentence, measured in
    // the font the sheet gives it. A box that lists languages shows none of it.
    if (lang_box->count() != 0) {
        lang_box->setMinimumWidth(220);
        return;
    }
    lang_box->ensurePolished();
    const int hint = lang_box->fontMetrics().horizontalAdvance(lang_box->placeholderText()) + 72;
    lang_box->setMinimumWidth(std::max(220, hint));
}

void MainWindow::_on_lang_changed() {
    if (!_ui_ready)
        return;
    // A size the new language lacks is not offered.
    _fill_sizes();
    _on_selection_changed();
}

void MainWindow::_on_selection_changed() {
    if (!_ui_ready)
        return;
    if (const QVariant data = lang_box->currentData(); data.isValid() && !data.toString().isEmpty())
        cfg.lang = data.toString().toStdString();
    cfg.size = _selected_size().value_or("auto");
    _save_cfg_quietly();
    _model.reset();
    _model_lang.reset();
    _warm_failed = false;
    const bool waited = _warm_task || _pending_after_load;
    if (_warm_task) {
        // Now, not when the next load starts: its search and any download stop at once.
        _warm_task->cancel();
        _warm_task.reset();
    }
    // A job waiting for the old model does not start.
    _pending_after_load = nullptr;
    if (waited)
        _end_model_wait();
    // Each pick its own timer: repeated signals settle before the load reads the pickers.
    QTimer::singleShot(400, this, [this] {
        _guarded([this] {
            if (!_closing)
                _load_selected();
        });
    });
}

void MainWindow::_load_selected() {
    const std::string lang = _picked_lang();
    const std::optional<std::string> size = _selected_size();
    if (!_model_installed(lang, size)) {
        // A model that is not on disk would only fail with a command-line instruction.
        _offer_model_download(lang, size, [this] { _load_selected(); });
        return;
    }
    _start_load(lang, size);
}

void MainWindow::_update_model_tip() {
    if (cfg.first_run == true && !_model && !_warm_task)
        _set_elapsed(t("status.model_tip"));
}

void MainWindow::_lock_pickers(bool locked) {
    lang_box->setEnabled(!locked);
    size_box->setEnabled(!locked);
    mic_card->setLocked(locked);
    system_card->setLocked(locked);
    if (locked)
        btn_clear_text->setEnabled(false);
    else
        _sync_copy_enabled();
}

bool MainWindow::_can_start_job() const {
    if (_closing || !_ui_ready)
        return false;
    return !_recording_active && !_file_task;
}

// ---- Size list ------------------------------------------------------------------------------

void MainWindow::_fill_sizes() {
    qt_pickers::fill_size_combo(size_box, _picked_lang(), cfg.size);
    _retranslate_sizes();
}

void MainWindow::_retranslate_sizes() {
    for (int i = 0; i < size_box->count(); ++i)
        size_box->setItemText(i, t("size." + size_box->itemData(i).toString().toStdString()));
}

} // namespace orthavel::gui_qt
