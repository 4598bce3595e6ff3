// Every text of the window in the interface language, the status line, the transcript's hint,
// the transport's control icons and the rendering of the live transcript.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QAction>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QToolButton>

namespace orthavel::gui_qt {

namespace st = qt_style;

// Puts the window's texts into the current interface language and keeps the status line
// translatable. The status is held as a key with its values, and optionally a function that
// rebuilds those values, so a change of language can compose the same message again. The main pass
// relabels the widgets first and the status last, while the other methods set or clear that state,
// pick the transport icons and write the transcript into the text box.
void MainWindow::_retranslate() {
    setWindowTitle(t("app.title"));
    menuBar()->setNativeMenuBar(false);
    // Menus are matched to keys by position, so the menu bar has to keep the order file, settings,
    // help. The bound of 3 keeps a further menu from reading past the key array.
    const QList<QAction*> menus = menuBar()->actions();
    const char* const menu_keys[] = {"menu.file", "menu.settings", "menu.help"};
    for (qsizetype i = 0; i < menus.size() && i < 3; ++i)
        menus[i]->setText(t(menu_keys[i]));

    act_open->setText(t("menu.open_file"));
    act_history->setText(t("menu.history"));
    act_copy->setText(t("menu.copy"));
    act_insert->setText(t("menu.insert"));
    act_copy_times->setText(t("menu.copy_times"));
    act_exit->setText(t("menu.exit"));
    act_prefs->setText(t("menu.preferences"));
    act_out_dir->setText(t("menu.open_output"));
    act_about->setText(_about_menu_text());
    act_report->setText(t("menu.report"));
    lbl_lang->setText(t("label.lang_short"));
    // Shown while the box lists nothing, that is while no model is installed.
    lang_box->setPlaceholderText(t(
        "models.none_yet",
        {{"place", (t("menu.settings") + QStringLiteral(" → ") + t("tab.models")).toStdString()}}));
    _fit_lang_box();
    lbl_size->setText(t("label.model_short"));
    lbl_device->setText(t("section.sources"));
    lbl_transcript->setText(t("transcript.title"));
    mic_card->setTitle(t("source.mic"));
    system_card->setTitle(t("source.system"));
    mic_card->setLevelCaption(t("label.level"));
    system_card->setLevelCaption(t("label.level"));
    mic_card->setDefaultText(t("device.default"));
    system_card->setDefaultText(t("device.default"));
    // Relabels row 0 alone, so the default device has to stay the first entry of both boxes.
    device_box->setItemText(0, t("label.default_device"));
    system_card->device_box->setItemText(0, t("label.default_device"));
    _update_source_cards();
    _retranslate_sizes();
    btn_file->setText(t("btn.file"));
    btn_stop->setText(t("btn.stop"));
    _update_pause_button();
    btn_clear_text->setText(t("btn.clear"));
    btn_clear_text->setToolTip(t("btn.clear"));
    btn_clear_text->setAccessibleName(t("btn.clear"));
    btn_copy_text->setText(t("btn.copy_short"));
    btn_copy_text->setToolTip(t("btn.copy"));
    btn_copy_text->setAccessibleName(t("btn.copy"));
    text->setPlaceholderText(t("app.empty_hint"));
    _update_hints();
    _toggle_setup(btn_setup->isChecked(), false);
    _update_model_tip();
    _sync_copy_enabled(false);
    // The values can hold composed text themselves, so they are rebuilt before the key is
    // formatted with them. Without a parts function the stored values are used again as they are.
    if (_status_parts)
        _status_kw = _status_parts();
    if (_status_key)
        status->setText(t(*_status_key, _status_kw));
}

// ---- Status line and hint -------------------------------------------------------------------

void MainWindow::_set_status(const std::string& key, const i18n::Values& values) {
    // A builder left from an earlier status would replace the new values with its own at the next
    // change of language.
    _status_parts = nullptr;
    _status_key = key;
    _status_kw = values;
    status->setText(t(key, values));
}

// The function runs once for the text shown now and is stored only afterwards, because _set_status
// drops any stored builder. An empty function gives a status without values.
void MainWindow::_set_status_parts(const std::string& key, std::function<i18n::Values()> parts) {
    _set_status(key, parts ? parts() : i18n::Values{});
    _status_parts = std::move(parts);
}

i18n::Values MainWindow::_source_parts() const {
    return {{"source", _source_title().toStdString()},
            {"device", i18n::isolate(_source_device_text().toStdString())}};
}

// The key goes as well as the text, otherwise the next _retranslate would bring the old message
// back.
void MainWindow::_clear_status() {
    _status_parts = nullptr;
    _status_key.reset();
    _status_kw = {};
    status->clear();
}

// Emptying the box is what brings up the hint: the placeholder set in _retranslate shows only
// while there is no text.
void MainWindow::_show_hint() {
    _text_dirty = false;
    text->setPlainText(QString());
    _sync_copy_enabled();
}

// ---- Control icons --------------------------------------------------------------------------

QIcon MainWindow::_pause_icon(bool paused, bool active) {
    const QString colour = st::token(active ? "accent" : "muted");
    // The glyph shows what a press will do, so a paused recording gets the play sign.
    return paused ? glyphs::play(16, colour) : glyphs::pause(16, colour);
}

QIcon MainWindow::_stop_icon(bool active) {
    return glyphs::stop(16, st::token(active ? "accent" : "muted"));
}

void MainWindow::_update_pause_button() {
    const QString label = t(_recording_paused ? "btn.resume" : "btn.pause");
    const QString tip = t(_recording_paused ? "btn.resume_tooltip" : "btn.pause_tooltip");
    btn_pause->setText(label);
    btn_pause->setToolTip(tip);
    btn_pause->setAccessibleName(tip);
    btn_pause->setIcon(_pause_icon(_recording_paused, _recording_active));
    _sync_stop_button();
}

// ---- Transcript ------------------------------------------------------------------------------

void MainWindow::_render() {
    const auto [body, tail_is_partial] = transcript.render();
    // setPlainText inserts with the caret's format: after a muted tail it would grey it all.
    text->setCurrentCharFormat(QTextCharFormat());
    text->setPlainText(QString::fromStdString(body));
    // An empty body has no tail to grey, even when the flag is set.
    if (tail_is_partial && !body.empty()) {
        QTextCursor tail = text->textCursor();
        // Selects from the end back to the start of the last block, and setPlainText makes one
        // block per line. For "a\nb" only "b" turns grey.
        tail.movePosition(QTextCursor::End);
        tail.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        QTextCharFormat muted;
        muted.setForeground(QColor(st::token("muted")));
        tail.mergeCharFormat(muted);
        text->setTextCursor(tail);
    }
    // Moving without keeping the anchor drops the selection that greyed the tail, and scrolls to
    // the newest text.
    text->moveCursor(QTextCursor::End);
}

} // namespace orthavel::gui_qt
