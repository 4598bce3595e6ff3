// Model handling in the window: the pickers, the recording clock and counters, quiet saves.
// The check, download offer, loading and history hooks are not built yet and do nothing.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/timefmt.h"
#include "orthavel/core/utf8text.h"
#include "orthavel/window/qt_meter.h"
#include "orthavel/window/qt_pickers.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTimer>

namespace orthavel::gui_qt {

// ---- Check, download offer, loading (not built yet) ------------------------------------------

void MainWindow::_ensure_model(std::function<void(engine::ModelPtr)>) {}
bool MainWindow::_model_installed(const std::string&, const std::optional<std::string>&) {
    return false;
}
bool MainWindow::_ask_download_model(const std::string&, const std::optional<std::string>&) {
    return false;
}
bool MainWindow::_offer_model_download(const std::string&, const std::optional<std::string>&,
                                       std::function<void()>) {
    return false;
}
void MainWindow::_apply_model_choice(const std::optional<std::string>&,
                                     const std::optional<std::string>&) {}
QString MainWindow::_model_display_name() const {
    return {};
}
void MainWindow::start_warmup() {}
void MainWindow::_start_load(const std::string&, const std::optional<std::string>&,
                             std::function<void(engine::ModelPtr)>) {}
void MainWindow::_on_warm_phase(const QString&, double) {}
void MainWindow::_on_progress_bar(const QString&, double) {}
void MainWindow::_on_load_ready(engine::ModelPtr, const std::string&,
                                const std::optional<std::string>&, int) {}
void MainWindow::_on_load_failed(const QString&, int) {}
void MainWindow::_set_warm_status(const std::string&, const i18n::Values&) {}
std::string MainWindow::warmup_state() const {
    return {};
}
void MainWindow::_on_lang_changed() {}
void MainWindow::_on_selection_changed() {}
void MainWindow::_load_selected() {}
void MainWindow::_lock_pickers(bool) {}
std::optional<std::int64_t>
MainWindow::_save_history(const storage::Entry&,
                          const std::optional<std::vector<transcribe::TimedSegment>>&) {
    return std::nullopt;
}
void MainWindow::_on_history_times(bool) {}
void MainWindow::_open_history() {}

// ---- Built ---------------------------------------------------------------------------------

void MainWindow::_set_elapsed(const QString& caption) {
    // An empty caption also hides the label, which is how callers take it off the screen.
    elapsed->setText(caption);
    elapsed->setVisible(!caption.isEmpty());
}

void MainWindow::_save_cfg_quietly() {
    try {
        // Only file system errors are swallowed here; any other exception goes on to the caller.
        config::save_config(cfg);
    } catch (const std::filesystem::filesystem_error&) {
        // The choice holds in memory until the program ends.
    }
}

std::optional<std::filesystem::path> MainWindow::_model_dir() const {
    // An empty string in the settings counts the same as no setting, so callers never get an empty
    // path.
    if (cfg.model_dir && !cfg.model_dir->empty())
        return utf8text::to_path(*cfg.model_dir);
    return std::nullopt;
}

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

// The key joins language and size, with the box's data preferred over cfg.lang. For example, "en"
// with no size selected gives "en/auto".
std::string MainWindow::_current_model_key() const {
    std::string lang = cfg.lang.value_or("");
    if (const QVariant data = lang_box->currentData(); data.isValid() && !data.toString().isEmpty())
        lang = data.toString().toStdString();
    return lang + "/" + _selected_size().value_or("auto");
}

void MainWindow::_fill_langs() {
    models::ModelDirs dirs;
    if (const auto dir = _model_dir())
        dirs = std::vector<std::filesystem::path>{*dir};
    const std::optional<std::string> selected =
        qt_pickers::fill_lang_combo(lang_box, dirs, cfg.lang);
    // The combo may settle on a language other than the configured one, and cfg.lang then follows
    // it so the two agree. An empty selection leaves the setting alone. While the window is still
    // being built, only the setting changes and the selection handler is not called.
    if (selected && !selected->empty() && selected != cfg.lang) {
        cfg.lang = *selected;
        if (_ui_ready)
            _on_selection_changed();
    }
}

// The sizes offered depend on the language now current in lang_box, so the languages have to be
// filled first. If the box has no usable data, cfg.lang is used.
void MainWindow::_fill_sizes() {
    std::optional<std::string> lang = cfg.lang;
    if (const QVariant data = lang_box->currentData(); data.isValid() && !data.toString().isEmpty())
        lang = data.toString().toStdString();
    qt_pickers::fill_size_combo(size_box, lang, cfg.size);
    _retranslate_sizes();
}

void MainWindow::_retranslate_sizes() {
    // Each label is rebuilt from the item's data and not from its old text, so this can be
    // repeated after a language change. An item with data "small" gets the text for "size.small".
    for (int i = 0; i < size_box->count(); ++i)
        size_box->setItemText(i, t("size." + size_box->itemData(i).toString().toStdString()));
}

void MainWindow::_update_model_tip() {
    // An unset first_run does not equal true, so the tip needs the flag to be set explicitly. A
    // loaded model or a running warm-up also suppresses it.
    if (cfg.first_run == true && !_model && !_warm_task)
        _set_elapsed(t("status.model_tip"));
}

// The gate shared by the job starters: the window must be ready and not closing, with neither a
// recording nor a file task under way. It only reads state, so code that waits between the check
// and the start has to ask again.
bool MainWindow::_can_start_job() const {
    if (_closing || !_ui_ready)
        return false;
    return !_recording_active && !_file_task;
}

// ---- Clock and counters --------------------------------------------------------------------

void MainWindow::_update_hints() {
    _update_setup_summary();
}

void MainWindow::_update_chars() {
    const std::string plain = text->toPlainText().toStdString();
    long long count = 0;
    long long words = 0;
    bool in_word = false;
    // The loop steps by the byte length that decode_at reports, so a multi-byte letter counts as
    // one character. Spaces and line breaks count as characters too.
    for (std::size_t i = 0, len = 0; i < plain.size(); i += len) {
        const char32_t c = utf8text::decode_at(plain, i, len);
        ++count;
        const bool space = utf8text::is_space(c);
        // A word is counted at its first non-space character, so runs of spaces add nothing: "ab
        // cd" gives 6 characters and 2 words.
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    chars->setText(t("chars.count", {{"chars", count}, {"words", words}}));
}

void MainWindow::_mark_clock(bool recording) {
    clock->setProperty("recording", recording);
    // Qt does not reapply style sheet rules by itself when a dynamic property changes; unpolish
    // followed by polish makes it evaluate them again.
    clock->style()->unpolish(clock);
    clock->style()->polish(clock);
}

void MainWindow::_on_rec_tick() {
    // Zero stands for "no recording". Without this check, a tick arriving after the stop would
    // show the whole wall time as the duration.
    if (_rec_started_at == 0.0)
        return;
    clock->setText(QString::fromStdString(timefmt::clock(_wall_now() - _rec_started_at)));
    btn_record->setText(clock->text());
}

void MainWindow::_start_rec_timer() {
    // The start time is set before the timer runs, because _on_rec_tick ignores ticks while it is
    // zero.
    _rec_started_at = _wall_now();
    const QString zero = QString::fromStdString(timefmt::clock(0));
    clock->setText(zero);
    btn_record->setText(zero);
    _mark_clock(true);
    _rec_timer->start();
}

void MainWindow::_stop_rec_timer() {
    _rec_timer->stop();
    _rec_started_at = 0.0;
    // During a recording the button shows the running time, so its normal caption has to be put
    // back.
    btn_record->setText(t("btn.start_record"));
    _mark_clock(false);
}

} // namespace orthavel::gui_qt
