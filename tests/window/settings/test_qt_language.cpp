/*
 * Drives the first-run language dialog the way a user would and checks what reaches the Config,
 * the settings file and the marker file. The choice is due when the loaded record says first run
 * or when the marker exists, and one answered dialog has to clear both. Most of the flow goes
 * through run_answered, which opens the real modal dialog, notes what it showed and then acts on
 * it. LANG, the config path and the locales directory are process-wide inputs, so a test sets them
 * before it loads a Config or builds a dialog.
 */
#include "orthavel/window/settings/qt_language.h"

#include "orthavel/cli/cli.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/capture_out.h"
#include "support/console_capture.h"
#include "support/dialog_fixture.h"
#include "support/env.h"
#include "support/gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::qt_language::LanguageDialog;
using testkit::ModalAnswer;
using testkit::ScopedEnv;
using namespace dialog_fixture;

namespace {

// Parses the file afresh on each call, so assertions see what was written to disk and not the
// Config in memory.
nlohmann::json saved_settings() {
    return nlohmann::json::parse(testkit::read_file(config::default_config_path()));
}

// What the user does with the open dialog.
using Act = std::function<void(LanguageDialog&)>;

// Clicks the real button, so the dialog's own wiring decides what OK does. The dialog must own a
// QDialogButtonBox with an Ok button, since neither pointer is checked.
void press_ok(LanguageDialog& d) {
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// Runs the start step, answering the dialog with `act`; what the dialog showed is kept.
struct Shown {
    std::string title;
    std::vector<std::string> rows;
    // Empty when the dialog reports no selected row, as happens with an empty list.
    std::optional<std::string> current;
};
// run_first_run_language blocks until the dialog closes, so the answer has to be registered before
// the call. The callback then runs while the dialog is open.
Shown run_answered(config::Config& cfg, const Act& act) {
    Shown shown;
    ModalAnswer answer([&](QWidget* w) {
        auto* dialog = qobject_cast<LanguageDialog*>(w);
        // A failed ASSERT leaves the lambda alone: act is skipped and shown stays empty, while
        // run_answered itself goes on.
        ASSERT_NE(dialog, nullptr);
        // Title, rows and selection are copied before act runs, because act may move the row or
        // close the dialog.
        shown.title = dialog->windowTitle().toStdString();
        shown.rows = texts_of(dialog->list);
        shown.current = dialog->selected_code();
        act(*dialog);
    });
    qt_language::run_first_run_language(cfg);
    EXPECT_TRUE(answer.answered());
    return shown;
}

void write_marker() {
    // The same request the user makes from the command line.
    testkit::CaptureOut out;
    cli::main({"config", "--ask-language"});
    // The ASSERT returns from this helper only; a calling test records the failure and carries on.
    ASSERT_TRUE(fs::exists(config::ask_language_path()));
}

} // namespace

TEST(FirstRunLanguage, DueWithoutSettingsOrWithTheCommandsMarker) {
    // No settings file: the record says first run.
    EXPECT_TRUE(qt_language::language_choice_due(config::load_config()));

    // A saved record with first_run off, and no marker yet, is the state in which nothing is
    // asked.
    config::Config cfg;
    cfg.first_run = false;
    config::save_config(cfg);
    EXPECT_FALSE(qt_language::language_choice_due(config::load_config()));

    write_marker();
    EXPECT_EQ(config::ask_language_path(), brand::app_home() / "ask-language");
    // Loaded after the marker was written: first_run is still false, so the marker alone makes the
    // choice due and does not rewrite the record.
    const config::Config loaded = config::load_config();
    EXPECT_EQ(loaded.first_run, false);
    EXPECT_TRUE(qt_language::language_choice_due(loaded));
}

TEST(FirstRunLanguage, EveryAnswerStoresACodeClearsTheFlagAndTheMarker) {
    // Makes detection yield ru, which differs from the "de" picked by hand and from the "uk" kept
    // in cfg.lang, so a mix-up of the three shows.
    const ScopedEnv lang("LANG", "ru_RU.UTF-8");
    struct Case {
        const char* name;
        Act act;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"OK on the detected row", press_ok, "ru"},
        {"OK on another row",
         [](LanguageDialog& d) {
             // Row 1 is Deutsch in the list checked below, hence the stored "de".
             d.list->setCurrentRow(1);
             press_ok(d);
         },
         "de"},
        {"Cancel",
         [](LanguageDialog& d) {
             d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
         },
         "ru"},
        {"Escape", [](LanguageDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, "ru"},
        {"the close button", [](LanguageDialog& d) { d.close(); }, "ru"},
        {"a double click moves the row only",
         [](LanguageDialog& d) {
             // visualItemRect gives viewport coordinates, so the click must go to the viewport and
             // not to the list widget.
             const QRect first = d.list->visualItemRect(d.list->item(0));
             QTest::mouseDClick(d.list->viewport(), Qt::LeftButton, {}, first.center());
             EXPECT_TRUE(d.isVisible());
             // The double click moved the selection to row 0, yet the expected code is "ru": a
             // rejected dialog stores the detected language, not the highlighted row.
             d.reject();
         },
         "ru"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Drops the settings saved by the previous case, so its ui_lang cannot satisfy this one.
        // The error_code overload keeps a failed removal from throwing.
        fs::remove(config::default_config_path(), ec);
        write_marker();
        config::Config cfg = config::load_config();
        cfg.first_run = true;
        cfg.lang = "uk";

        const Shown shown = run_answered(cfg, c.act);
        EXPECT_EQ(shown.title, "Язык интерфейса");
        // Languages are named in themselves, whatever language the dialog is in. The detected ru
        // is row 6, so its being current shows a real preselection and not the default first row.
        EXPECT_EQ(shown.rows, (std::vector<std::string>{"Беларуская", "Deutsch", "English",
                                                        "Español", "Français", "Italiano",
                                                        "Русский", "Українська", "简体中文"}));
        EXPECT_EQ(shown.current, "ru");

        EXPECT_EQ(cfg.ui_lang, c.stored);
        EXPECT_EQ(cfg.first_run, false);
        const nlohmann::json saved = saved_settings();
        EXPECT_EQ(saved["ui_lang"], c.stored);
        EXPECT_EQ(saved["first_run"], false);
        EXPECT_EQ(saved["lang"], "uk");
        EXPECT_FALSE(fs::exists(config::ask_language_path()));
        // Reloading from disk proves that neither trigger survived; a leftover marker would bring
        // the question back at the next start.
        EXPECT_FALSE(qt_language::language_choice_due(config::load_config()));
    }
}

TEST(FirstRunLanguage, FailedSaveIsOneLineAndTheMarkerStays) {
    // A regular file stands where the config's parent directory should be, so neither the
    // directory nor config.json can be created.
    const fs::path file = testkit::home() / "plain-file";
    testkit::write_file(file, "x");
    const fs::path target = file / "config.json";
    const ScopedEnv where(std::string(config::CONFIG_ENV), target.string());
    write_marker();
    config::Config cfg;

    testkit::ConsoleCapture console;
    EXPECT_NO_THROW(run_answered(cfg, press_ok));

    const std::string prefix = "Не удалось сохранить выбор языка (" + target.string() + "): ";
    const std::string err = console.err();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    // The extra 1 is the final newline; anything beyond it means a reason follows the prefix.
    EXPECT_GT(err.size(), prefix.size() + 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(cfg.ui_lang, "en");
    // The answer holds in memory for this run although the save failed, while the marker left on
    // disk makes the choice due again next time.
    EXPECT_EQ(cfg.first_run, false);
    EXPECT_TRUE(fs::exists(config::ask_language_path()));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(FirstRunLanguage, UnlistedDetectionAndMissingNamesAndNoDictionaries) {
    // en plus a language whose dictionaries name it nowhere.
    const fs::path locales = testkit::make_temp_dir("locales");
    fs::copy_file(i18n::LOCALES_DIR() / "en.json", locales / "en.json");
    testkit::write_file(locales / "zz.json", "{}");
    i18n::_set_locales_dir_for_tests(locales);
    {
        // This translator returns the key itself, so the rows reveal which keys were looked up.
        // "fr" has no dictionary here, so the selection falls back to row 0.
        LanguageDialog dialog([](const std::string& key, const i18n::Values&) { return key; },
                              "fr");
        EXPECT_EQ(texts_of(dialog.list), (std::vector<std::string>{"lang.en", "lang.zz"}));
        EXPECT_EQ(dialog.codes, (std::vector<std::string>{"en", "zz"}));
        EXPECT_EQ(dialog.list->currentRow(), 0);
        EXPECT_EQ(dialog.selected_code(), "en");
        // A row past the codes is no selection.
        dialog.list->addItem(QStringLiteral("stray"));
        // Index 2 lies past the two entries of codes, so selected_code must return nullopt and not
        // read beyond them.
        dialog.list->setCurrentRow(2);
        EXPECT_EQ(dialog.selected_code(), std::nullopt);
    }
    i18n::I18n probe("en");
    {
        // en.json names English but not zz, so that row shows its bare key and can still be
        // preselected.
        LanguageDialog dialog(probe.translator(), "zz");
        EXPECT_EQ(texts_of(dialog.list), (std::vector<std::string>{"English", "lang.zz"}));
        EXPECT_EQ(dialog.selected_code(), "zz");
    }

    // With no dictionaries the list is empty, yet OK must still finish the step and store "en".
    i18n::_set_locales_dir_for_tests(testkit::make_temp_dir("none"));
    config::Config cfg;
    const Shown shown = run_answered(cfg, press_ok);
    EXPECT_TRUE(shown.rows.empty());
    EXPECT_EQ(shown.current, std::nullopt);
    EXPECT_EQ(cfg.ui_lang, "en");
    EXPECT_EQ(saved_settings()["ui_lang"], "en");
    // The override outlives this test body, so it is reset for whatever test runs next.
    i18n::_set_locales_dir_for_tests(std::nullopt);
}

TEST(FirstRunLanguage, Screenshot) {
    const ScopedEnv lang("LANG", "ru_RU.UTF-8");
    i18n::I18n probe;
    probe.preload();
    probe.set_lang(i18n::detect_system_lang());
    LanguageDialog dialog(probe.translator(), probe.lang());
    dialog.show();
    // Pending layout and paint events are handled first, so the grab shows the finished dialog.
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    const QImage shot = dialog.grab().toImage();
    const QString path = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                             .filePath(QStringLiteral("first-run-language.png"));
    ASSERT_TRUE(shot.save(path));
    EXPECT_GE(dialog.width(), 360);
    // The heading is bold and larger than the hint below it.
    const auto labels = dialog.findChildren<QLabel*>();
    // An ASSERT, because the lines below index both labels.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_TRUE(labels[0]->font().bold());
    EXPECT_EQ(labels[0]->font().pointSize(), 12);
    EXPECT_EQ(labels[1]->text().toStdString(), "Его можно сменить позже в настройках.");
}
