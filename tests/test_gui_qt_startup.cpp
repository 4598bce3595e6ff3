// The window start in-process: a start refused by the launch lock, the start-up settings, the
// model asked for before the window opens, and a start inside an application that exists.
#include "orthavel/window/gui_qt.h"
#include "orthavel/window/qt_style.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/config.h"
#include "orthavel/core/errors.h"
#include "orthavel/core/i18n.h"
#include "orthavel/core/models.h"
#include "orthavel/core/single_instance.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// Registered before the tests run and owned by GoogleTest. The tests below therefore start the
// window inside an application that exists already.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

// Another process that holds the launch lock until it is let go.
class HeldLock {
public:
    // Returns when the helper has written its marker or the wait is over. The caller must check
    // `state` before relying on the lock.
    HeldLock(const fs::path& lock, const fs::path& marker) {
        // popen runs the command through the shell, so the quotes keep a path with spaces in one
        // piece. Mode "w" connects the pipe to the helper's standard input.
        _pipe = popen((std::string(ORTHAVEL_TEST_BIN_DIR) + "/hold_lock '" + lock.string() + "' '" +
                       marker.string() + "'")
                          .c_str(),
                      "w");
        // At most 1000 waits of 10 ms, about 10 seconds, so a helper that fails to start cannot
        // hang the test.
        for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
            usleep(10000);
        // Empty when the marker never appeared; the tests then stop at their check for "locked".
        state = fs::exists(marker) ? testkit::read_file(marker) : "";
    }
    ~HeldLock() {
        if (_pipe)
            pclose(_pipe);
    }
    // A copy would close the same pipe a second time.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    std::string state;

private:
    FILE* _pipe = nullptr;
};

class Startup : public testkit::ModelWindowTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since the reset is meant for the home of this test.
        ModelWindowTest::SetUp();
        // The data directory of this test's home, where the installer preset lies.
        models::_reset_for_tests();
    }
    void TearDown() override {
        // The reverse of SetUp: what this class added is undone before the base fixture is.
        models::_reset_for_tests();
        ModelWindowTest::TearDown();
    }
    static fs::path preset() { return brand::app_home() / "install-config.json"; }
    // gui_qt::main returns a status and not the window, so the window is looked up among the
    // top-level widgets. Hidden ones are skipped, so a closed window counts as gone even if its
    // object still exists.
    static MainWindow* started_window() {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<MainWindow*>(top); found && found->isVisible())
                return found;
        return nullptr;
    }
};

// ---- A refused start ----------------------------------------------------------------------

TEST_F(Startup, ARefusedStartShowsTheBoxInTheSystemLanguageAndTouchesNothing) {
    // There is no settings file in this test, so the system language is what the box has to go by.
    const testkit::ScopedEnv russian("LANG", "ru_RU.UTF-8");
    // The temporary object is asked for its path alone and does not take the lock; the helper
    // process does.
    const HeldLock held(single_instance::SingleInstance().path(), dir() / "held");
    ASSERT_EQ(held.state, "locked");
    // Its one button speaks Russian too.
    testkit::Boxes boxes(testkit::Boxes::escape());
    // A refusal is not an error, so the status is 0. The box is modal, which is why its answer is
    // prepared above.
    EXPECT_EQ(gui_qt::main(std::nullopt, quiet()), 0);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen.front().icon, QMessageBox::Information);
    EXPECT_EQ(boxes.seen.front().title, ru("single.title"));
    EXPECT_EQ(boxes.seen.front().text, ru("single.text"));
    EXPECT_EQ(boxes.seen.front().buttons.size(), 1);
    // No settings file may be created by a start that was refused.
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(started_window(), nullptr);
}

TEST_F(Startup, ARefusedStartSpeaksTheChosenLanguageInTheWindowsLook) {
    // The user chose German; the system is Russian.
    config::Config cfg = settings();
    cfg.ui_lang = "de";
    config::save_config(cfg, config_path());
    // Kept as text, so the comparison at the end would notice a rewrite with the same values but
    // another layout.
    const std::string before = testkit::read_file(config_path());
    const testkit::ScopedEnv russian("LANG", "ru_RU.UTF-8");
    const HeldLock held(single_instance::SingleInstance().path(), dir() / "held");
    ASSERT_EQ(held.state, "locked");
    QString sheet, button;
    bool shot = false;
    // Style and caption are read while the box is open, and accept() then ends its modal loop.
    // Without it gui_qt::main would not return.
    testkit::Boxes boxes([&](QMessageBox& box) {
        sheet = box.styleSheet();
        // value(0) gives null for an empty list, so a box without buttons fails the check below
        // instead of crashing the test.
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
    // The refused start returns before a window exists, yet the box must already carry the
    // application's style sheet.
    EXPECT_EQ(sheet, qt_style::STYLESHEET());
    EXPECT_FALSE(button.isEmpty());
    EXPECT_TRUE(shot);
    // Read, not written.
    EXPECT_EQ(testkit::read_file(config_path()), before);
    EXPECT_EQ(started_window(), nullptr);
}

// ---- Start-up settings -------------------------------------------------------------------------

TEST_F(Startup, AnUnconfirmedMachineTakesTheInstallerPreset) {
    // With no settings file yet, the preset supplies the values, and the call below both returns
    // and saves them.
    testkit::write_file(preset(), R"({"lang": "en-us", "size": "small", "ui_lang": "de"})");
    testkit::ConsoleCapture console;
    const config::Config cfg = gui_qt::startup_settings();
    EXPECT_EQ(cfg.lang, "en-us");
    EXPECT_EQ(cfg.ui_lang, "de");
    ASSERT_TRUE(fs::exists(config_path()));
    EXPECT_EQ(saved().lang, "en-us");
    // Saved as confirmed, so that a later start does not treat the machine as new.
    EXPECT_EQ(saved().first_run, false);
    // Its language has no model here: nothing is taken over, nothing said.
    EXPECT_EQ(console.out().find("Язык установки"), std::string::npos);
}

TEST_F(Startup, TheInstallersLanguageIsTakenOverOnceWhenTheSavedOneHasNoModel) {
    testkit::write_file(preset(), R"({"lang": "en-us", "size": "small"})");
    // The installer's language gets a model while the saved one, ru, has none; this difference is
    // what triggers the takeover.
    testkit::copy_speech_model(testkit::shared_speech_model(), brand::app_home() / "models",
                               testkit::EN_US_SMALL);
    config::Config mine;
    // Settings already confirmed, so the whole preset is not applied as on a new machine and the
    // takeover of the language is tested by itself.
    mine.first_run = false;
    mine.lang = "ru";
    config::save_config(mine, config_path());
    testkit::ConsoleCapture console;
    const config::Config cfg = gui_qt::startup_settings();
    EXPECT_EQ(cfg.lang, "en-us");
    // The preset names no interface language here, and the line reports it as auto.
    EXPECT_EQ(console.out(), "Язык установки: распознавание en-us, интерфейс auto\n");
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_EQ(saved().installer_lang, "en-us");
    console.clear();
    // The saved language is now en-us, its model is on disk and the takeover is recorded, so a
    // second start has nothing to take over or to report.
    gui_qt::startup_settings();
    EXPECT_EQ(console.out(), "");
}

TEST_F(Startup, ASettingsFileThatDoesNotParseStopsTheStart) {
    testkit::write_file(config_path(), "{ broken");
    // Caught by hand because the text is checked as well as the type.
    try {
        gui_qt::startup_settings();
        ADD_FAILURE() << "no error";
    } catch (const errors::ConfigError& e) {
        // The message must name the file; the parser's own words after it are left open.
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось разобрать " + config_path().string(), 0),
                  0u)
            << e.what();
    }
}

// ---- The model before the window -------------------------------------------------------------

TEST_F(Startup, TheMissingModelIsOfferedBeforeTheWindow) {
    // The arguments of one request for the dialog, kept so that they can be checked after the
    // call.
    struct Call {
        std::string lang;
        std::optional<std::string> size;
        std::optional<fs::path> model_dir;
        QWidget* parent;
    };
    struct Row {
        const char* name;
        std::string lang, size;
        std::vector<std::string> installed;
        bool preset;      // the installer's language and its model are there
        bool accept;      // the dialog ends after a completed download of en-us
        bool broken_save; // the settings file cannot be written
        std::size_t calls;
        // This and the next field are compared only in rows that expect a request.
        std::string asked_lang;
        std::optional<std::string> asked_size;
        std::string lang_after;
    };
    // A request is expected when no fitting model is on disk. "auto" is content with any size, so
    // ru with the large model asks nothing, while a fixed size needs its own model. An unknown
    // language such as "xx" asks for the first known one, and a refusal leaves "xx" in the
    // settings.
    const std::vector<Row> rows = {
        {"outside the registry",
         "xx",
         "small",
         {},
         false,
         false,
         false,
         1,
         models::known_langs().front(),
         "small",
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
        // Models, settings and preset from the row before would change the outcome, so every row
        // starts without them.
        fs::remove_all(models_dir());
        fs::create_directories(models_dir());
        fs::remove(config_path());
        fs::remove(preset());
        for (const std::string& archive : row.installed)
            install(archive);
        if (row.preset)
            testkit::write_file(preset(), R"({"lang": "en-us", "size": "small"})");
        // A plain file where a folder is needed: a path below it cannot be created, not even by a
        // privileged account.
        const fs::path blocked = dir() / "a-file";
        testkit::write_file(blocked, "");
        // Optional, so the variable is changed just for the failing row; the object ends with that
        // row and the next one is unaffected.
        std::optional<testkit::ScopedEnv> unwritable;
        if (row.broken_save)
            unwritable.emplace("ORTHAVEL_CONFIG", (blocked / "config.json").string());

        std::vector<Call> calls;
        // Stands in for the download dialog: it notes the request and either refuses with nullopt
        // or acts as a finished download.
        const gui_qt::Dialogs::ModelDownload download =
            [&](i18n::Translator tr, const std::string& lang,
                const std::optional<std::string>& size, const std::optional<fs::path>& dir,
                QWidget* parent) -> std::optional<gui_qt::ModelChoice> {
            // Shows that the caller's translator is handed on to the dialog.
            EXPECT_EQ(tr("models.later", {}), english.t("models.later"));
            calls.push_back({lang, size, dir, parent});
            if (!row.accept)
                return std::nullopt;
            // The model has to be on disk before the choice is returned, as after a real download.
            install(testkit::EN_US_SMALL);
            return gui_qt::ModelChoice{"en-us", "small"};
        };
        config::Config cfg = settings(row.lang, row.size);
        testkit::ConsoleCapture console;
        // Works on `cfg` in place, so the language chosen is read from the same object below.
        gui_qt::_ensure_required_model(cfg, english.translator(), download);

        // Checked first, so that front() below is not reached with an unexpected number of
        // requests.
        ASSERT_EQ(calls.size(), row.calls);
        if (!calls.empty()) {
            EXPECT_EQ(calls.front().lang, row.asked_lang);
            // A size of "auto" is passed on as no size: the "refused" row expects nullopt, the
            // "accepted" one "small".
            EXPECT_EQ(calls.front().size, row.asked_size);
            EXPECT_EQ(calls.front().model_dir, models_dir());
            // The dialog comes before the main window, so there is no parent to give.
            EXPECT_EQ(calls.front().parent, nullptr);
        }
        // Holds for the failed save too: the accepted language stays in use for this run although
        // the file could not be written.
        EXPECT_EQ(cfg.lang, row.lang_after);
        // A file is written when the preset is taken over or a download is accepted and can be
        // saved. A refusal or a model already there leaves none.
        const bool saves = row.preset || (row.accept && !row.broken_save);
        EXPECT_EQ(fs::exists(config_path()), saves);
        if (saves) {
            EXPECT_EQ(saved().lang, row.lang_after);
        }
        const std::string failed = "Не удалось сохранить выбранную модель: ";
        // Both sides are truth values: the message must open the output in the failing row and
        // must not in the others.
        EXPECT_EQ(console.out().rfind(failed, 0) == 0, row.broken_save) << console.out();
    }
}

// ---- Inside an application that exists ----------------------------------------------------

TEST_F(Startup, AnExistingApplicationGetsTheWindowAndTheStatusAtOnce) {
    // A model and saved settings are put in place, because a missing model would bring up the
    // download dialog first.
    install(testkit::RU_SMALL);
    config::save_config(settings(), config_path());
    {
        QWidget sized;
        // Differs from the 1000 by 760 expected below, so a window that restored the stored
        // geometry would be noticed.
        sized.resize(820, 700);
        QSettings().setValue("window/geometry", sized.saveGeometry());
    }
    // Read back through QSettings, so that the comparison at the end is between two values that
    // took the same path.
    const QByteArray stored = QSettings().value("window/geometry").toByteArray();
    // Returns with the window still open: the event loop belongs to the application that exists,
    // and the start must not wait for it.
    EXPECT_EQ(gui_qt::main(std::nullopt, quiet()), 0);
    MainWindow* win = started_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->size(), QSize(1000, 760));
    // Neither restored nor saved in this kind of start; the last check confirms it after the
    // window is closed.
    EXPECT_FALSE(win->_remember_geometry);
    // The lock went with the start's return.
    single_instance::SingleInstance next;
    // Succeeds only if the start has let go of the lock, although its window is still open.
    EXPECT_TRUE(next.acquire());
    next.release();
    win->close();
    // Lets the events of the closing run, so that a late write of the geometry would show below.
    pump(50);
    EXPECT_EQ(started_window(), nullptr);
    EXPECT_EQ(QSettings().value("window/geometry").toByteArray(), stored);
}

} // namespace
