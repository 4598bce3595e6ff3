// The settings dialog's frame and its device, interface and output tabs, on real settings
// records, the real dictionaries, real model directories and the private sound server.
#include "orthavel/window/settings/qt_settings.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/dialog_fixture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::qt_settings::SettingsDialog;
using testkit::ModalAnswer;
using testkit::ScopedEnv;
using namespace dialog_fixture;

namespace {

// Adding the environment at namespace scope makes it run during static initialisation, so it is
// registered before the tests start. GoogleTest takes ownership of the object, so nothing here
// deletes it.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Archive names double as directory names under the models directory. install() copies the same
// model files for each of them, so the name is what sets one language or size apart from another
// in these tests.
constexpr const char* RU_SMALL = "vosk-model-small-ru-0.22";
constexpr const char* EN_US_SMALL = "vosk-model-small-en-us-0.15";
constexpr const char* AR_LARGE = "vosk-model-ar-mgb2-0.4";

// Gives the data of the current entry, or no value when the box has no current entry or the entry
// carries no data. That keeps the "System default" microphone distinct from an entry whose data is
// empty text.
std::optional<std::string> data_of(const QComboBox* box) {
    const QVariant v = box->currentData();
    // QComboBox returns an invalid QVariant both at index -1 and for an entry added without data.
    if (!v.isValid())
        return std::nullopt;
    return u8(v.toString());
}

// The text the output field shows when the record holds no output directory. Apply turns this same
// text back into no value.
std::string data_dir_text() {
    return models::DEFAULT_OUTPUT_DIR().string();
}

class Settings : public ModelsDirTest {
protected:
    // The base set-up goes first; then the record is pointed at models_dir, the directory
    // install() fills, so the dialog looks for models where the tests put them.
    void SetUp() override {
        ModelsDirTest::SetUp();
        cfg.model_dir = models_dir.string();
    }
    // Places the shared model under another archive name, so a test can have several languages
    // from one set of files. The tests call it before open(), because the language list is filled
    // while the dialog opens.
    void install(const std::string& archive) {
        testkit::copy_speech_model(testkit::shared_speech_model(), models_dir, archive);
    }
    // Builds a dialog on the current state of cfg, shows it without a modal loop and hands it to
    // the caller, who owns it as it has no parent. Changes made to cfg beforehand show up in the
    // widgets, and Apply writes back into the same cfg.
    std::unique_ptr<SettingsDialog> open(qt_settings::MicTest on_test = {}) {
        auto d = std::make_unique<SettingsDialog>(cfg, en.translator(), nullptr,
                                                  std::function<void()>{}, std::move(on_test));
        d->show();
        return d;
    }

    // Both members outlive the dialogs, which are locals of the test bodies. That matters most for
    // cfg, since the dialog writes into it on Apply.
    i18n::I18n en{"en"};
    config::Config cfg;
};

} // namespace

// ---- Frame -------------------------------------------------------------------------------

TEST_F(Settings, FrameOpensOnFourTabsWithApplyOff) {
    auto d = open();
    EXPECT_EQ(u8(d->windowTitle()), "Settings");
    // Stops here on a different count, because the loop below reads tabs 0 to 3 by position. The
    // screenshot test relies on the same order for its file names.
    ASSERT_EQ(d->tabs->count(), 4);
    std::vector<std::string> titles;
    for (int i = 0; i < 4; ++i)
        titles.push_back(u8(d->tabs->tabText(i)));
    EXPECT_EQ(titles, (std::vector<std::string>{"Device", "Models", "Interface", "Output"}));
    EXPECT_EQ(u8(d->ok_btn->text()), "Apply");
    EXPECT_EQ(u8(d->reset_btn->text()), "Defaults");
    EXPECT_FALSE(d->ok_btn->isEnabled());
    EXPECT_GE(d->minimumWidth(), 560);
    EXPECT_GE(d->minimumHeight(), 460);
}

// Runs the three ways of leaving without Apply, each on a fresh dialog with edits pending, and
// compares the whole record afterwards.
TEST_F(Settings, CancelEscapeAndCloseLeaveTheRecordAlone) {
    install(RU_SMALL);
    install(EN_US_SMALL);
    // Apply would turn "auto" into a concrete code, so this value shows up a stray write even
    // where no widget was edited.
    cfg.ui_lang = "auto";
    const config::Config before = cfg;
    const std::vector<std::function<void(SettingsDialog&)>> ways = {
        [](SettingsDialog& d) {
            d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        },
        [](SettingsDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
        [](SettingsDialog& d) { EXPECT_TRUE(d.close()); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(i);
        auto d = open();
        // Edits on every tab first: none of them may reach the record.
        d->lang_box->setCurrentIndex(d->lang_box->findData(QStringLiteral("en-us")));
        // Comes after the language change, because that change rebuilds the size list; the last
        // index has to be taken from the new list.
        d->size_box->setCurrentIndex(d->size_box->count() - 1);
        d->out_edit->setText(QStringLiteral("/elsewhere"));
        d->history_check->toggle();
        d->save_audio_check->toggle();
        d->ui_lang_box->setCurrentIndex(1);
        d->_restore_defaults();
        ways[i](*d);
        // A QDialog that was not finished also has the result Rejected, as that is its initial
        // value of 0. The visibility check is therefore what proves the dialog closed.
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
        EXPECT_EQ(cfg, before);
    }
}

// Pins down when Apply becomes available: filling the boxes from code leaves it off, while an
// edit, a refresh or a reset turns it on. It then stays on, even if the edit is taken back.
TEST_F(Settings, ApplyIsLitByEditsRefreshAndDefaultsNeverByFills) {
    install(RU_SMALL);
    install(EN_US_SMALL);
    {
        auto d = open();
        // The fill methods change the current entries of the boxes just as a user would, so they
        // must not count as edits. Choosing a row in the models list is no edit either.
        d->_fill_langs();
        d->_fill_sizes();
        d->_fill_models();
        d->_fill_devices();
        d->models_list->setCurrentRow(5);
        EXPECT_FALSE(d->ok_btn->isEnabled());
    }
    // The edit has to light Apply; the undo then moves the same widget again, and Apply has to
    // stay lit. Refresh and defaults have nothing to take back, so their undo is empty.
    struct Case {
        const char* name;
        std::function<void(SettingsDialog&)> edit;
        std::function<void(SettingsDialog&)> undo;
    };
    const std::vector<Case> cases = {
        {"interface language", [](SettingsDialog& d) { d.ui_lang_box->setCurrentIndex(1); },
         [](SettingsDialog& d) { d.ui_lang_box->setCurrentIndex(0); }},
        {"recognition language",
         [](SettingsDialog& d) { d.lang_box->setCurrentIndex(d.lang_box->findData("en-us")); },
         [](SettingsDialog& d) { d.lang_box->setCurrentIndex(d.lang_box->findData("ru")); }},
        {"size", [](SettingsDialog& d) { d.size_box->setCurrentIndex(2); },
         [](SettingsDialog& d) { d.size_box->setCurrentIndex(1); }},
        {"output directory", [](SettingsDialog& d) { QTest::keyClicks(d.out_edit, "x"); },
         [](SettingsDialog& d) { QTest::keyClick(d.out_edit, Qt::Key_Backspace); }},
        {"history", [](SettingsDialog& d) { d.history_check->click(); },
         [](SettingsDialog& d) { d.history_check->click(); }},
        {"recordings", [](SettingsDialog& d) { d.save_audio_check->click(); },
         [](SettingsDialog& d) { d.save_audio_check->click(); }},
        {"clean-up",
         [](SettingsDialog& d) {
             // The clean-up box is disabled while recordings are not kept, and click() does
             // nothing on a disabled button. Keeping recordings is switched on first so that the
             // click takes effect.
             d.save_audio_check->setChecked(true);
             d.enhance_audio_check->click();
         },
         [](SettingsDialog& d) { d.enhance_audio_check->click(); }},
        {"microphone", [](SettingsDialog& d) { d.device_box->setCurrentIndex(1); },
         [](SettingsDialog& d) { d.device_box->setCurrentIndex(0); }},
        {"refresh", [](SettingsDialog& d) { d.refresh_btn->click(); }, [](SettingsDialog&) {}},
        {"defaults", [](SettingsDialog& d) { d.reset_btn->click(); }, [](SettingsDialog&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, since Apply does not go off again once lit and a reused
        // dialog would pass whatever the edit did.
        auto d = open();
        ASSERT_FALSE(d->ok_btn->isEnabled());
        c.edit(*d);
        EXPECT_TRUE(d->ok_btn->isEnabled());
        c.undo(*d);
        EXPECT_TRUE(d->ok_btn->isEnabled());
    }
}

// The eight fields are the interface language, output directory, history, save_audio,
// enhance_audio, recognition language, size and device. Each case prepares the record, edits the
// dialog, presses Apply and checks what was stored.
TEST_F(Settings, ApplyWritesEightFieldsAndNothingElse) {
    install(RU_SMALL);
    install(EN_US_SMALL);
    const std::string home_dir = data_dir_text();
    struct Case {
        const char* name;
        std::function<void(config::Config&)> before;
        std::function<void(SettingsDialog&)> edit;
        std::function<void(const config::Config&)> check;
    };
    const std::vector<Case> cases = {
        {"auto interface language becomes the shown code",
         [](config::Config& c) { c.ui_lang = "auto"; }, [](SettingsDialog&) {},
         [](const config::Config& c) { EXPECT_EQ(c.ui_lang, "en"); }},
        {"an unknown interface language becomes the detected one",
         [](config::Config& c) { c.ui_lang = "xx"; }, [](SettingsDialog&) {},
         [](const config::Config& c) { EXPECT_EQ(c.ui_lang, "en"); }},
        {"the picked interface language", [](config::Config& c) { c.ui_lang = "en"; },
         [](SettingsDialog& d) { d.ui_lang_box->setCurrentIndex(d.ui_lang_box->findData("ru")); },
         [](const config::Config& c) { EXPECT_EQ(c.ui_lang, "ru"); }},
        {"the data directory untouched is no value",
         [&](config::Config& c) { c.output_dir = std::nullopt; }, [](SettingsDialog&) {},
         [](const config::Config& c) { EXPECT_EQ(c.output_dir, std::nullopt); }},
        {"the data directory typed with spaces is no value",
         [](config::Config& c) { c.output_dir = "/old"; },
         [&](SettingsDialog& d) {
             // Surrounding spaces are trimmed before the comparison with the data directory, so "
             // <dir> " equals it and is stored as no value. Starting from "/old" proves that the
             // field was really cleared.
             d.out_edit->setText(QString::fromStdString("  " + home_dir + " "));
         },
         [](const config::Config& c) { EXPECT_EQ(c.output_dir, std::nullopt); }},
        {"a trailing slash names it in another form and is kept",
         [](config::Config& c) { c.output_dir = std::nullopt; },
         [&](SettingsDialog& d) { d.out_edit->setText(QString::fromStdString(home_dir + "/")); },
         [&](const config::Config& c) { EXPECT_EQ(c.output_dir, home_dir + "/"); }},
        {"another directory is stored trimmed, existing or not",
         [](config::Config& c) { c.output_dir = std::nullopt; },
         [](SettingsDialog& d) { d.out_edit->setText(QStringLiteral(" /no/such/dir ")); },
         [](const config::Config& c) { EXPECT_EQ(c.output_dir, "/no/such/dir"); }},
        {"an empty directory text is no value", [](config::Config& c) { c.output_dir = "/old"; },
         [](SettingsDialog& d) { d.out_edit->setText(QStringLiteral("   ")); },
         [](const config::Config& c) { EXPECT_EQ(c.output_dir, std::nullopt); }},
        {"clean-up while disabled",
         [](config::Config& c) {
             c.save_audio = false;
             c.enhance_audio = true;
         },
         [](SettingsDialog& d) {
             // setChecked() works on a disabled box, unlike click(). The case shows that the tick
             // is stored from the box even while it cannot be reached by the user. A failed ASSERT
             // here leaves the lambda, not the test.
             ASSERT_FALSE(d.enhance_audio_check->isEnabled());
             d.enhance_audio_check->setChecked(false);
         },
         [](const config::Config& c) {
             EXPECT_EQ(c.save_audio, false);
             EXPECT_EQ(c.enhance_audio, false);
         }},
        {"switches as shown",
         [](config::Config& c) {
             c.history = false;
             c.save_audio = true;
         },
         [](SettingsDialog& d) { d.history_check->click(); },
         [](const config::Config& c) {
             EXPECT_EQ(c.history, true);
             EXPECT_EQ(c.save_audio, true);
         }},
        {"language and size", [](config::Config& c) { c.lang = "ru"; },
         [](SettingsDialog& d) {
             // The language goes first because it rebuilds the size list; "large" is then looked
             // up among the sizes of en-us.
             d.lang_box->setCurrentIndex(d.lang_box->findData("en-us"));
             d.size_box->setCurrentIndex(d.size_box->findData("large"));
         },
         [](const config::Config& c) {
             EXPECT_EQ(c.lang, "en-us");
             EXPECT_EQ(c.size, "large");
         }},
        {"the default microphone is no value", [](config::Config& c) { c.device = "name part"; },
         [](SettingsDialog& d) { ASSERT_EQ(d.device_box->currentIndex(), 0); },
         [](const config::Config& c) { EXPECT_EQ(c.device, std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from a default record, because the previous case applied its values to it.
        // This also wipes the model directory that SetUp() had set, so it is put back at once.
        cfg = config::Config();
        cfg.model_dir = models_dir.string();
        // These three fields lie outside the eight. They are given known values here so that the
        // checks after Apply can tell whether the dialog overwrote them.
        cfg.beep = false;
        cfg.source = "both";
        cfg.first_run = false;
        c.before(cfg);
        const config::Config untouched = cfg;
        auto d = open();
        c.edit(*d);
        // Lights Apply without changing a widget. Several cases have an empty edit, and without
        // this the click on a disabled button would do nothing and the dialog would never be
        // accepted.
        d->_touch();
        d->ok_btn->click();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        c.check(cfg);
        EXPECT_EQ(cfg.beep, false);
        EXPECT_EQ(cfg.source, "both");
        EXPECT_EQ(cfg.first_run, false);
        EXPECT_EQ(cfg.model_dir, untouched.model_dir);
        EXPECT_EQ(cfg.hotkey_record, untouched.hotkey_record);
    }
}

// With no model the language box is empty and has no current entry. Apply must then leave the
// saved language in place instead of writing an empty one over it.
TEST_F(Settings, NoModelInstalledKeepsTheLanguage) {
    cfg.lang = "uk";
    cfg.size = "large";
    auto d = open();
    EXPECT_EQ(d->lang_box->count(), 0);
    // The sizes of the saved language, with the saved size.
    EXPECT_EQ(data_items(d->size_box), (std::vector<std::string>{"auto", "small", "large"}));
    EXPECT_EQ(data_of(d->size_box), "large");
    // Nothing was edited, so Apply has to be lit by hand before the click can store anything.
    d->_touch();
    d->ok_btn->click();
    EXPECT_EQ(cfg.lang, "uk");
    EXPECT_EQ(cfg.size, "large");
}

// Resets a record full of other values and applies it, once without the Russian model and once
// with it, as the default language depends on what is installed.
TEST_F(Settings, DefaultsThenApply) {
    install(EN_US_SMALL);
    // The order matters: the first pass needs Russian to be absent, and once the second pass has
    // installed it, it stays for the rest of the test.
    for (const bool ru_installed : {false, true}) {
        SCOPED_TRACE(ru_installed);
        if (ru_installed)
            install(RU_SMALL);
        // Set anew in each pass, because Apply in the previous pass wrote its results into the
        // same record.
        cfg.lang = "en-us";
        cfg.size = "large";
        cfg.history = false;
        cfg.ui_lang = "ru";
        cfg.output_dir = "/somewhere";
        cfg.save_audio = true;
        cfg.enhance_audio = false;
        auto d = open();
        d->reset_btn->click();
        // The reset fills in the real path as text; it becomes no value only when Apply compares
        // it with the data directory.
        EXPECT_EQ(u8(d->out_edit->text()), data_dir_text());
        d->ok_btn->click();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(cfg.size, "auto");
        EXPECT_EQ(cfg.history, true);
        EXPECT_EQ(cfg.ui_lang, "en");
        EXPECT_EQ(cfg.output_dir, std::nullopt);
        // Russian is the default when it can be picked. With en-us alone there is no such entry,
        // so the current language stays.
        EXPECT_EQ(cfg.lang, ru_installed ? "ru" : "en-us");
        // The reset leaves the two recording switches as they were: true and false went in, and
        // true and false come out.
        EXPECT_EQ(cfg.save_audio, true);
        EXPECT_EQ(cfg.enhance_audio, false);
        EXPECT_EQ(cfg.device, std::nullopt);
    }
}

// ---- Interface and output tabs -----------------------------------------------------------

TEST_F(Settings, InterfaceBoxHoldsConcreteCodesOnly) {
    // Sets the locale from which "auto" and the unknown code "xx" are resolved. It must be in
    // place before the dialogs open, and it lasts to the end of the test.
    const ScopedEnv lang("LANG", "ru_RU.UTF-8");
    // All three end on "ru": the first two through the detected locale, the last because it is a
    // listed code.
    for (const char* saved : {"auto", "xx", "ru"}) {
        SCOPED_TRACE(saved);
        cfg.ui_lang = saved;
        auto d = open();
        EXPECT_EQ(data_items(d->ui_lang_box),
                  (std::vector<std::string>{"be", "de", "en", "es", "fr", "it", "ru", "uk", "zh"}));
        // Each language under its own name, whatever the dialog's language.
        std::vector<std::string> names;
        for (int i = 0; i < d->ui_lang_box->count(); ++i)
            names.push_back(u8(d->ui_lang_box->itemText(i)));
        EXPECT_EQ(names, (std::vector<std::string>{"Беларуская", "Deutsch", "English", "Español",
                                                   "Français", "Italiano", "Русский", "Українська",
                                                   "简体中文"}));
        EXPECT_EQ(u8(d->ui_lang_box->currentText()), "Русский");
        EXPECT_EQ(data_of(d->ui_lang_box), "ru");
    }
    // A saved code that has a dictionary wins over the locale, which still names Russian.
    cfg.ui_lang = "de";
    auto d = open();
    EXPECT_EQ(u8(d->ui_lang_box->currentText()), "Deutsch");
    EXPECT_EQ(data_of(d->ui_lang_box), "de");

    // No dictionary at all: an empty box, and Apply stores the detected language.
    i18n::_set_locales_dir_for_tests(testkit::make_temp_dir("none"));
    // Opened after the locales directory was swapped for an empty one, since the box is filled
    // while the dialog opens.
    auto bare = open();
    EXPECT_EQ(bare->ui_lang_box->count(), 0);
    bare->reset_btn->click();
    // There is nothing to select, so the reset leaves the box without a current entry. It still
    // lights Apply, which the next click needs.
    EXPECT_EQ(bare->ui_lang_box->currentIndex(), -1);
    bare->ok_btn->click();
    // The directory is a global setting, so it is put back for the tests that follow. Only EXPECT
    // checks stand between the two calls, so a failed one still reaches this line.
    i18n::_set_locales_dir_for_tests(std::nullopt);
    // LANG still names Russian, but with no dictionary to match it the stored code is "en".
    EXPECT_EQ(cfg.ui_lang, "en");
}

// Checks that the size list is rebuilt for the chosen language and that the selection after a
// language change comes from the saved size, not from the last pick.
TEST_F(Settings, OutputTabSizesFollowTheLanguageAndTheSavedSize) {
    install(RU_SMALL);
    install(AR_LARGE);
    cfg.lang = "ar";
    cfg.size = "small";
    auto d = open();
    EXPECT_EQ(data_items(d->lang_box), (std::vector<std::string>{"ru", "ar"}));
    EXPECT_EQ(data_of(d->lang_box), "ar");
    // ar has a large model only: the saved "small" shows as "auto".
    EXPECT_EQ(data_items(d->size_box), (std::vector<std::string>{"auto", "large"}));
    EXPECT_EQ(u8(d->size_box->currentText()), "Automatic");
    EXPECT_EQ(u8(d->size_box->itemText(1)), "Large");

    // Picks "large" for ar and then moves to ru. The record still says "small", and ru offers it,
    // so the box shows "small" although "large" is in the list as well.
    d->size_box->setCurrentIndex(1);
    d->lang_box->setCurrentIndex(d->lang_box->findData("ru"));
    EXPECT_EQ(data_items(d->size_box), (std::vector<std::string>{"auto", "small", "large"}));
    EXPECT_EQ(data_of(d->size_box), "small");
    // The same the other way: "large" is picked for ru, but on ar the saved "small" is missing, so
    // the box falls back to "auto" and not to the pick.
    d->size_box->setCurrentIndex(2);
    d->lang_box->setCurrentIndex(d->lang_box->findData("ar"));
    EXPECT_EQ(data_of(d->size_box), "auto");

    // A refill keeps the picked language and rebuilds no size list.
    d->size_box->setCurrentIndex(1);
    // Had this refill rebuilt the sizes, the "large" just picked would have gone back to "auto",
    // as the record still holds "small".
    d->_fill_langs();
    EXPECT_EQ(data_of(d->lang_box), "ar");
    EXPECT_EQ(data_of(d->size_box), "large");
}

TEST_F(Settings, OutputDirectoryAndRecordingSwitches) {
    // Clean-up is on while recordings are off, so the test can tell a disabled box from an
    // unticked one.
    cfg.output_dir = std::nullopt;
    cfg.save_audio = false;
    cfg.enhance_audio = true;
    auto d = open();
    EXPECT_EQ(u8(d->out_edit->text()), data_dir_text());
    // The default directory stands in the field as real, editable text, not as a hint behind an
    // empty field.
    EXPECT_TRUE(d->out_edit->placeholderText().isEmpty());
    EXPECT_FALSE(d->enhance_audio_check->isEnabled());
    EXPECT_TRUE(d->enhance_audio_check->isChecked());
    EXPECT_EQ(u8(d->save_audio_check->toolTip()),
              "Keep a WAV file of every microphone take beside its text");
    d->save_audio_check->click();
    EXPECT_TRUE(d->enhance_audio_check->isEnabled());
    EXPECT_TRUE(d->ok_btn->isEnabled());
    // Switching recordings off again disables the clean-up box but keeps its tick, so the choice
    // is not lost between the two clicks.
    d->save_audio_check->click();
    EXPECT_FALSE(d->enhance_audio_check->isEnabled());
    EXPECT_TRUE(d->enhance_audio_check->isChecked());

    cfg.output_dir = "/kept/here";
    // The temporary dialog lives until the end of the full expression, and text() returns a copy,
    // so the comparison is made on valid data.
    EXPECT_EQ(u8(open()->out_edit->text()), "/kept/here");
}

TEST_F(Settings, BrowsingChoosesTheDirectoryOrChangesNothing) {
    const fs::path chosen = testkit::make_temp_dir("out");
    {
        auto d = open();
        // Must exist before the click: the button opens a modal chooser and click() does not
        // return until something closes it, which is what this answer does.
        ModalAnswer answer([](QWidget* w) {
            auto* chooser = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(chooser, nullptr);
            chooser->reject();
        });
        d->browse_btn->click();
        EXPECT_TRUE(answer.answered());
        EXPECT_EQ(u8(d->out_edit->text()), data_dir_text());
        // A cancelled chooser is not an edit, so Apply stays off and the path is unchanged.
        EXPECT_FALSE(d->ok_btn->isEnabled());
    }
    auto d = open();
    // Declared ahead of the answer, which fills them by reference while the chooser is open; they
    // are read after the click returns.
    std::string caption, start;
    ModalAnswer answer([&](QWidget* w) {
        auto* chooser = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(chooser, nullptr);
        caption = u8(chooser->windowTitle());
        start = u8(chooser->directory().absolutePath());
        // The dialog's file model fills in the background, so a selection made through it
        // may be dropped; typing the path is what a user does and is read at once.
        auto* name_edit = chooser->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name_edit, nullptr);
        name_edit->setText(QString::fromStdString(chosen.string()));
        // QFileDialog::accept() is a protected slot, so it is called by name through the
        // meta-object. It takes the path from the name field filled just above.
        QMetaObject::invokeMethod(chooser, "accept");
    });
    d->browse_btn->click();
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(caption, "Folder for transcripts");
    EXPECT_EQ(u8(d->out_edit->text()), chosen.string());
    EXPECT_TRUE(d->ok_btn->isEnabled());
}

// ---- Device tab --------------------------------------------------------------------------

TEST_F(Settings, DeviceLabels) {
    const i18n::I18n ru{"ru"};
    // The label is made of the index, the name, the channel count and a star for the default
    // device. The fourth value of the row, 48000 here and 0 below, does not appear in it.
    EXPECT_EQ(u8(qt_settings::_device_label({3, "name", 2, 48000, true}, ru.translator())),
              "3: name (2 кан.) ★");
    EXPECT_EQ(u8(qt_settings::_device_label({12, "Микрофон (USB)", 1, 0, false}, ru.translator())),
              "12: Микрофон (USB) (1 кан.)");
}

TEST_F(Settings, DeviceLabelsInTheInterfaceLanguage) {
    struct Case {
        std::string lang, label;
    };
    // Only the word for channels changes with the language; the index, the device name and the
    // star stay the same.
    for (const Case& c : std::vector<Case>{{"en", "3: name (2 ch.) ★"},
                                           {"ru", "3: name (2 кан.) ★"},
                                           {"de", "3: name (2 Kan.) ★"},
                                           {"zh", "3: name (2 声道) ★"}}) {
        const i18n::I18n in{c.lang};
        EXPECT_EQ(u8(qt_settings::_device_label({3, "name", 2, 48000, true}, in.translator())),
                  c.label)
            << c.lang;
    }
}

TEST_F(Settings, DeviceTabListsTheVirtualMicrophone) {
    // Read through the function for listing input devices, so the box can be compared row by row
    // with what the system reports instead of with fixed names.
    const std::vector<devices::InputDeviceRow> rows = devices::list_input_devices();
    ASSERT_FALSE(rows.empty());
    auto d = open();
    // One more than the rows, for the "System default" entry at index 0; row i therefore stands at
    // index i + 1.
    ASSERT_EQ(d->device_box->count(), static_cast<int>(rows.size()) + 1);
    EXPECT_EQ(u8(d->device_box->itemText(0)), "System default");
    // No data on this entry is what makes Apply store no value for the device.
    EXPECT_FALSE(d->device_box->itemData(0).isValid());
    EXPECT_EQ(d->device_box->currentIndex(), 0);
    int stars = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const QString text = d->device_box->itemText(static_cast<int>(i) + 1);
        EXPECT_EQ(text, qt_settings::_device_label(rows[i], en.translator()));
        EXPECT_EQ(u8(d->device_box->itemData(static_cast<int>(i) + 1).toString()),
                  std::to_string(rows[i].index));
        stars += text.endsWith(QStringLiteral(" ★")) ? 1 : 0;
        // Ties the star to the default row in both directions: a default row without it fails, and
        // so does another row that has it.
        EXPECT_EQ(text.endsWith(QStringLiteral(" ch.) ★")), rows[i].is_default) << u8(text);
    }
    EXPECT_EQ(stars, 1);
    EXPECT_EQ(d->device_box->minimumWidth(), 340);
}

TEST_F(Settings, SavedDeviceIsSelectedAndRefreshPutsItBack) {
    const std::vector<devices::InputDeviceRow> rows = devices::list_input_devices();
    // Two devices are needed so that the saved one, the last row, differs from index 1, the first
    // row, which is picked below.
    ASSERT_GE(rows.size(), 2u);
    const std::string saved = std::to_string(rows.back().index);
    cfg.device = saved;
    {
        auto d = open();
        EXPECT_EQ(data_of(d->device_box), saved);
        EXPECT_FALSE(d->ok_btn->isEnabled());
        // Moves away from the saved device; the refresh then rebuilds the list and selects by the
        // record, so the unsaved pick is dropped. Apply is lit even though the box is back where
        // it began.
        d->device_box->setCurrentIndex(1);
        d->refresh_btn->click();
        EXPECT_EQ(data_of(d->device_box), saved);
        EXPECT_TRUE(d->ok_btn->isEnabled());
    }
    // With no saved device the pick survives a refresh.
    cfg.device = std::nullopt;
    {
        auto d = open();
        d->device_box->setCurrentIndex(1);
        d->refresh_btn->click();
        EXPECT_EQ(data_of(d->device_box), std::to_string(rows.front().index));
    }
    // A name fragment or an index no longer listed: the default entry, stored as no value.
    for (const char* gone : {"USB", "4242"}) {
        // Entries are matched by the text of their index, so the fragment "USB" finds nothing,
        // just like the unlisted index "4242".
        cfg.device = gone;
        auto d = open();
        EXPECT_EQ(d->device_box->currentIndex(), 0);
        // An unrelated edit whose purpose is to light Apply; the device box itself is left alone.
        d->history_check->click();
        d->ok_btn->click();
        EXPECT_EQ(cfg.device, std::nullopt);
    }
}

TEST_F(Settings, WithoutTheAudioLibraryOnlyTheDefaultEntry) {
    // Names a library that cannot be found before the dialog opens, because the devices are listed
    // at that point.
    portaudio_lib::_set_library_file_for_tests("libportaudio-absent.so.2");
    cfg.device = "0";
    auto d = open();
    // Restored right after opening and before the first ASSERT, which could leave the test early
    // and pass the wrong library name on to later tests.
    portaudio_lib::_set_library_file_for_tests(portaudio_lib::LIBRARY_FILE);
    ASSERT_EQ(d->device_box->count(), 1);
    EXPECT_EQ(d->device_box->currentIndex(), 0);
    // A fill that fails must not leave the box with its signals blocked, or later picks would no
    // longer light Apply.
    EXPECT_FALSE(d->device_box->signalsBlocked());
    // With a single entry the index could not change, so a second one is added to make a pick
    // possible.
    d->device_box->addItem(QStringLiteral("x"), QStringLiteral("x"));
    d->device_box->setCurrentIndex(1);
    EXPECT_TRUE(d->ok_btn->isEnabled());
}

TEST_F(Settings, MicTestReportsAndFailures) {
    // Without a test nothing happens.
    {
        auto d = open();
        d->btn_test->click();
        EXPECT_TRUE(d->btn_test->isEnabled());
        EXPECT_EQ(u8(d->test_result->text()), "");
    }
    // A choice that names no device fails inside the call.
    std::vector<std::optional<std::string>> asked;
    // This callback answers before it returns, so the result can be checked straight after the
    // click, without waiting for events.
    auto d = open([&](const std::optional<std::string>& device, qt_settings::Report,
                      qt_settings::FailureReport on_failed) {
        asked.push_back(device);
        try {
            devices::resolve_device(device ? devices::DeviceSpec(*device) : devices::DeviceSpec());
            // Reached only if the device is accepted after all. The dialog would then show another
            // text, and the comparison below would fail.
            on_failed({errors::Cause::unknown, {}, "unexpected"});
        } catch (const devices::DeviceError&) {
            // Has to be called inside the handler, as std::current_exception() refers to the
            // exception being handled there.
            on_failed(errors::failure_of(std::current_exception()));
        }
    });
    // The list holds real devices, so an entry for a missing one is added by hand. Its data,
    // "9999", is what the dialog passes to the callback.
    d->device_box->addItem(QStringLiteral("9999: gone"), QStringLiteral("9999"));
    d->device_box->setCurrentIndex(d->device_box->count() - 1);
    d->btn_test->click();
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"9999"}));
    EXPECT_TRUE(d->btn_test->isEnabled());
    // The device is gone: what failed and what to do, in one line; the core's Russian
    // wording of it stays out.
    const std::string shown = u8(d->test_result->text());
    EXPECT_EQ(shown, en.t("error.sound_device_gone")) << shown;
    EXPECT_EQ(d->test_result->textFormat(), Qt::PlainText);
}

namespace {

// The main window's microphone test: the real task on the chosen device with a loaded model.
struct RealMicTest {
    // Passes the task's reports on to the dialog and keeps its own record of them. It must outlive
    // the tasks it starts, as their slots use it through this; the tests wait for the reports
    // before it goes out of scope.
    explicit RealMicTest(engine::ModelPtr m) : model(std::move(m)) {}
    engine::ModelPtr model;
    // Counts results and failures alike, so a test waiting for a number of reports also ends when
    // the microphone fails.
    std::atomic<int> reports{0};
    std::vector<std::string> texts;

    qt_settings::MicTest callback() {
        return [this](const std::optional<std::string>& device, qt_settings::Report on_result,
                      qt_settings::FailureReport on_failed) {
            // The choice is resolved before a task exists, so an unknown device throws DeviceError
            // out of the callback. No value stands for the system default.
            const std::optional<int> index = devices::resolve_device(
                device ? devices::DeviceSpec(*device) : devices::DeviceSpec());
            auto task = std::make_shared<qt_workers::MicTestTask>(index, 3.0, model);
            // The receiver is the task's own signals object and not the dialog, so reports are
            // still counted after the dialog has been destroyed.
            QObject::connect(task->signals_, &qt_workers::MicTestSignals::result, task->signals_,
                             [this, on_result](const QString& text) {
                                 ++reports;
                                 texts.push_back(text.toStdString());
                                 on_result(text);
                             });
            QObject::connect(task->signals_, &qt_workers::MicTestSignals::failed, task->signals_,
                             [this, on_failed](const QString&, const errors::Failure& failure) {
                                 ++reports;
                                 on_failed(failure);
                             });
            // Started after both connections are made, so that no early report is lost.
            qt_workers::start(task);
        };
    }
};

class SettingsMicTest : public testkit::RecognitionTest {
protected:
    void SetUp() override { models::_reset_for_tests(); }
    // Waits for running tasks first, then delivers the pending deleteLater() requests. Without an
    // event loop those would stay queued, and processing ordinary events does not carry them out.
    void TearDown() override {
        qt_workers::wait_for_tasks();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    i18n::I18n en{"en"};
    config::Config cfg;
};

} // namespace

// With a model the test reports the level, then the words: both stay in view, one a line.
TEST_F(SettingsMicTest, LevelThenTheHeardWordsFromTheVirtualMicrophone) {
    struct Row {
        const char* lang;
        const char* shown;
    };
    const Row rows[] = {{"en", "Signal level: 9%\nHeard: “привет”"},
                        {"ru", "Уровень сигнала: 9%\nУслышано: «привет»"}};
    // Loaded once and shared by both rows.
    const engine::ModelPtr model = loaded_model();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lang);
        const i18n::I18n tr{row.lang};
        // Declared before the dialog, so the dialog is destroyed first and the callback's object
        // is still there until then.
        RealMicTest mic{model};
        SettingsDialog d(cfg, tr.translator(), nullptr, {}, mic.callback());
        d.show();
        // Playback begins before the click, so there is sound to record once the test starts.
        testkit::Player player(say({"привет"}, 0.3));
        d.btn_test->click();
        EXPECT_FALSE(d.btn_test->isEnabled());
        // qWaitFor() runs the event loop while it waits, which lets the reports arrive. The first
        // one, the level, already enables the button again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return mic.reports >= 1; }, 60000));
        EXPECT_TRUE(d.btn_test->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return mic.reports >= 2; }, 60000));
        EXPECT_TRUE(player.wait());
        // The task reports in Russian for both rows, and the translation happens in the dialog:
        // "Услышано: «привет»" is shown as "Heard: “привет”" in the English one.
        EXPECT_EQ(mic.texts,
                  (std::vector<std::string>{"Уровень сигнала: 9%", "Услышано: «привет»"}));
        EXPECT_EQ(u8(d.test_result->text()), row.shown);
        // Testing the microphone changes no setting, so it does not light Apply.
        EXPECT_FALSE(d.ok_btn->isEnabled());
        QApplication::processEvents();
        const QString shot =
            QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                .filePath(QStringLiteral("settings-mic-test-%1.png").arg(row.lang));
        ASSERT_TRUE(d.grab().toImage().save(shot));
    }
}

// The test task reports in fixed words; the dialog shows each in its interface language and
// anything else as it came.
TEST_F(SettingsMicTest, ReportsAreShownInTheInterfaceLanguage) {
    struct Case {
        QString report;
        const char* en;
        const char* ru;
        const char* fr;
    };
    // The heard words are inserted as they are: "{text} 50%" must survive although it looks like a
    // placeholder. "много%" begins like a level report but holds no number, so it is passed
    // through in all three languages.
    const Case cases[] = {
        {qt_workers::_level_text(0.09), "Signal level: 9%", "Уровень сигнала: 9%",
         "Niveau du signal\u00a0: 9\u00a0%"},
        {QStringLiteral("Услышано: «привет мир»"), "Heard: “привет мир”", "Услышано: «привет мир»",
         "Entendu\u00a0: «\u00a0привет мир\u00a0»"},
        {QStringLiteral("Услышано: «{text} 50%»"), "Heard: “{text} 50%”", "Услышано: «{text} 50%»",
         "Entendu\u00a0: «\u00a0{text} 50%\u00a0»"},
        {QStringLiteral("Нет данных с микрофона."), "No data from the microphone.",
         "Нет данных с микрофона.", "Aucune donnée du microphone."},
        {QStringLiteral("Звук есть, но речь не распознана."),
         "There is sound, but no speech was recognised.", "Звук есть, но речь не распознана.",
         "Il y a du son, mais aucune parole n’a été reconnue."},
        {QStringLiteral("Уровень сигнала: много%"), "Уровень сигнала: много%",
         "Уровень сигнала: много%", "Уровень сигнала: много%"},
        {QStringLiteral("something else"), "something else", "something else", "something else"},
    };
    i18n::I18n ru{"ru"}, fr{"fr"};
    // New dialogs for each case, because a further report would be added on a line of its own
    // below the first.
    for (const Case& c : cases) {
        // Each the first report of its test.
        SettingsDialog in_en(cfg, en.translator(), nullptr, {}, {});
        SettingsDialog in_ru(cfg, ru.translator(), nullptr, {}, {});
        SettingsDialog in_fr(cfg, fr.translator(), nullptr, {}, {});
        in_en._on_test_result(c.report);
        in_ru._on_test_result(c.report);
        in_fr._on_test_result(c.report);
        EXPECT_EQ(u8(in_en.test_result->text()), c.en) << u8(c.report);
        EXPECT_EQ(u8(in_ru.test_result->text()), c.ru) << u8(c.report);
        EXPECT_EQ(u8(in_fr.test_result->text()), c.fr) << u8(c.report);
        EXPECT_TRUE(in_en.btn_test->isEnabled());
    }
}

// Destroys the dialog while its test is under way. The callback still forwards the report, and
// that must do nothing instead of touching the deleted widgets.
TEST_F(SettingsMicTest, AReportAfterTheDialogHasGoneReachesNothing) {
    RealMicTest mic{nullptr};
    auto d = std::make_unique<SettingsDialog>(cfg, en.translator(), nullptr,
                                              std::function<void()>{}, mic.callback());
    d->btn_test->click();
    d.reset();
    // Waits for the task to end; its report may still be queued at that point, so the event loop
    // is run next until it is counted.
    qt_workers::wait_for_tasks();
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic.reports >= 1; }, 60000));
    // One report, because there is no model to recognise words with, and a level of 0% because
    // nothing is being played.
    EXPECT_EQ(mic.texts, (std::vector<std::string>{"Уровень сигнала: 0%"}));
}

TEST_F(Settings, ScreenshotOfEveryTab) {
    install(RU_SMALL);
    install("vosk-model-ru-0.42");
    install(EN_US_SMALL);
    cfg.lang = "ru";
    cfg.save_audio = true;
    // Picks the default device before opening, so that the box shows an entry with a star instead
    // of "System default".
    for (const auto& row : devices::list_input_devices())
        if (row.is_default)
            cfg.device = std::to_string(row.index);
    auto d = open();
    EXPECT_TRUE(d->device_box->currentText().endsWith(QStringLiteral(" ★")));
    // Puts a level report on the device tab so that the picture includes the result line.
    d->_on_test_result(QStringLiteral("Уровень сигнала: 9%"));
    // In the order of the tabs: names[i] belongs to tab i.
    const char* const names[] = {"settings-device.png", "settings-models.png",
                                 "settings-interface.png", "settings-output.png"};
    for (int i = 0; i < 4; ++i) {
        d->tabs->setCurrentIndex(i);
        // Lets the newly shown tab be laid out and painted before it is grabbed.
        QApplication::processEvents();
        const QImage shot = d->grab().toImage();
        const QString path =
            QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(QString::fromLatin1(names[i]));
        ASSERT_TRUE(shot.save(path)) << names[i];
        // The image is measured in device pixels and the dialog in logical ones, so the two agree
        // at a device pixel ratio of 1.
        EXPECT_EQ(shot.size(), d->size());
    }
    // Every row's label fits the list it stands in.
    EXPECT_GE(d->models_list->width(), d->models_list->minimumWidth());
}
