// The real dialogs behind the window's makers, and opening About and the settings from the
// window; the update block About starts with.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/history/qt_history.h"
#include "orthavel/window/settings/qt_language.h"
#include "orthavel/window/settings/qt_model_dialog.h"
#include "orthavel/window/settings/qt_settings.h"
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QMessageBox>
#include <QStatusBar>

#include <system_error>

namespace orthavel::gui_qt {

// Fills the maker slots left empty with ones that open the real dialogs, so a caller can replace
// some and keep the rest; _about and _open_settings call their slot and return at once if it is
// empty. Update news reaches About by one path: update_state reduces the update fields to a state
// name, _about_update_state builds the block from it and from _update, and _refresh_about_updates
// sends a fresh block to an About that is open. Settings work on the window's own cfg, and an
// accepted dialog is followed by the save, a new tr_ and the retranslation, in that order.
Dialogs Dialogs::defaults(Dialogs given) {
    if (!given.model_download)
        given.model_download = [](i18n::Translator tr, const std::string& lang,
                                  const std::optional<std::string>& size,
                                  const std::optional<std::filesystem::path>& model_dir,
                                  QWidget* parent, bool replace) -> std::optional<ModelChoice> {
            qt_model_dialog::ModelDownloadDialog dialog(std::move(tr), lang, size, model_dir,
                                                        parent, replace);
            // It accepts only after a completed download.
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            return ModelChoice{dialog.selected_language(), dialog.selected_size()};
        };
    if (!given.first_run)
        given.first_run = [](config::Config& cfg) {
            return qt_language::run_first_run_language(cfg);
        };
    if (!given.settings)
        given.settings = [](config::Config& cfg, i18n::Translator tr, QWidget* parent,
                            std::function<void()> on_warm, qt_settings::MicTest on_test,
                            qt_settings::Page page) {
            // The main window as the direct parent: the dialog's warm-up sets its pickers.
            qt_settings::SettingsDialog dialog(cfg, std::move(tr), parent, std::move(on_warm),
                                               std::move(on_test));
            // Chosen before exec, which returns only once the dialog is closed.
            dialog.show_page(page);
            return dialog.exec() == QDialog::Accepted;
        };
    if (!given.history)
        given.history = [](i18n::Translator tr,
                           std::function<std::unique_ptr<storage::Storage>()> open_db,
                           QWidget* parent, std::function<bool()> playback_allowed, bool show_times,
                           std::function<void(bool)> on_times_changed) {
            // Built on the heap and returned without exec, unlike the other dialogs here, so it
            // outlives this call. The cast makes the lambda return a plain QWidget pointer.
            return static_cast<QWidget*>(new qt_history::HistoryDialog(
                std::move(tr), std::move(open_db), parent, std::move(playback_allowed), show_times,
                std::move(on_times_changed)));
        };
    if (!given.about)
        given.about = [](i18n::Translator tr, const std::string& version,
                         const qt_about::UpdateState& update, std::function<void()> on_check,
                         std::function<void()> on_download, QWidget* parent) {
            auto dialog = std::make_unique<qt_about::AboutDialog>(std::move(tr), version, update,
                                                                  std::move(on_check),
                                                                  std::move(on_download), parent);
            AboutWindow about;
            qt_about::AboutDialog* shown = dialog.get();
            // The two callbacks below may be called after About is gone. The QPointer turns null
            // when the dialog is destroyed, and they then do nothing.
            const QPointer<qt_about::AboutDialog> window(shown);
            about.fit_to_content = [window] {
                if (window)
                    window->fit_to_content();
            };
            about.set_update = [window](const qt_about::UpdateState& state) {
                if (window)
                    window->set_update(state);
            };
            // The raw pointer stays valid through the move below, which passes on ownership and
            // leaves the dialog where it is.
            about.update_status = shown->update_status;
            about.check_btn = shown->check_btn;
            about.dialog = std::move(dialog);
            return about;
        };
    return given;
}

i18n::Translator MainWindow::_translator() const {
    // tr_ is looked up at each call, not captured, so a translator handed out earlier speaks the
    // new language once _open_settings replaces tr_. It holds this and must not outlive the
    // window.
    return
        [this](const std::string& key, const i18n::Values& values) { return tr_->t(key, values); };
}

// ---- About ----------------------------------------------------------------------------------

std::string MainWindow::update_state() const {
    // The order of these tests is the precedence. A running check hides any earlier result, and an
    // update already found wins over an error: with both _update and _update_error set, the state
    // is "available".
    if (_update_task)
        return "checking";
    if (_update)
        return "available";
    if (!_update_error.empty())
        return "error";
    if (_update_checked)
        return "latest";
    return "unknown";
}

QString MainWindow::_update_status_text() const {
    const std::string state = update_state();
    if (state == "checking")
        return t("about.update_checking");
    // _update can be dereferenced here because "available" is returned only when it is set.
    if (state == "available")
        return t("about.update_available", {{"version", _update->version}});
    // _update_error selects this state, but the text comes from _update_failure, so the two have
    // to be set together.
    if (state == "error")
        return qt_errors::explain(_translator(), qt_errors::Doing::checking_updates,
                                  _update_failure)
            .line();
    if (state == "latest")
        return t("about.update_latest", {{"version", brand::VERSION()}});
    return t("about.update_unknown");
}

qt_about::UpdateState MainWindow::_about_update_state() const {
    qt_about::UpdateState state;
    state.status = _update_status_text().toStdString();
    // Tests _update, not the state name. If a new check runs while an earlier find is still held,
    // the status line says it is checking and the block still offers that update.
    if (!_update)
        return state;
    state.available = true;
    if (_update->notes.empty())
        return state;
    const auto [notes, left_out] = updater::summary_lines(_update->notes);
    state.notes = notes;
    // Only a secure address is offered as a link.
    if (left_out > 0 && _update->url.starts_with("https://")) {
        state.more_text = t("about.update_notes_more", {{"count", left_out}}).toStdString();
        state.more_url = _update->url;
    }
    return state;
}

void MainWindow::_refresh_about_updates() {
    // Both are set only while _about runs its dialog; at other times this does nothing.
    if (_about_dialog && _about_set_update)
        _about_set_update(_about_update_state());
}

void MainWindow::_about() {
    const Dialogs::About& make = _services.dialogs.about;
    if (!make)
        return;
    AboutWindow about = make(
        _translator(), brand::VERSION(), _about_update_state(),
        [this] { _guarded([this] { _on_update_check_clicked(); }); },
        [this] { _guarded([this] { _on_update_download_clicked(); }); }, this);
    if (!about.dialog)
        return;
    // Stored before exec, because a check that ends while the dialog is open reaches it through
    // these members.
    _about_dialog = about.dialog.get();
    about_update_status = about.update_status;
    about_check_btn = about.check_btn;
    _about_set_update = about.set_update;
    // Closed however the run ends; the two handles stay, as later checks may look at them.
    const struct Forget {
        MainWindow& win;
        // forget is declared after about, so it is destroyed first: the window drops its pointer
        // before the dialog is deleted, also when exec throws.
        ~Forget() {
            win._about_dialog = nullptr;
            win._about_set_update = nullptr;
        }
    } forget{*this};
    if (about.fit_to_content)
        about.fit_to_content();
    about.dialog->exec();
}

// ---- Settings -------------------------------------------------------------------------------

void MainWindow::_open_settings(qt_settings::Page page) {
    const Dialogs::Settings& run = _services.dialogs.settings;
    if (!run)
        return;
    const bool accepted = run(
        cfg, _translator(), this, [this] { _guarded([this] { _warm_from_settings(); }); },
        [this](const std::optional<std::string>& device, qt_settings::Report on_result,
               qt_settings::FailureReport on_failed) {
            _guarded([&] {
                _test_microphone(device.value_or(""), std::move(on_result), std::move(on_failed));
            });
        },
        page);
    // The dialog may have downloaded or deleted models, and set the pickers itself.
    _fill_langs();
    _fill_sizes();
    // A cancelled dialog ends here, with the pickers refilled but nothing saved and the language
    // and device list left alone.
    if (!accepted)
        return;
    // Three outcomes follow. With _settings_kept set, no write is tried and the note stays in the
    // status bar without a timeout. A successful write shows its message for 4 seconds. A failed
    // one fills not_saved and gets the box instead. In all three the window still takes on the
    // language in cfg.
    bool saved = !_settings_kept;
    std::optional<std::string> not_saved;
    if (saved) {
        try {
            // Only a system_error counts as a failed save; another exception leaves the method
            // before the language is applied.
            config::save_config(cfg);
        } catch (const std::system_error& e) {
            saved = false;
            not_saved = e.what();
        }
    }
    const std::optional<std::string> ui_lang = cfg.ui_lang_or_none();
    // A missing or empty language setting falls back to the system's language.
    tr_ = std::make_unique<i18n::I18n>(ui_lang && !ui_lang->empty() ? *ui_lang
                                                                    : i18n::detect_system_lang());
    tr_->preload();
    qt_toolkit::use_language(tr_->lang());
    _retranslate();
    _fill_devices();
    // Told in the language just chosen, which the window speaks from now on.
    if (not_saved) {
        _settings_save_told = true;
        qt_errors::show_box(this, _translator(), _settings_unsaved_report(*not_saved));
    }
    // Said only of settings that are on disk.
    if (saved)
        statusBar()->showMessage(t("settings.saved"), 4000);
    else if (_settings_kept)
        statusBar()->showMessage(t("settings.kept_note"));
}

} // namespace orthavel::gui_qt
