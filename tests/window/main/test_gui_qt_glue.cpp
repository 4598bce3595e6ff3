// The main window's glue, offscreen: the release check against the local HTTPS server, the
// About window's check and download, the settings dialog's outcome and callbacks, the problem
// report and the output folder (every opened address caught).
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/https_server.h"
#include "support/model_window.h"
#include "support/sound_server.h"
#include "support/url_catcher.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTextBrowser>
#include <QUrl>

#include <atomic>
#include <memory>
#include <string>

using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// GoogleTest takes ownership of a registered environment, sets them up in registration order and
// tears them down in reverse. The Qt application therefore exists before the sound server starts
// and is still there when that server is torn down.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Comparing UTF-8 std::strings lets a failed expectation print readable text.
std::string u8(const QString& text) {
    return text.toStdString();
}

// The content type says JSON whatever the body holds, so a route can also serve a broken answer
// under the right header. A delay keeps a check running long enough for a test to act meanwhile.
testkit::HttpResponse json(int status, std::string body, int delay_ms = 0) {
    testkit::HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.delay_ms = delay_ms;
    return r;
}

// The tag must begin with one letter before the number, because substr(1) cuts it off: "v99.0.0"
// names the archive Talvoria-99.0.0-win64.zip, while html_url keeps the whole tag. An empty tag
// would throw. The extra braces around the asset make "assets" an array of one object.
std::string release(const std::string& tag, const std::string& body, const std::string& asset_url) {
    return nlohmann::json{{"tag_name", tag},
                          {"html_url", "https://example.org/releases/" + tag},
                          {"body", body},
                          {"assets",
                           {{{"name", "Talvoria-" + tag.substr(1) + "-win64.zip"},
                             {"browser_download_url", asset_url}}}}}
        .dump();
}

// The release check goes to the local HTTPS server's `path`; every check is counted.
class Updates : public testkit::ModelWindowTest {
protected:
    // The workers end first: a check still running talks to the fixture's server, and the base
    // class must not clear up underneath it.
    void TearDown() override {
        qt_workers::wait_for_tasks();
        ModelWindowTest::TearDown();
    }

    // Builds on the quiet services and replaces just the update check. The address and the CA file
    // are copied into the lambdas, since these run after this function has returned.
    std::unique_ptr<MainWindow> window(config::Config cfg, const std::string& path) {
        gui_qt::Services services = quiet();
        const std::string url = server.url(path);
        const std::string ca = server.ca_file().string();
        // The count rises when the window asks for a task, before a request goes out, so a test
        // can read it straight after the call without waiting for the server.
        services.update_check = [this, url, ca](const std::string& version) {
            ++checks;
            // The task hands its fetcher the address it would normally ask; that one is ignored
            // for the local route. The server's CA file goes along so that its certificate can be
            // verified.
            return std::make_shared<qt_workers::UpdateCheckTask>(
                version, 4.0, [url, ca](const std::string&, double timeout) {
                    return updater::_get_json(url, timeout, ca);
                });
        };
        auto win = make(std::move(cfg), std::move(services));
        win->show();
        return win;
    }
    // True as soon as the window holds no task, which is also the case when none was started. A
    // test that expects a check must therefore look at the count or the state too.
    static bool ended(MainWindow& win) {
        return settle([&] { return !win._update_task; }, 15000);
    }

    testkit::HttpsServer server;
    // One counter serves the whole fixture, so a test that builds several windows sets it back to
    // zero before each.
    std::atomic<int> checks{0};
};

} // namespace

// ---- Problem report -------------------------------------------------------------------------

TEST(IssueReport, TitleAndBodyAreFormEncodedAfterTheIssueForm) {
    // Spaces become "+", the brackets %5B and %5D, the dash its three UTF-8 bytes and a line break
    // %0A. The title ends in "+" because a space follows the dash, leaving the place for the
    // user's own words.
    EXPECT_EQ(gui_qt::_issue_url("0.1.0", "Linux #1 SMP Debian 6.1", "x86_64"),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+0.1.0+%E2%80%94+"
              "&body=Talvoria+0.1.0%0ALinux+%231+SMP+Debian+6.1%0Ax86_64%0A%0A");
    // No processor named: the block loses its empty last line, the two line breaks stay.
    EXPECT_EQ(gui_qt::_issue_url("2.0.0-rc.1", "Windows 10.0.19045", ""),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+2.0.0-rc.1+%E2%80%94+"
              "&body=Talvoria+2.0.0-rc.1%0AWindows+10.0.19045%0A%0A");
    // Characters kept as they are, and the rest as UTF-8 bytes in capitals.
    EXPECT_EQ(gui_qt::_issue_url("a~b_c", "Ядро &=+?/", " "),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+a~b_c+%E2%80%94+"
              "&body=Talvoria+a~b_c%0A%D0%AF%D0%B4%D1%80%D0%BE+%26%3D%2B%3F%2F%0A%0A");
}

// ---- Release check ----------------------------------------------------------------------------

TEST_F(Updates, TheAutomaticCheckRunsOnlyWhenADayHasPassed) {
    // An old release, so a check that runs ends as "latest" and not as "available".
    server.route("/latest", json(200, release("v0.0.1", "", "https://example.org/a.zip")));
    // Read once for the whole table, so the ages in the rows are counted from this moment and grow
    // while the rows run.
    const double now = gui_qt::_wall_now();
    struct Row {
        const char* what;
        std::optional<double> last;
        int expected;
    };
    // The first row has one second to spare: at 86399 seconds the check is not due, at 86400 it
    // is. It stands first so that little time has passed since the clock was read. A time in the
    // future gives a negative age, which is not due either.
    for (const Row& row :
         {Row{"a second short of a day", now - 86399, 0},
          Row{"a time still to come", now + 3600, 0}, Row{"a whole day", now - 86400, 1}}) {
        SCOPED_TRACE(row.what);
        checks = 0;
        config::Config cfg = settings();
        cfg.last_update_check = row.last;
        auto win = window(cfg, "/latest");
        // Called directly, so that the row need not wait for the check the window makes by itself
        // after it is built.
        win->check_updates_silent();
        EXPECT_EQ(checks, row.expected);
        // With no check started this returns at once and the state is still "unknown".
        ASSERT_TRUE(ended(*win));
        EXPECT_EQ(win->update_state(), row.expected ? "latest" : "unknown");
    }
    // Never checked: the window asks by itself shortly after it is built.
    checks = 0;
    auto win = window(settings(), "/latest");
    // Both conditions are needed: before the delayed check begins there is no task either, and an
    // empty task alone would end the wait too early.
    EXPECT_TRUE(settle([&] { return checks == 1 && !win->_update_task; }, 10000));
    EXPECT_EQ(win->update_state(), "latest");
    ASSERT_TRUE(saved().last_update_check);
    // The tolerance covers the wait above, which may take up to ten seconds.
    EXPECT_NEAR(*saved().last_update_check, gui_qt::_wall_now(), 30.0);
}

TEST_F(Updates, ANewerReleaseIsAnnouncedAndItsArchiveOffered) {
    // Six lines of notes are two more than the dialog shows: it lists up to "four" and must
    // announce the other 2.
    server.route("/latest",
                 json(200, release("v99.0.0", "- one\n- two\n- three\n- four\n- five\n- six\n",
                                   "https://example.org/Talvoria-99.0.0-win64.zip")));
    config::Config cfg = settings();
    // A check recorded just now keeps the automatic one from being due, so the check seen here is
    // the one started by hand, which does not look at the date.
    cfg.last_update_check = gui_qt::_wall_now();
    auto win = window(cfg, "/latest");
    win->_start_update_check();
    ASSERT_TRUE(ended(*win));
    EXPECT_EQ(win->update_state(), "available");
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("update.available", {{"version", "99.0.0"}})));
    EXPECT_EQ(u8(win->act_about->text()), u8(en("menu.about_update", {{"version", "99.0.0"}})));
    ASSERT_TRUE(saved().last_update_check);
    EXPECT_GT(*saved().last_update_check, *cfg.last_update_check);

    testkit::UrlCatcher opened;
    bool looked = false;
    // Registered before the menu entry is triggered, because the dialog is modal and trigger()
    // returns after it has closed. The expectations inside run while it is open.
    const testkit::AnswerOf<qt_about::AboutDialog> about([&](qt_about::AboutDialog& shown) {
        qt_about::AboutDialog* dialog = &shown;
        looked = true;
        EXPECT_EQ(u8(dialog->update_status->text()),
                  u8(en("about.update_available", {{"version", "99.0.0"}})));
        const QString notes = dialog->update_notes->toPlainText();
        EXPECT_NE(notes.indexOf("four"), -1) << u8(notes);
        EXPECT_EQ(notes.indexOf("five"), -1) << u8(notes);
        EXPECT_NE(
            dialog->update_more->text().indexOf(en("about.update_notes_more", {{"count", 2}})), -1);
        testkit::WindowTest::screenshot(*dialog, QStringLiteral("about-update-available.png"));
        dialog->download_btn->click();
        // Without this the dialog would stay open and trigger() would not return.
        dialog->accept();
    });
    win->act_about->trigger();
    // Had the dialog not appeared, its expectations would have been skipped without a word; this
    // flag turns that into a failure.
    EXPECT_TRUE(looked);
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(u8(opened.urls[0]), "https://example.org/Talvoria-99.0.0-win64.zip");

    // An address that is no https one never reaches the desktop: the https release page does,
    // and without one nothing does.
    win->_update->download_url = "file:///etc/passwd";
    win->_on_update_download_clicked();
    win->_update->download_url = "http://example.org/a.zip";
    win->_on_update_download_clicked();
    win->_update->url = "http://example.org/releases/v99.0.0";
    win->_on_update_download_clicked();
    EXPECT_EQ(opened.urls.size(), 3u);
    EXPECT_EQ(u8(opened.urls[1]), "https://example.org/releases/v99.0.0");
    EXPECT_EQ(u8(opened.urls[2]), "https://example.org/releases/v99.0.0");
    // Nor is such a page offered as the link to the rest of the notes.
    EXPECT_TRUE(win->_about_update_state().more_url.empty());
}

TEST_F(Updates, NoNewerReleaseOrAFailedCheckShowsNoBox) {
    server.route("/same", json(200, release("v" + brand::VERSION(), "- x", "https://e.org/a.zip")));
    server.route("/broken", json(500, "oops"));
    server.route("/junk", json(200, "this is no JSON"));
    server.route("/forbidden", json(403, "{}"));
    // The same status and body as /forbidden; the header saying that no requests remain is what
    // turns a refusal into a rate limit. Status 429 needs no such header.
    testkit::HttpResponse limited = json(403, "{}");
    limited.headers.emplace_back("X-RateLimit-Remaining", "0");
    server.route("/limited", limited);
    server.route("/toomany", json(429, "{}"));
    // A row that names no sentence gets the one for an unusable answer. For /same it is not looked
    // at, as nothing is said there.
    struct Row {
        std::string path;
        std::string state;
        bool said;
        // The server answered both times: what it said could not be used.
        const char* sentence = "error.net_bad_answer";
    };
    for (const Row& row :
         {Row{"/same", "latest", false}, Row{"/broken", "error", true}, Row{"/junk", "error", true},
          // It answered and refused: no connection was refused.
          Row{"/forbidden", "error", true, "error.net_refused"},
          // It answered that it takes no more requests for now.
          Row{"/limited", "error", true, "error.net_rate_limited"},
          Row{"/toomany", "error", true, "error.net_rate_limited"}}) {
        SCOPED_TRACE(row.path);
        testkit::ConsoleCapture console;
        // A box that appears is dismissed and recorded, so an unwanted one fails the expectation
        // below instead of blocking the test.
        testkit::Boxes boxes(testkit::Boxes::escape());
        config::Config cfg = settings();
        // A moment long past, which any newly stored time must exceed.
        cfg.last_update_check = 1.0;
        auto win = window(cfg, row.path);
        win->_start_update_check();
        ASSERT_TRUE(ended(*win));
        // Gives events still queued after the check a chance to run, so that a late box would be
        // seen.
        pump(100);
        EXPECT_EQ(win->update_state(), row.state);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_EQ(u8(win->act_about->text()), u8(en("menu.about")));
        // The two sides must agree: the line is there for the failures and absent for the
        // successful check.
        EXPECT_EQ(console.out().find("Не удалось проверить обновления: ") != std::string::npos,
                  row.said)
            << console.out();
        if (row.said) {
            // What failed and what to do; the console's Russian stays on the console.
            const QString shown = win->_update_status_text();
            EXPECT_TRUE(shown.startsWith(en(row.sentence))) << u8(shown);
            EXPECT_FALSE(shown.contains(QRegularExpression(QStringLiteral("[А-Яа-я]"))))
                << u8(shown);
        }
        // A failed check stores its time as well, so it too puts off the next automatic check by a
        // day.
        ASSERT_TRUE(saved().last_update_check);
        EXPECT_GT(*saved().last_update_check, 1.0);
    }
}

TEST_F(Updates, TheCheckButtonSharesARunningCheckAndComesBack) {
    // The answer is held back for 1500 ms, so the check is still under way when the dialog opens
    // and its button is clicked.
    server.route("/slow",
                 json(200, release("v" + brand::VERSION(), "", "https://e.org/a.zip"), 1500));
    config::Config cfg = settings();
    cfg.last_update_check = gui_qt::_wall_now();
    auto win = window(cfg, "/slow");
    win->_start_update_check();
    ASSERT_EQ(checks, 1);
    bool looked = false;
    const testkit::AnswerOf<qt_about::AboutDialog> about([&](qt_about::AboutDialog& shown) {
        qt_about::AboutDialog* dialog = &shown;
        looked = true;
        // The window already holds a task, so the click joins it: the count stays at 1 and the
        // dialog shows the checking state.
        dialog->check_btn->click();
        EXPECT_EQ(checks, 1) << "the running check serves";
        EXPECT_FALSE(dialog->check_btn->isEnabled());
        EXPECT_EQ(u8(dialog->check_btn->text()), u8(en("about.update_checking")));
        EXPECT_EQ(u8(dialog->update_status->text()), u8(en("about.update_checking")));
        // Waiting inside the open dialog lets the end of the check reach it, which is what brings
        // the button and its text back.
        EXPECT_TRUE(settle([&] { return !win->_update_task; }, 15000));
        EXPECT_TRUE(dialog->check_btn->isEnabled());
        EXPECT_EQ(u8(dialog->check_btn->text()), u8(en("about.update_check")));
        EXPECT_EQ(u8(dialog->update_status->text()),
                  u8(en("about.update_latest", {{"version", brand::VERSION()}})));
        // Asked again: a new check.
        dialog->check_btn->click();
        EXPECT_EQ(checks, 2);
        EXPECT_TRUE(settle([&] { return !win->_update_task; }, 15000));
        dialog->accept();
    });
    win->act_about->trigger();
    EXPECT_TRUE(looked);
}

// ---- The settings dialog, its callbacks and the desktop -----------------------------------------

namespace {

class Glue : public testkit::ModelWindowTest {
protected:
    void TearDown() override {
        qt_workers::wait_for_tasks();
        ModelWindowTest::TearDown();
    }

    // A window whose settings dialog acts as `act` and answers its result.
    std::unique_ptr<MainWindow> window(std::function<bool(config::Config&)> act,
                                       config::Config cfg = {}) {
        gui_qt::Services services = quiet();
        services.dialogs.settings = [this, act](config::Config& edited, i18n::Translator,
                                                QWidget* parent, std::function<void()>,
                                                qt_settings::MicTest, qt_settings::Page) {
            ++opened;
            // The dialog must be handed a parent window.
            EXPECT_NE(parent, nullptr);
            return act(edited);
        };
        // A config without a model directory is replaced whole, and other fields set on it are
        // lost. A test with fields of its own starts from settings(), as the output folder test
        // does.
        if (!cfg.model_dir)
            cfg = settings();
        auto win = make(std::move(cfg), std::move(services));
        win->show();
        return win;
    }

    int opened = 0;
};

} // namespace

TEST_F(Glue, AcceptedSettingsAreSavedAndTheWindowSpeaksTheirLanguage) {
    auto win = window([](config::Config& cfg) {
        cfg.ui_lang = "ru";
        return true;
    });
    // Emptied here once the first frame's lists are in, so that a refill shows.
    ASSERT_TRUE(settle([&] { return win->_devices_listed; }, 30000));
    win->mic_card->device_box->clear();
    win->act_prefs->trigger();
    EXPECT_EQ(opened, 1);
    // Read right after trigger(), so the settings must be on disk before the action returns.
    EXPECT_EQ(saved().ui_lang, "ru");
    EXPECT_EQ(win->btn_record->text(), ru("btn.start_record"));
    EXPECT_EQ(win->statusBar()->currentMessage(), ru("settings.saved"));
    // The lists come from a worker, the default entry named in the new language.
    ASSERT_TRUE(settle([&] { return win->mic_card->device_box->count() > 0; }, 30000));
    EXPECT_EQ(win->mic_card->device_box->itemText(0), ru("label.default_device"));
}

TEST_F(Glue, ACancelledDialogRefillsOnlyThePickers) {
    auto win = window([this](config::Config&) {
        // What the dialog downloaded stays, whatever it ends with.
        install(testkit::EN_US_SMALL);
        return false;
    });
    // The language is missing before the dialog opens, so finding it afterwards shows that the
    // picker was refilled.
    ASSERT_EQ(win->lang_box->findData(QStringLiteral("en-us")), -1);
    ASSERT_TRUE(settle([&] { return win->_devices_listed; }, 30000));
    win->mic_card->device_box->clear();
    win->act_prefs->trigger();
    EXPECT_NE(win->lang_box->findData(QStringLiteral("en-us")), -1);
    EXPECT_EQ(win->btn_record->text(), en("btn.start_record"));
    EXPECT_TRUE(win->statusBar()->currentMessage().isEmpty());
    // An empty box means something only after every worker has ended and its queued results have
    // been delivered; checked sooner, a refill on its way would go unnoticed.
    ASSERT_TRUE(qt_workers::wait_for_tasks(30000));
    pump(100);
    EXPECT_EQ(win->mic_card->device_box->count(), 0) << "the devices are left alone";
}

TEST_F(Glue, ASaveThatFailsIsToldInTheLanguageJustChosen) {
    auto win = window([](config::Config& cfg) {
        cfg.ui_lang = "ru";
        return true;
    });
    pump(100);
    // The settings file's place is taken by a directory.
    std::filesystem::remove(config_path());
    // The directory is given an entry of its own, so it can be neither overwritten by a file nor
    // removed as an empty one.
    std::filesystem::create_directories(config_path() / "taken");
    testkit::Boxes boxes(testkit::Boxes::escape());
    win->act_prefs->trigger();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, ru("error.title"));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    // Plain text keeps the path and the system's message from being read as markup.
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    // What failed and what to do, then the system's reason.
    const QString sentence = ru("settings.save_failed", {{"path", config_path().string()}});
    EXPECT_TRUE(boxes.seen[0].text.startsWith(sentence + "\n\n")) << u8(boxes.seen[0].text);
    // The 2 stands for the two line breaks: a reason must follow them.
    EXPECT_GT(boxes.seen[0].text.size(), sentence.size() + 2);
    EXPECT_NE(win->statusBar()->currentMessage(), ru("settings.saved"));
    // The choices hold in memory all the same.
    EXPECT_EQ(win->btn_record->text(), ru("btn.start_record"));
}

TEST_F(Glue, WarmingUpFromTheSettingsJoinsARunningLoad) {
    // The model's graph is held back until feed() below, so the load is still running when the
    // settings ask for one.
    const auto graph = install_piped(testkit::RU_SMALL);
    auto win = window([](config::Config&) { return false; });
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }, 10000));
    // Keeps the pointer, so that the comparison below is about the identity of the task and not
    // about its state.
    const auto running = win->_warm_task;
    win->_warm_from_settings();
    EXPECT_EQ(win->_warm_task, running) << "the same load, not a second one";
    graph->feed();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_EQ(win->_model_lang, "ru/small");
}

TEST_F(Glue, TheMicrophoneTestHearsTheVirtualMicrophone) {
    install(testkit::RU_SMALL);
    auto win = window([](config::Config&) { return false; });
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    std::vector<std::string> results;
    std::vector<errors::Failure> failures;
    const auto on_result = [&](const QString& text) { results.push_back(u8(text)); };
    const auto on_failed = [&](const errors::Failure& failure) { failures.push_back(failure); };

    // The word is already being played when the test starts to listen.
    testkit::Player player(testkit::shared_speech_model().say({"привет"}, 0.3));
    win->_test_microphone("", on_result, on_failed);
    // Two results come in order: first the signal level, then the recognised words.
    ASSERT_TRUE(settle([&] { return results.size() == 2; }, 20000));
    EXPECT_TRUE(player.wait());
    EXPECT_TRUE(results[0].starts_with("Уровень сигнала: ")) << results[0];
    // The prefix alone would also match silence; a level above zero shows that sound arrived.
    EXPECT_NE(results[0], "Уровень сигнала: 0%");
    EXPECT_EQ(results[1], "Услышано: «привет»");
    EXPECT_TRUE(failures.empty());

    // An index that is no input: told at once, nothing starts.
    ASSERT_TRUE(qt_workers::wait_for_tasks(10000));
    win->_test_microphone("4242", on_result, on_failed);
    // Read without waiting: the failure is reported before _test_microphone returns.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_FALSE(failures[0].message.empty());
    EXPECT_EQ(failures[0].cause, errors::Cause::sound_device_gone);
    EXPECT_TRUE(qt_workers::wait_for_tasks(0));
    // A result delivered late would show up here; the count must still be the two from before.
    pump(200);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(Glue, TheReportAndTheOutputFolderOpenOnTheDesktopAndAFolderNotMadeIsTold) {
    // A plain file where a directory is needed: no folder can be made below it, whatever the
    // user's rights.
    const std::filesystem::path blocker = dir() / "a-file";
    testkit::write_file(blocker, "x");
    config::Config cfg = settings();
    // Neither "made" nor "here" exists yet, so the action has to create both levels.
    cfg.output_dir = (dir() / "made" / "here").string();
    auto win = window([](config::Config&) { return false; }, cfg);
    testkit::UrlCatcher opened;
    win->act_report->trigger();
    ASSERT_EQ(opened.urls.size(), 1u);
    // The caught address is brought back to its fully encoded form, so the comparison does not
    // depend on how it was written down.
    const std::string report = QUrl(opened.urls[0]).toString(QUrl::FullyEncoded).toStdString();
    EXPECT_TRUE(report.starts_with(updater::ISSUES_URL() + "/new?title=%5Bbug%5D+" +
                                   brand::VERSION() + "+%E2%80%94+&body=Talvoria+"))
        << report;
    EXPECT_TRUE(report.ends_with("%0A%0A")) << report;
    // The system line names the kernel as uname(1) does: its name, release and version.
    const std::string encoded = report.substr(report.find("&body=") + 6);
    // "+" is turned into a space before the percent codes are decoded. The other way round, a real
    // plus sign sent as %2B would become a space too.
    const QString body =
        QUrl::fromPercentEncoding(QByteArray::fromStdString(encoded).replace('+', ' '));
    // Runs uname with one option and keeps the first line of its output, without the line break.
    const auto word = [](const char* option) {
        const testkit::RunResult r = testkit::run({"uname", option});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };
    const QStringList body_lines = body.split(QLatin1Char('\n'));
    // Stops the test here if the body is too short, since the second line is read by index next.
    ASSERT_GE(body_lines.size(), 2);
    EXPECT_EQ(body_lines[1].toStdString(), word("-s") + " " + word("-r") + " " + word("-v"));

    win->act_out_dir->trigger();
    EXPECT_TRUE(std::filesystem::is_directory(dir() / "made" / "here"));
    ASSERT_EQ(opened.urls.size(), 2u);
    EXPECT_EQ(
        opened.urls[1],
        QUrl::fromLocalFile(QString::fromStdString((dir() / "made" / "here").string())).toString());

    // A folder that cannot be made: nothing to open, and the window says so and why.
    win->cfg.output_dir = (blocker / "below").string();
    testkit::Boxes boxes([](QMessageBox& box) {
        EXPECT_TRUE(box.grab().save(QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                                        .filePath(QStringLiteral("out-dir-unmade.png"))));
        // Closes the box after its picture is taken, so that trigger() can return.
        box.accept();
    });
    win->act_out_dir->trigger();
    EXPECT_EQ(opened.urls.size(), 2u) << "nothing to open";
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, en("error.title"));
    // The text begins with the translated sentence, holding the path and a general reason, and
    // ends with the system's own message for a path component that is not a directory.
    EXPECT_TRUE(boxes.seen[0].text.startsWith(
        en("error.out_dir_unmade", {{"path", i18n::isolate((blocker / "below").string())},
                                    {"reason", en("write.not_writable").toStdString()}})))
        << u8(boxes.seen[0].text);
    EXPECT_TRUE(boxes.seen[0].text.endsWith(
        QString::fromStdString(std::make_error_code(std::errc::not_a_directory).message())))
        << u8(boxes.seen[0].text);
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
}
