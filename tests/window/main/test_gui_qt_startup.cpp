// The window start in-process: a start refused by the launch lock, the start-up settings, the
// model asked for before the window opens, and a start inside an application that exists.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/window/settings/qt_language.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// The call runs during static initialisation, so the environment is registered before any test
// starts. GoogleTest owns the object, and the pointer serves only to make the call an initialiser.
// With a QApplication in place, the starts below return to the test with their window still open.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

// Another process that holds the launch lock until it is let go.
class HeldLock {
public:
    // The helper is run with a pipe to its standard input, and its paths are quoted for the shell.
    // The marker file is the handshake: the constructor polls for it up to 1000 times, 10 ms
    // apart, so a helper that never reports costs about ten seconds.
    HeldLock(const fs::path& lock, const fs::path& marker) {
        _pipe = popen((std::string(ORTHAVEL_TEST_BIN_DIR) + "/hold_lock '" + lock.string() + "' '" +
                       marker.string() + "'")
                          .c_str(),
                      "w");
        for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
            usleep(10000);
        // Empty when the marker never appeared. The tests compare this with "locked" before they
        // start anything, because without a held lock the start would go on to open a window.
        state = fs::exists(marker) ? testkit::read_file(marker) : "";
    }
    // pclose closes the helper's standard input and then waits for it to end, so the destructor
    // returns only once that process is gone, and its lock with it.
    ~HeldLock() {
        if (_pipe)
            pclose(_pipe);
    }
    // A copy would call pclose a second time on the same stream.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    std::string state;

private:
    FILE* _pipe = nullptr;
};

class Startup : public testkit::ModelWindowTest {
protected:
    // The base fixture goes first, as the reset has to come after this test's home is in place.
    // TearDown undoes the two in reverse order.
    void SetUp() override {
        ModelWindowTest::SetUp();
        // The data directory of this test's home, where the installer preset lies.
        models::_reset_for_tests();
    }
    void TearDown() override {
        models::_reset_for_tests();
        ModelWindowTest::TearDown();
    }
    static fs::path preset() { return brand::app_home() / "install-config.json"; }
    // A start gives back only an exit code, so the window it left open is looked up among the
    // application's top-level widgets. The visibility test skips windows already closed, and the
    // first match wins, so a test must close its window before another start is looked at. The
    // pointer is borrowed, and null means no window is showing.
    static MainWindow* started_window() {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<MainWindow*>(top); found && found->isVisible())
                return found;
        return nullptr;
    }
};

// ---- A refused start ----------------------------------------------------------------------

TEST_F(Startup, ARefusedStartShowsTheBoxInTheSystemLanguageAndTouchesNothing) {
    // The order of these locals matters: the language, the lock and the answering of boxes must
    // all be in place before main is called, since main blocks inside the box until something
    // answers it.
    const testkit::ScopedEnv russian("LANG", "ru_RU.UTF-8");
    // The temporary SingleInstance is asked for its path and does not acquire the lock. The holder
    // has to be another process for this to resemble a program that is already running.
    const HeldLock held(single_instance::SingleInstance().path(), dir() / "held");
    ASSERT_EQ(held.state, "locked");
    // Its one button speaks Russian too.
    testkit::Boxes boxes(testkit::Boxes::escape());
    EXPECT_EQ(gui_qt::main(std::nullopt, quiet()), 0);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen.front().icon, QMessageBox::Information);
    EXPECT_EQ(boxes.seen.front().title, ru("single.title"));
    EXPECT_EQ(boxes.seen.front().text, ru("single.text"));
    EXPECT_EQ(boxes.seen.front().buttons.size(), 1);
    // No settings were saved in this test beforehand, so a file here could only have been written
    // by the refused start.
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(started_window(), nullptr);
}

// The saved language and the system's are made to differ, so the box's words show which of them
// was followed. If the saved settings were skipped, the title would come out in Russian.
TEST_F(Startup, ARefusedStartSpeaksTheChosenLanguageInTheWindowsLook) {
    // The user chose German; the system is Russian.
    config::Config cfg = settings();
    cfg.ui_lang = "de";
    config::save_config(cfg, config_path());
    const std::string before = testkit::read_file(config_path());
    const testkit::ScopedEnv russian("LANG", "ru_RU.UTF-8");
    const HeldLock held(single_instance::SingleInstance().path(), dir() / "held");
    ASSERT_EQ(held.state, "locked");
    QString sheet, button;
    bool shot = false;
    // Sheet and button text are copied out while the box still exists, for checking after main has
    // returned. value(0) gives null on an empty list, so a box without buttons fails the later
    // check instead of crashing here. Without accept the start would stay inside the box.
    testkit::Boxes boxes([&](QMessageBox& box) {
        sheet = box.styleSheet();
        button = box.buttons().value(0) ? box.buttons().value(0)->text() : QString();
        screenshot(box, QStringLiteral("already-running-de.png"));
        shot = true;
        box.accept();
    });
    EXPECT_EQ(gui_qt::main(std::nullopt, quiet()), 0);
    ASSERT_EQ(boxes.seen.size(), 1u);
    const i18n::I18n de("de");
    EXPECT_EQ(boxes.seen.front().title.toStdString(), de.t("single.title"));
    EXPECT_EQ(boxes.seen.front().text.toStdString(), de.t("single.text"));
    EXPECT_EQ(sheet, qt_style::STYLESHEET());
    EXPECT_FALSE(button.isEmpty());
    EXPECT_TRUE(shot);
    // Read, not written.
    EXPECT_EQ(testkit::read_file(config_path()), before);
    EXPECT_EQ(started_window(), nullptr);
}

// ---- Start-up settings -------------------------------------------------------------------------

TEST_F(Startup, AnUnconfirmedMachineTakesTheInstallerPreset) {
    // No settings file exists yet, so the preset supplies the values. The start also writes them
    // out with first_run false, which marks the machine as settled for later starts.
    testkit::write_file(preset(), R"({"lang": "en-us", "size": "small", "ui_lang": "de"})");
    testkit::ConsoleCapture console;
    const config::Config cfg = gui_qt::startup_settings();
    EXPECT_EQ(cfg.lang, "en-us");
    EXPECT_EQ(cfg.ui_lang, "de");
    ASSERT_TRUE(fs::exists(config_path()));
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_EQ(saved().first_run, false);
    // Its language has no model here: nothing is taken over, nothing said.
    EXPECT_EQ(console.out().find("Язык установки"), std::string::npos);
}

// Takeover needs three things at once: a saved language without a model (ru), a preset naming
// another language (en-us), and a model for that other language. The result is saved together with
// installer_lang, and the second call then leaves the language alone and prints nothing.
TEST_F(Startup, TheInstallersLanguageIsTakenOverOnceWhenTheSavedOneHasNoModel) {
    testkit::write_file(preset(), R"({"lang": "en-us", "size": "small"})");
    testkit::copy_speech_model(testkit::shared_speech_model(), brand::app_home() / "models",
                               testkit::EN_US_SMALL);
    config::Config mine;
    mine.first_run = false;
    mine.lang = "ru";
    config::save_config(mine, config_path());
    testkit::ConsoleCapture console;
    const config::Config cfg = gui_qt::startup_settings();
    EXPECT_EQ(cfg.lang, "en-us");
    EXPECT_EQ(console.out(), "Язык установки: распознавание en-us, интерфейс auto\n");
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_EQ(saved().installer_lang, "en-us");
    // Drops the first call's line, so that the check below sees what the second call prints and
    // nothing else.
    console.clear();
    gui_qt::startup_settings();
    EXPECT_EQ(console.out(), "");
}

TEST_F(Startup, ASettingsFileThatDoesNotParseStopsTheStart) {
    testkit::write_file(config_path(), "{ broken");
    // The exception is caught by hand because its text is checked as well as its type. rfind with
    // position 0 can match only at the very start, so 0 means the message begins with this
    // sentence; whatever reason follows is left open.
    try {
        gui_qt::startup_settings();
        ADD_FAILURE() << "no error";
    } catch (const errors::ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось разобрать " + config_path().string(), 0),
                  0u)
            << e.what();
    }
}

// ---- A settings file the start cannot use ----------------------------------------------------

namespace {

// What a broken settings file holds (none: a folder in its place).
struct Broken {
    // Label for the failure trace; it plays no part in the start itself.
    const char* what;
    std::optional<std::string> content;
    // Ending of the message key: "value" leads to the text "settings.broken_value". A new kind of
    // damage therefore needs a translation under that name.
    const char* kind;
    // The setting at fault, filled into the message as {key}. It is "size" for the value that
    // cannot be taken and empty for the other cases.
    std::string key;
};

// Built on the first call and shared afterwards. Three of the contents mention "uk", so a start
// that rescued pieces of a damaged file would show up when the window's language is compared with
// the default.
const std::vector<Broken>& broken_files() {
    static const std::vector<Broken> cases = {
        {"garbage", std::string("\x01\x02 not settings at all \xff"), "syntax", ""},
        {"empty", std::string(""), "syntax", ""},
        {"cut short", std::string("{\n  \"lang\": \"uk\",\n  \"size\": "), "syntax", ""},
        {"no object", std::string("[\"lang\", \"uk\"]\n"), "not_object", ""},
        {"a value it cannot take", std::string("{\"lang\": \"uk\", \"size\": \"huge\"}\n"), "value",
         "size"},
        {"a folder", std::nullopt, "directory", ""},
    };
    return cases;
}

// Everything in a folder, names and bytes, to see that nothing was written.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    // A sorted map keyed by relative path makes two snapshots comparable with ==, whatever order
    // the directory is walked in. An added, renamed or altered file changes the result; a file
    // rewritten with the same bytes does not.
    std::map<std::string, std::string> seen;
    for (const auto& item : fs::recursive_directory_iterator(dir))
        seen[fs::relative(item.path(), dir).string()] =
            item.is_regular_file() ? testkit::read_file(item.path()) : std::string("<folder>");
    return seen;
}

} // namespace

// Six kinds of damage with two answers make twelve rounds. Each round has its own folder, so a
// copy kept by one cannot be counted in another.
TEST_F(Startup, ABrokenSettingsFileStillOpensTheWindowWithTheDefaults) {
    struct Language {
        const char* locale;
        std::string code;
    };
    // Raised once per round and used for the language, the folder name and the screenshots. As
    // every file takes exactly two rounds, the odd ones are English and keep the file, the even
    // ones Russian and replace it: round 3 is the empty file, English, kept.
    int round = 0;
    for (const Broken& c : broken_files()) {
        for (const bool replace : {false, true}) {
            // In turn English and Russian, as the system says.
            const Language language =
                ++round % 2 ? Language{"en_US.UTF-8", "en"} : Language{"ru_RU.UTF-8", "ru"};
            SCOPED_TRACE(std::string(c.what) + (replace ? ", replaced" : ", kept") + ", " +
                         language.code);
            // LC_ALL outranks LANG and the other locale variables, so the machine running the test
            // cannot influence the language.
            const testkit::ScopedEnv locale("LC_ALL", language.locale);
            const i18n::I18n said(language.code);
            const fs::path place = dir() / ("round" + std::to_string(round));
            const fs::path file = place / "config.json";
            fs::create_directories(place);
            if (c.content)
                testkit::write_file(file, *c.content);
            else
                fs::create_directories(file / "inside");
            const testkit::ScopedEnv where(std::string(config::CONFIG_ENV), file.string());
            // Taken after the damaged file is in place and before the start, so it is the state
            // that keeping the file must preserve.
            const auto before = contents_of(place);

            gui_qt::Services services = quiet();
            int offers = 0;
            // No model is installed for this test, so the start may ask for one; the offer is
            // declined at once and the window opens without it. The generic lambda accepts
            // whatever arguments the dialog is called with.
            services.dialogs.model_download = [&](auto&&...) -> std::optional<gui_qt::ModelChoice> {
                ++offers;
                return std::nullopt;
            };
            // Answers the first-start question without a dialog, and saves as an accepted answer
            // would. Returning no value leaves the language as it was.
            services.dialogs.first_run = [](config::Config& cfg) -> std::optional<std::string> {
                cfg.first_run = false;
                config::save_config(cfg);
                return std::nullopt;
            };
            const std::string button =
                said.t(replace ? "settings.broken_replace" : "settings.broken_keep");
            const auto press = testkit::Boxes::press(QString::fromStdString(button));
            testkit::Boxes boxes([&](QMessageBox& box) {
                // Rounds 1 and 2 are the first English and the first Russian one, which gives one
                // picture per language.
                if (round <= 2)
                    screenshot(box, QStringLiteral("box-broken-settings-%1.png")
                                        .arg(QString::fromStdString(language.code)));
                press(box);
            });
            testkit::ConsoleCapture console;
            ASSERT_EQ(gui_qt::_run_gui(std::nullopt, services), 0);
            MainWindow* win = started_window();
            ASSERT_TRUE(win);

            ASSERT_EQ(boxes.seen.size(), 1u);
            const testkit::SeenBox& box = boxes.seen.front();
            EXPECT_EQ(box.icon, QMessageBox::Warning);
            EXPECT_EQ(box.title.toStdString(), said.t("settings.broken_title"));
            EXPECT_EQ(box.format, Qt::PlainText);
            // For the fifth file this asks for "settings.broken_value" with the key "size". The
            // sentence has to open the box's text, and the name of the future copy has to appear
            // somewhere in it.
            const std::string sentence = said.t(std::string("settings.broken_") + c.kind,
                                                {{"path", file.string()}, {"key", c.key}});
            EXPECT_EQ(box.text.toStdString().rfind(sentence, 0), 0u) << box.text.toStdString();
            EXPECT_NE(box.text.toStdString().find(file.string() + ".broken-"), std::string::npos)
                << "the name of the copy is said";
            // In the platform's order of their roles.
            QStringList buttons = box.buttons;
            buttons.sort();
            QStringList both = {QString::fromStdString(said.t("settings.broken_keep")),
                                QString::fromStdString(said.t("settings.broken_replace"))};
            both.sort();
            EXPECT_EQ(buttons, both);
            // The default button leaves the file alone, so pressing Return by habit moves nothing.
            EXPECT_EQ(box.default_button.toStdString(), said.t("settings.broken_keep"));
            // The window speaks the system's language and has the defaults.
            EXPECT_EQ(win->tr_->lang(), language.code);
            // Compared with a freshly built Config instead of written-out values, so changing a
            // default needs no change here.
            EXPECT_EQ(win->cfg.lang, config::Config{}.lang);
            EXPECT_EQ(win->cfg.size, config::Config{}.size);
            if (round <= 2)
                screenshot(*win, QStringLiteral("main-window-broken-settings-%1.png")
                                     .arg(QString::fromStdString(language.code)));

            if (!replace) {
                // With this flag set, saving is off for the run. Two routes are tried below, a
                // changed option and a direct save, and the whole folder must still match its
                // first snapshot.
                EXPECT_TRUE(win->_settings_kept);
                // Nothing written this run, whatever changes.
                win->_on_history_times(false);
                win->cfg.lang = "uk";
                win->_save_cfg_quietly();
                EXPECT_EQ(contents_of(place), before);
            } else {
                EXPECT_FALSE(win->_settings_kept);
                // The copy's name ends in a time stamp, so it is found by its beginning. Exactly
                // one must exist.
                std::vector<fs::path> copies;
                for (const auto& item : fs::directory_iterator(place))
                    if (item.path().filename().string().rfind("config.json.broken-", 0) == 0)
                        copies.push_back(item.path());
                ASSERT_EQ(copies.size(), 1u);
                // The old content survives byte for byte. For a folder, its child "inside" being
                // there shows that the folder was moved whole and not recreated empty.
                if (c.content)
                    EXPECT_EQ(testkit::read_file(copies[0]), *c.content);
                else
                    EXPECT_TRUE(fs::is_directory(copies[0] / "inside"));
                const config::Config now = config::load_config(file);
                EXPECT_EQ(now.lang, config::Config{}.lang);
                // A working file from now on: a change goes into it.
                win->_on_history_times(false);
                EXPECT_EQ(config::load_config(file).history_times, false);
            }
            // Closing hides the window, so the next round's lookup cannot return this one; pumping
            // lets the events that follow the close run before the surroundings change.
            win->close();
            pump(50);
        }
    }
}

// The user reads the box and answers later, when the clock shows another second: the copy the
// box named is the one written.
TEST_F(Startup, TheCopyABrokenSettingsBoxNamesIsTheOneKeptHoweverLateTheAnswer) {
    const testkit::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    const fs::path file = dir() / "late" / "config.json";
    testkit::write_file(file, "{ broken");
    const testkit::ScopedEnv where(std::string(config::CONFIG_ENV), file.string());
    gui_qt::Services services = quiet();
    services.dialogs.model_download = [](auto&&...) -> std::optional<gui_qt::ModelChoice> {
        return std::nullopt;
    };
    services.dialogs.first_run = [](config::Config& cfg) -> std::optional<std::string> {
        cfg.first_run = false;
        config::save_config(cfg);
        return std::nullopt;
    };
    const i18n::I18n said("en");
    const auto replace =
        testkit::Boxes::press(QString::fromStdString(said.t("settings.broken_replace")));
    std::string named;
    testkit::Boxes boxes([&](QMessageBox& box) {
        const std::string text = box.text().toStdString();
        const std::string head = file.string() + ".broken-";
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts the copy's full path out of the sentence: the settings path, ".broken-" and the 15
        // characters of the stamp. If the stamp's length changed, the name would be cut wrongly
        // and the existence check below would fail.
        named = text.substr(at, head.size() + 15);
        // Read while the box is already open, so waiting for a different stamp guarantees that the
        // answer falls in a later second than the name. A copy named at the moment of the answer
        // would then carry another stamp, and the path from the text would not exist. qWaitFor
        // keeps events running meanwhile.
        const std::string asked_at = gui_qt::_stamp_now();
        // The answer comes once the clock has moved on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return gui_qt::_stamp_now() != asked_at; }, 3000));
        replace(box);
    });
    ASSERT_EQ(gui_qt::_run_gui(std::nullopt, services), 0);
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    ASSERT_EQ(boxes.seen.size(), 1u);
    ASSERT_FALSE(named.empty());
    EXPECT_TRUE(fs::exists(named)) << named << " is not there";
    EXPECT_EQ(testkit::read_file(named), "{ broken");
    win->close();
    pump(50);
}

// The path is one that can be neither read nor moved aside, so the start shows two boxes in a row:
// the question, then the failure of the replacement that was chosen.
TEST_F(Startup, AFileThatCannotBeReadOrReplacedKeepsTheDefaultsForTheRun) {
    // Opened, but every read of it fails.
    const fs::path file = "/proc/self/mem";
    const testkit::ScopedEnv where(std::string(config::CONFIG_ENV), file.string());
    const testkit::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    gui_qt::Services services = quiet();
    services.dialogs.model_download = [](auto&&...) {
        return std::optional<gui_qt::ModelChoice>();
    };
    // Replace is asked for; the box after it has only OK.
    testkit::Boxes boxes([](QMessageBox& box) {
        if (box.buttons().size() == 1)
            screenshot(box, QStringLiteral("box-settings-replace-failed.png"));
        // One handler serves both boxes by clicking the first button it recognises. It returns
        // straight after the click, because the click can close the box whose buttons are being
        // walked.
        for (QAbstractButton* button : box.buttons())
            if (button->text() == en("settings.broken_replace") || button->text() == "OK")
                return button->click();
    });
    ASSERT_EQ(gui_qt::_run_gui(std::nullopt, services), 0);
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    ASSERT_EQ(boxes.seen.size(), 2u);
    const std::string sentence =
        i18n::I18n("en").t("settings.broken_unreadable", {{"path", file.string()}});
    EXPECT_EQ(boxes.seen[0].text.toStdString().rfind(sentence + "\n", 0), 0u)
        << boxes.seen[0].text.toStdString();
    // The replacing failed: said with the reason, and the run keeps the file as it is.
    const QString failed = en("settings.replace_failed", {{"path", file.string()}});
    EXPECT_TRUE(boxes.seen[1].text.startsWith(failed + "\n\n")) << boxes.seen[1].text.toStdString();
    // Two characters are the blank line after the sentence; anything longer means that a reason
    // was really added.
    EXPECT_GT(boxes.seen[1].text.size(), failed.size() + 2);
    // A failed replacement ends in the same state as choosing to keep the file: the window runs on
    // the defaults and leaves the file alone.
    EXPECT_TRUE(win->_settings_kept);
    win->close();
    pump(50);
}

// No file can exist below a plain file, so the start sees missing settings, not broken ones, and
// goes through an ordinary first start. The trouble shows once something has to be saved.
TEST_F(Startup, ASettingsPathThatCannotBeWrittenIsSaidAtTheFirstFailedSave) {
    // A settings file under a plain file: nothing to read, and no save can land.
    testkit::write_file(dir() / "plain", "x");
    const fs::path file = dir() / "plain" / "config.json";
    const testkit::ScopedEnv where(std::string(config::CONFIG_ENV), file.string());
    gui_qt::Services services = quiet();
    services.dialogs.model_download = [](auto&&...) {
        return std::optional<gui_qt::ModelChoice>();
    };
    // The real language question of a first start, answered with its default.
    testkit::AnswerOf<qt_language::LanguageDialog> language(
        [](qt_language::LanguageDialog& dialog) { dialog.accept(); });
    testkit::ConsoleCapture console;
    ASSERT_EQ(gui_qt::_run_gui(std::nullopt, services), 0);
    ASSERT_TRUE(language.answered());
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    // Installed only after the start has returned: the failure box is expected later, from the
    // event loop, and settle keeps that loop turning until it appears. A box raised inside the
    // start would not be recorded here.
    testkit::Boxes boxes([](QMessageBox& box) {
        screenshot(box, QStringLiteral("box-settings-save-failed.png"));
        testkit::Boxes::press("OK")(box);
    });
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }));
    const QString sentence = win->t("settings.save_failed", {{"path", file.string()}});
    EXPECT_TRUE(boxes.seen[0].text.startsWith(sentence + "\n\n"))
        << boxes.seen[0].text.toStdString();
    EXPECT_GT(boxes.seen[0].text.size(), sentence.size() + 2);
    EXPECT_EQ(boxes.seen[0].title, win->t("error.title"));
    // Once per run: the next failing save says nothing more.
    win->_on_history_times(false);
    // Leaves time for a second box to appear, since the first one did not come directly from a
    // call either.
    pump(200);
    EXPECT_EQ(boxes.seen.size(), 1u);
    win->close();
    pump(50);
}

// ---- The model before the window -------------------------------------------------------------

TEST_F(Startup, TheMissingModelIsOfferedBeforeTheWindow) {
    // The arguments of one download offer, kept so that they can be checked after the call has
    // returned.
    struct Call {
        std::string lang;
        std::optional<std::string> size;
        std::optional<fs::path> model_dir;
        QWidget* parent;
    };
    struct Row {
        const char* name;
        std::string lang, size;
        // Archives placed in the models folder before the start is tried.
        std::vector<std::string> installed;
        bool preset;      // the installer's language and its model are there
        bool accept;      // the dialog ends after a completed download of en-us
        bool broken_save; // the settings file cannot be written
        // How often the download dialog must be opened: 0 where a usable model is found, 1
        // otherwise.
        std::size_t calls;
        std::string asked_lang;
        // Empty means any size will do. That is what a saved "auto" turns into, and also what a
        // language unknown to the registry gets.
        std::optional<std::string> asked_size;
        std::string lang_after;
    };
    // Two rows traced: with ru and "small" saved and nothing installed, the dialog is asked for
    // ru/small, and accepting en-us leaves cfg on en-us. With the preset and the en-us model
    // present, the same saved values switch to en-us without any dialog.
    const std::vector<Row> rows = {
        // The registry's first language has a large model only: any size of it.
        {"outside the registry",
         "xx",
         "small",
         {},
         false,
         false,
         false,
         1,
         models::known_langs().front(),
         std::nullopt,
         "xx"},
        {"automatic takes any size",
         "ru",
         "auto",
         {testkit::RU_LARGE},
         false,
         false,
         false,
         0,
         "",
         std::nullopt,
         "ru"},
        {"the saved model is there",
         "ru",
         "small",
         {testkit::RU_SMALL},
         false,
         false,
         false,
         0,
         "",
         std::nullopt,
         "ru"},
        {"the installer's model is there",
         "ru",
         "small",
         {testkit::EN_US_SMALL},
         true,
         false,
         false,
         0,
         "",
         std::nullopt,
         "en-us"},
        {"refused", "ru", "auto", {}, false, false, false, 1, "ru", std::nullopt, "ru"},
        {"accepted", "ru", "small", {}, false, true, false, 1, "ru", "small", "en-us"},
        {"accepted, the save fails",
         "ru",
         "small",
         {},
         false,
         true,
         true,
         1,
         "ru",
         "small",
         "en-us"},
    };
    const i18n::I18n english("en");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one home, so models, settings and preset are cleared each time. A settings
        // file left from an earlier row would otherwise count as saved by this one.
        fs::remove_all(models_dir());
        fs::create_directories(models_dir());
        fs::remove(config_path());
        fs::remove(preset());
        for (const std::string& archive : row.installed)
            install(archive);
        if (row.preset)
            testkit::write_file(preset(), R"({"lang": "en-us", "size": "small"})");
        const fs::path blocked = dir() / "a-file";
        testkit::write_file(blocked, "");
        // Optional so that the variable is set for the failing row alone; it is restored at the
        // end of that pass through the loop.
        std::optional<testkit::ScopedEnv> unwritable;
        if (row.broken_save)
            unwritable.emplace("ORTHAVEL_CONFIG", (blocked / "config.json").string());

        std::vector<Call> calls;
        // Plays the dialog: it records the call first, then either declines or installs the en-us
        // model, as a finished download would, and returns that choice. The chosen language
        // differs from the requested one on purpose, to show that the answer is what ends up in
        // cfg.
        const gui_qt::Dialogs::ModelDownload download =
            [&](i18n::Translator tr, const std::string& lang,
                const std::optional<std::string>& size, const std::optional<fs::path>& dir,
                QWidget* parent, bool) -> std::optional<gui_qt::ModelChoice> {
            EXPECT_EQ(tr("models.later", {}), english.t("models.later"));
            calls.push_back({lang, size, dir, parent});
            if (!row.accept)
                return std::nullopt;
            install(testkit::EN_US_SMALL);
            return gui_qt::ModelChoice{"en-us", "small"};
        };
        config::Config cfg = settings(row.lang, row.size);
        testkit::ConsoleCapture console;
        gui_qt::_ensure_required_model(cfg, english.translator(), download);

        ASSERT_EQ(calls.size(), row.calls);
        if (!calls.empty()) {
            EXPECT_EQ(calls.front().lang, row.asked_lang);
            EXPECT_EQ(calls.front().size, row.asked_size);
            EXPECT_EQ(calls.front().model_dir, models_dir());
            // There is no window yet that could be the dialog's parent.
            EXPECT_EQ(calls.front().parent, nullptr);
        }
        EXPECT_EQ(cfg.lang, row.lang_after);
        // Two ways lead to a written file: taking over the installer's language, or an accepted
        // download whose save succeeds. Declining writes nothing.
        const bool saves = row.preset || (row.accept && !row.broken_save);
        EXPECT_EQ(fs::exists(config_path()), saves);
        if (saves) {
            EXPECT_EQ(saved().lang, row.lang_after);
        }
        const std::string failed = "Не удалось сохранить выбранную модель: ";
        // Both sides are booleans, so the message must appear in the row whose save fails and must
        // be missing from the others. The chosen language still holds for the run in that row.
        EXPECT_EQ(console.out().rfind(failed, 0) == 0, row.broken_save) << console.out();
    }
}

// The window stands its size picker on automatic for a saved size the language lacks, and so
// loads whichever size is installed: the start accepts that model as the saved one.
TEST_F(Startup, ASavedSizeTheLanguageLacksStandsForItsInstalledModel) {
    struct Row {
        std::string lang, size, installed;
    };
    // In each row the saved size is the opposite of the one installed: Greek asks for small and
    // has large, Catalan asks for large and has small.
    const Row rows[] = {{"el-gr", "small", testkit::EL_GR_LARGE},
                        {"ca", "large", "vosk-model-small-ca-0.4"}};
    const i18n::I18n english("en");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lang);
        fs::remove_all(models_dir());
        fs::create_directories(models_dir());
        install(row.installed);
        // An installer whose language has its model too: it must not replace one that works.
        install(testkit::EN_US_SMALL);
        testkit::write_file(preset(), R"({"lang": "en-us", "size": "small"})");
        config::Config cfg = settings(row.lang, row.size);
        // False means the installer's language was not taken over, although its model is installed
        // and its preset is present. The saved language counts as served, whatever the size of its
        // model.
        EXPECT_FALSE(config::adopt_installer_language(cfg, models_dir()));
        int offers = 0;
        const gui_qt::Dialogs::ModelDownload download =
            [&](i18n::Translator, const std::string&, const std::optional<std::string>&,
                const std::optional<fs::path>&, QWidget*,
                bool) -> std::optional<gui_qt::ModelChoice> {
            ++offers;
            return std::nullopt;
        };
        gui_qt::_ensure_required_model(cfg, english.translator(), download);
        EXPECT_EQ(offers, 0);
        EXPECT_EQ(cfg.lang, row.lang);
        EXPECT_EQ(cfg.size, row.size);
        // And the window loads just that model.
        auto win = make(cfg);
        // The model loads in the background, so the test waits up to 30 seconds for it. The name
        // checked next ends in "/auto" although the saved size is "small" or "large".
        ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
        EXPECT_EQ(win->_model_lang, row.lang + "/auto");
        // The window goes before the next row deletes the models folder it loaded from.
        win.reset();
        fs::remove(preset());
    }
}

// ---- Inside an application that exists ----------------------------------------------------

TEST_F(Startup, AnExistingApplicationGetsTheWindowAndTheStatusAtOnce) {
    install(testkit::RU_SMALL);
    config::save_config(settings(), config_path());
    {
        QWidget sized;
        sized.resize(820, 700);
        // Stores a geometry of 820 by 700 that differs from the window's usual size, so both using
        // it and overwriting it would be noticed.
        QSettings().setValue("window/geometry", sized.saveGeometry());
    }
    const QByteArray stored = QSettings().value("window/geometry").toByteArray();
    EXPECT_EQ(gui_qt::main(std::nullopt, quiet()), 0);
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    // The stored 820 by 700 is ignored: inside an application that already exists, the window
    // opens at its standard size and does not remember its geometry.
    EXPECT_EQ(win->size(), QSize(1000, 760));
    EXPECT_FALSE(win->_remember_geometry);
    // The lock went with the start's return.
    single_instance::SingleInstance next;
    EXPECT_TRUE(next.acquire());
    next.release();
    win->close();
    pump(50);
    EXPECT_EQ(started_window(), nullptr);
    // Compared byte for byte after the close, which is when a window that remembers its geometry
    // would have replaced the value.
    EXPECT_EQ(QSettings().value("window/geometry").toByteArray(), stored);
}

} // namespace
