// The real dialogs opened from the real main window and its start: the model download from
// the download offer, the settings and About from their menus, the first-run language from
// the window start.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/settings/qt_language.h"
#include "orthavel/window/settings/qt_model_dialog.h"
#include "orthavel/window/settings/qt_settings.h"
#include "support/gui.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTextBrowser>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;
using testkit::Boxes;
using testkit::ModalAnswer;

namespace {

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

class Dialogs : public testkit::ModelWindowTest {};

TEST_F(Dialogs, TheDownloadOfferOpensTheModelDialogOverTheWindow) {
    auto win = make(settings("ru", "auto"));
    ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));
    Boxes question(Boxes::press(en("models.download")));
    testkit::AnswerOf<qt_model_dialog::ModelDownloadDialog> dialog([&](auto& shown) {
        EXPECT_EQ(shown.parentWidget(), win.get());
        EXPECT_EQ(shown.windowTitle(), en("models.required_title"));
        EXPECT_EQ(shown.lang_box->currentData().toString(), "ru");
        EXPECT_EQ(shown.size_box->currentData().toString(), "small");
        shown.later_btn->click();
    });
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr) { ++calls; });
    EXPECT_EQ(question.seen.size(), 1u);
    EXPECT_TRUE(dialog.answered());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(win->status->text(), en("status.warm_missing", {{"name", "ru/large"}}));
    EXPECT_EQ(win->lang_box->count(), 0);
}

TEST_F(Dialogs, SettingsOpenOverTheWindowAndThePickersAreRefilledAfterwards) {
    install(testkit::RU_SMALL);
    const config::Config cfg = settings();
    config::save_config(cfg, config_path());
    auto win = make(cfg);
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    ASSERT_TRUE(win->act_prefs->isEnabled());
    testkit::AnswerOf<qt_settings::SettingsDialog> answer([&](auto& shown) {
        // The direct parent, so that the dialog's warm-up reaches the window's pickers.
        EXPECT_EQ(shown.parentWidget(), win.get());
        EXPECT_EQ(dynamic_cast<qt_settings::ModelPickers*>(shown.parentWidget())->model_lang_box(),
                  win->lang_box);
        // A model arrives while it is open, as its own download would bring one.
        install(testkit::EN_US_SMALL);
        shown.reject();
    });
    win->act_prefs->trigger();
    EXPECT_TRUE(answer.answered());
    EXPECT_GE(win->lang_box->findData("en-us"), 0);
    EXPECT_EQ(win->lang_box->currentData().toString(), "ru");
    // Cancelled: nothing saved.
    EXPECT_EQ(testkit::read_file(config_path()).find("en-us"), std::string::npos);
    EXPECT_EQ(saved().lang, "ru");
}

TEST_F(Dialogs, AboutOpensWithTheKeptReleaseAndFollowsACheckThatEnds) {
    auto win = make(settings());
    updater::Release release;
    release.version = "9.9.9";
    release.url = "https://example.org/releases/9.9.9";
    release.notes = "- one\n- two\n- three\n- four\n- five\n- six\n";
    win->_update = release;
    ASSERT_TRUE(win->act_about->isEnabled());
    testkit::AnswerOf<qt_about::AboutDialog> answer([&](auto& about) {
        EXPECT_EQ(about.parentWidget(), win.get());
        EXPECT_EQ(win->_about_dialog.data(), &about);
        EXPECT_EQ(win->about_update_status.data(), about.update_status);
        EXPECT_EQ(win->about_check_btn.data(), about.check_btn);
        EXPECT_EQ(about.update_status->text(),
                  en("about.update_available", {{"version", "9.9.9"}}));
        EXPECT_TRUE(about.download_btn->isVisibleTo(&about));
        EXPECT_TRUE(about.update_notes->isVisibleTo(&about));
        EXPECT_NE(about.update_notes->toPlainText().indexOf("four"), -1);
        EXPECT_EQ(about.update_notes->toPlainText().indexOf("five"), -1);
        EXPECT_TRUE(about.update_more->isVisibleTo(&about));
        EXPECT_NE(about.update_more->text().indexOf(en("about.update_notes_more", {{"count", 2}})),
                  -1);
        // A check that ends while it is open refreshes the block in place.
        win->_update.reset();
        win->_update_checked = true;
        win->_refresh_about_updates();
        EXPECT_EQ(about.update_status->text(),
                  en("about.update_latest", {{"version", brand::VERSION()}}));
        EXPECT_FALSE(about.download_btn->isVisibleTo(&about));
        EXPECT_FALSE(about.update_notes->isVisibleTo(&about));
        about.accept();
    });
    win->act_about->trigger();
    EXPECT_TRUE(answer.answered());
    EXPECT_FALSE(win->_about_dialog);
    EXPECT_FALSE(win->_about_set_update);
    // Built anew at each opening: the old one is gone.
    EXPECT_FALSE(win->about_update_status);
    win->_refresh_about_updates(); // nothing open: nothing happens
}

// The window the start left shown, or none.
MainWindow* started_window() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<MainWindow*>(top); found && found->isVisible())
            return found;
    return nullptr;
}

TEST_F(Dialogs, ALanguageQuestionAskedForIsAnsweredBeforeTheWindow) {
    install(testkit::RU_SMALL);
    config::save_config(settings(), config_path()); // the first run is long over
    testkit::write_file(config::ask_language_path(), "");
    testkit::AnswerOf<qt_language::LanguageDialog> answer([&](auto& shown) {
        // No window yet; the question speaks the system's language.
        EXPECT_EQ(shown.windowTitle(), en("dialog.lang_title"));
        EXPECT_EQ(started_window(), nullptr);
        const auto at = std::find(shown.codes.begin(), shown.codes.end(), "de");
        ASSERT_NE(at, shown.codes.end());
        shown.list->setCurrentRow(static_cast<int>(at - shown.codes.begin()));
        shown.accept();
    });
    // The application object exists already: the start shows the window and returns.
    EXPECT_EQ(gui_qt::_run_gui(std::nullopt, quiet()), 0);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(saved().ui_lang, "de");
    EXPECT_FALSE(fs::exists(config::ask_language_path()));
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->windowTitle().toStdString(), i18n::I18n("de").t("app.title"));
    win->close();
    pump(50);
}

TEST_F(Dialogs, TheVeryFirstStartAsksTheLanguageThenOffersTheModel) {
    // Nothing on this machine yet: no settings file, no model anywhere.
    models::_reset_for_tests();
    testkit::AnswerOf<qt_language::LanguageDialog> language([&](auto& shown) { shown.accept(); });
    testkit::AnswerOf<qt_model_dialog::ModelDownloadDialog> model([&](auto& shown) {
        EXPECT_EQ(shown.parentWidget(), nullptr);
        // Asked in the interface language just chosen.
        EXPECT_EQ(shown.windowTitle(), en("models.required_title"));
        EXPECT_EQ(shown.lang_box->currentData().toString(), "ru");
        EXPECT_EQ(shown.size_box->currentData().toString(), "small");
        shown.later_btn->click();
    });
    EXPECT_EQ(gui_qt::_run_gui(std::nullopt, quiet()), 0);
    EXPECT_TRUE(language.answered());
    EXPECT_TRUE(model.answered());
    EXPECT_EQ(saved().ui_lang, "en");
    EXPECT_EQ(saved().lang, "ru");
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->lang_box->count(), 0);
    win->close();
    pump(50);
    models::_reset_for_tests();
}

} // namespace
