// The main window's model handling in-process, offscreen, with real loads of the synthetic
// model through libvosk: the warm-up and its reports, the model check for a job, the download
// offer against the HTTPS test server, and the busy state that every way out ends.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "support/console_capture.h"
#include "support/gui.h"
#include "support/model_host.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;
using testkit::Boxes;
using testkit::CaptionTrail;

namespace {

// The initializer runs before main, so the environment is registered before the tests start and
// the application object exists by the time a test builds a window. GoogleTest takes ownership of
// the pointer and deletes it; nothing here may.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

// Helpers that read the window as a user would see it. The tests share one pattern: start or join
// a load, let the event loop run through settle or pump, then compare caption, status line and
// buttons with the expected texts.
class Models : public testkit::ModelWindowTest {
protected:
    // Asks isHidden rather than isVisible: a child of a window that was not shown is not visible,
    // yet not hidden either, and many tests here leave out show().
    static bool shown(QWidget* widget) { return !widget->isHidden(); }
    // A hidden label may still hold its last text, so hiding counts as an empty caption. Comparing
    // the result with QString() therefore checks that nothing is on display.
    static QString caption(MainWindow& win) {
        return win.elapsed->isHidden() ? QString() : win.elapsed->text();
    }
    // The search resumes one character after the last hit, so overlapping hits count too: "aa"
    // occurs twice in "aaa". The console lines looked for here do not overlap themselves, so for
    // them this is the number of lines printed.
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // Idle means no progress bar and both ways of starting a job open. These are EXPECT checks, so
    // a failure reports whichever parts are wrong, and the text in where tells which step or row
    // it came from.
    static void expect_idle(MainWindow& win, const std::string& where) {
        EXPECT_FALSE(shown(win.progress)) << where;
        EXPECT_TRUE(win.btn_record->isEnabled()) << where;
        EXPECT_TRUE(win.btn_file->isEnabled()) << where;
    }
    // Waits until the warm-up's load is inside the engine for more than a second.
    static bool held_past_a_second(MainWindow& win, const std::string& key) {
        // The caption has to match the one-second text exactly, so this must be called early in a
        // load: a caption already showing another number does not satisfy it, and the wait would
        // run out after 30 s and return false.
        return settle(
            [&] {
                return caption(win) == en("status.loading_wait", {{"name", key}, {"sec", 1}});
            },
            30000);
    }
};

// ---- Numbers -------------------------------------------------------------------------------

TEST(LoadTime, StoredRoundedStatusCutConsoleRounded) {
    // One measured length and its three forms: the stored value has one decimal, sec drops the
    // fraction, and the console text is rounded to whole seconds.
    struct Row {
        double elapsed;
        double stored;
        long long sec;
        std::string console;
    };
    // The halves show ties going to the even digit: 2.5 prints as 2 and 3.5 as 4, and 1.25 is
    // stored as 1.2. In 0.05 the nearest double lies just above the tie, so it is stored as 0.1.
    // The rows 2.96 and 59.96 prove that sec is cut from the measured length, not from the stored
    // one, which would give 3 and 60.
    const std::vector<Row> rows = {
        {2.96, 3.0, 2, "3"},     {2.5, 2.5, 2, "2"},  {3.5, 3.5, 3, "4"},
        {1.25, 1.2, 1, "1"},     {0.04, 0.0, 0, "0"}, {0.05, 0.1, 0, "0"},
        {59.96, 60.0, 59, "60"}, {0.0, 0.0, 0, "0"},  {90.44, 90.4, 90, "90"},
    };
    for (const Row& row : rows) {
        const gui_qt::LoadTime got = gui_qt::_load_time(row.elapsed);
        // The comparison allows for a few units in the last place, since a tenth such as 1.2 has
        // no exact binary form.
        EXPECT_DOUBLE_EQ(got.stored, row.stored) << row.elapsed;
        EXPECT_EQ(got.sec, row.sec) << row.elapsed;
        EXPECT_EQ(got.console, row.console) << row.elapsed;
    }
}

// ---- Warm-up --------------------------------------------------------------------------------

TEST_F(Models, WarmUpShowsEveryPhaseThenTheReadyModel) {
    // With the piped graph the load stays unfinished until feed() is called, so the loading phase
    // lasts as long as the checks need it.
    const auto graph = install_piped(testkit::RU_SMALL);
    // Has to exist before the window does, or the line that announces the background load could be
    // printed before the capture begins.
    testkit::ConsoleCapture console;
    auto win = make(settings());
    win->show();
    // Attached before the event loop runs for the first time in this test, so that the short
    // "checking" phase is recorded as well.
    CaptionTrail trail(*win);
    ASSERT_TRUE(held_past_a_second(*win, "ru/small")) << console.out();

    EXPECT_EQ(count(console.out(), "Загружаю модель в фоне: ru/small — приложением можно "
                                   "пользоваться.\n"),
              1)
        << console.out();
    EXPECT_EQ(win->status->text(), en("status.warming_short", {{"name", "ru/small"}}));
    const QStringList& seen = trail.now();
    // indexOf gives -1 for a caption that was not seen. The first check demands 0 or more and the
    // next two a strictly greater index, so together they prove that the three captions appeared,
    // and in this order.
    const auto checking = seen.indexOf(en("status.checking"));
    const auto loading = seen.indexOf(en("status.loading_model", {{"name", "ru/small"}}));
    const auto waiting =
        seen.indexOf(en("status.loading_wait", {{"name", "ru/small"}, {"sec", 1}}));
    EXPECT_GE(checking, 0) << seen.join(" | ").toStdString();
    EXPECT_GT(loading, checking) << seen.join(" | ").toStdString();
    EXPECT_GT(waiting, loading) << seen.join(" | ").toStdString();
    EXPECT_TRUE(shown(win->progress));
    EXPECT_FALSE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_file->isEnabled());
    // These checks must stand before feed(): after it the load may end as soon as the loop runs.
    EXPECT_EQ(win->warmup_state(), "loading");
    screenshot(*win, "main-window-loading.png");

    // Lets the engine read the rest of the graph. The load completes on its own thread, so the
    // window reports it only while settle keeps the loop turning.
    graph->feed();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_EQ(caption(*win), QString());
    expect_idle(*win, "ready");
    EXPECT_EQ(win->_model_lang, "ru/small");

    // The length went into the settings file with one decimal; the status cut it, the
    // console rounded it.
    const std::optional<double> stored = saved().model_load_time;
    ASSERT_TRUE(stored);
    // The load was held until the caption reached one second, so a shorter stored length would
    // mean that the clock was started too late.
    EXPECT_GE(*stored, 1.0);
    EXPECT_DOUBLE_EQ(*stored, std::round(*stored * 10) / 10);
    // The stored length is rounded and the status is cut from the raw one, so they can differ by
    // one. A load of 1.96 s is stored as 2.0, which makes near 2, while the status says 1; 2.04 s
    // is stored as 2.0 too, and the status says 2.
    const long long near = static_cast<long long>(*stored);
    EXPECT_TRUE(win->status->text() == en("status.warm_usually", {{"sec", near}}) ||
                win->status->text() == en("status.warm_usually", {{"sec", near - 1}}))
        << win->status->text().toStdString();
    std::smatch m;
    // Kept in a named string because the match holds iterators into it, and m[1] is read after the
    // search has returned.
    const std::string out = console.out();
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("Модель ru/small готова за (\\d+) с — запись начнётся сразу\\.\n")))
        << out;
    // Both numbers come from the same raw length, rounded separately. 2.46 s is stored as 2.5 and
    // printed as 2, half a second apart, and no length can drive them further apart. The tiny
    // addition absorbs floating-point error.
    EXPECT_LE(std::abs(std::stod(m[1]) - *stored), 0.5 + 1e-9);
}

// ---- The model for a job ----------------------------------------------------------------------

TEST_F(Models, HeldModelIsHandedOverBeforeTheCallReturns) {
    install(testkit::RU_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    const QString before = win->status->text();
    // Starts after the warm-up has finished, so its lines stay out and an empty capture means that
    // the calls below printed nothing.
    testkit::ConsoleCapture console;
    engine::ModelPtr got;
    win->_ensure_model([&](engine::ModelPtr model) { got = std::move(model); });
    // Checked without running the event loop in between, which is what proves that the
    // continuation ran inside the call.
    ASSERT_TRUE(got);
    // The pointers are compared, not the contents: the job gets the very model the window holds,
    // not a second copy read from disk.
    EXPECT_EQ(got, win->_model);
    expect_idle(*win, "held");
    EXPECT_EQ(caption(*win), QString());
    EXPECT_EQ(win->status->text(), before);
    EXPECT_EQ(console.out(), "");

    // The one way a load starts answers the same, without a line or a new token.
    const int token = win->_warm_token;
    engine::ModelPtr again;
    win->_start_load("ru", "small", [&](engine::ModelPtr model) { again = std::move(model); });
    EXPECT_EQ(again, win->_model);
    // A new load raises this number by one, so an unchanged token shows that the request was
    // answered from the held model.
    EXPECT_EQ(win->_warm_token, token);
    EXPECT_EQ(console.out(), "");
}

// The window keeps one waiting continuation, not a queue. A second request for the model being
// loaded joins the running task and replaces the first asker, who is then not called at all.
TEST_F(Models, AskingTwiceDuringTheSameLoadJoinsItAndOnlyTheLastAskerGetsTheModel) {
    const auto graph = install_piped(testkit::RU_SMALL);
    testkit::ConsoleCapture console;
    auto win = make(settings());
    // The warm-up starts once the loop runs, not in the constructor. Without this wait
    // _ensure_model would meet no load to join and the test would check something else.
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }));
    // Kept to compare the pointer after the second request: the same task means that the load was
    // joined, not restarted.
    const auto task = win->_warm_task;
    int first = 0, second = 0;
    win->_ensure_model([&](engine::ModelPtr) { ++first; });
    // Read directly after the call: joining a load shows the busy state at once, before the loop
    // has run again.
    EXPECT_EQ(caption(*win), en("status.checking"));
    EXPECT_TRUE(shown(win->progress));
    EXPECT_FALSE(win->btn_record->isEnabled());
    win->_ensure_model([&](engine::ModelPtr model) {
        EXPECT_TRUE(model);
        ++second;
    });
    EXPECT_EQ(win->_warm_task, task);
    graph->feed();
    ASSERT_TRUE(settle([&] { return second > 0; }, 30000));
    // Leaves time for a stray extra call to arrive. Without it the counts below could be right
    // merely because they were read too early.
    pump(200);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(count(console.out(), "Загружаю модель в фоне: "), 1) << console.out();
    expect_idle(*win, "ready");
}

// The waiting slot is overwritten even by a request that brings no continuation, so the earlier
// job is dropped when the same load is asked for without one.
TEST_F(Models, JoiningWithoutAContinuationLeavesNoneWaiting) {
    const auto graph = install_piped(testkit::RU_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }));
    int called = 0;
    win->_start_load("ru", "small", [&](engine::ModelPtr) { ++called; });
    // Same key as the running load, so this joins it, and the missing third argument empties the
    // slot that the line above filled.
    win->_start_load("ru", "small");
    graph->feed();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    pump(100);
    EXPECT_EQ(called, 0);
}

// Cancelling does not interrupt the engine: it goes on reading the old graph on its thread. What
// must hold is that its result, when it comes, alters neither the held model, nor the status, nor
// the buttons.
TEST_F(Models, AnotherModelCancelsTheRunningLoadWhoseLateResultChangesNothing) {
    const auto graph = install_piped(testkit::RU_SMALL);
    // Installed as plain files, so this load can finish while the piped Russian one is still stuck
    // in the engine.
    install(testkit::EN_US_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(held_past_a_second(*win, "ru/small"));
    int ru_called = 0;
    win->_ensure_model([&](engine::ModelPtr) { ++ru_called; });

    // The pickers move on without the pick handling, as the settings dialog moves them.
    {
        const QSignalBlocker quiet(win->lang_box);
        win->lang_box->setCurrentIndex(win->lang_box->findData("en-us"));
    }
    const int token = win->_warm_token;
    engine::ModelPtr en_model;
    win->_ensure_model([&](engine::ModelPtr model) { en_model = std::move(model); });
    // One step, taken within the call: from here on the window waits for the new key, and ru/small
    // is no longer the load it expects.
    EXPECT_EQ(win->_warm_token, token + 1);
    EXPECT_EQ(win->_warm_key, "en-us/small");
    ASSERT_TRUE(settle([&] { return en_model != nullptr; }, 30000));
    // Taken after the English model has arrived and before the old load is released, so any
    // difference later can come only from the late result.
    const QString status = win->status->text();

    // The engine finishes reading the old model; nothing of it reaches the window.
    graph->feed();
    // Long enough for the old load to end and to report. If this were too short, the checks below
    // would pass without the late result having come at all.
    pump(2500);
    EXPECT_EQ(ru_called, 0);
    EXPECT_EQ(win->_model, en_model);
    EXPECT_EQ(win->_model_lang, "en-us/small");
    EXPECT_EQ(win->status->text(), status);
    EXPECT_EQ(caption(*win), QString());
    expect_idle(*win, "after the late result");
}

// The state depends on the pickers as well as on the loads: the test moves the pickers and the
// loads separately to tell "held", "loading", "failed" and "nothing yet" apart.
TEST_F(Models, WarmupStateNamesWhatThePickersWouldGet) {
    install(testkit::RU_SMALL);
    const auto graph = install_piped(testkit::EN_US_SMALL);
    auto win = make(settings());
    // Nothing has been started yet, as the loop has not run since the window was built.
    EXPECT_EQ(win->warmup_state(), "");
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    // Moves the picker with its signals blocked, so that the choice changes but no save, cancel or
    // reload follows from it.
    const auto pick = [&](const char* lang) {
        const QSignalBlocker quiet(win->lang_box);
        win->lang_box->setCurrentIndex(win->lang_box->findData(lang));
    };
    // A model of another key held and nothing loading.
    pick("en-us");
    EXPECT_EQ(win->warmup_state(), "");
    win->_start_load("en-us", "small");
    EXPECT_EQ(win->warmup_state(), "loading");
    // The held model is what the pickers show again, while the other load runs.
    pick("ru");
    EXPECT_EQ(win->warmup_state(), "ready");
    graph->feed();
    // This load was not cancelled by moving the picker silently, so the window now holds
    // en-us/small while the pickers show ru. That is a model of another key again, hence the empty
    // state.
    ASSERT_TRUE(settle([&] { return win->_warm_task == nullptr; }, 30000));
    EXPECT_EQ(win->warmup_state(), "");
    // A language with no model fails right after "checking".
    win->_start_load("de", "small");
    ASSERT_TRUE(settle([&] { return win->_warm_task == nullptr; }, 30000));
    // The pickers still stand on ru, which is neither held nor loading now; the failed load is
    // reported here even though its key is not the one they show.
    EXPECT_EQ(win->warmup_state(), "missing");
}

// Qt does not carry exceptions through its event loop, so the window has to catch what a job
// throws. The load itself succeeded and its model must stay usable.
TEST_F(Models, AContinuationThatThrowsRunsOnceAndTheLoopGoesOn) {
    install(testkit::RU_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }));
    testkit::ConsoleCapture console;
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr) {
        ++calls;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(settle([&] { return calls > 0; }, 30000));
    pump(200);
    // A continuation left in its slot after the throw could be run again by a later load, so the
    // slot must be empty as well as the count being one.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(win->_pending_after_load);
    // The error is printed with the name RuntimeError instead of the C++ type's name, followed by
    // the exception's own message.
    EXPECT_NE(console.err().find("RuntimeError: boom"), std::string::npos) << console.err();
    EXPECT_EQ(win->warmup_state(), "ready");
}

// ---- Download offer ---------------------------------------------------------------------------

TEST_F(Models, AcceptedDownloadSwitchesThePickersAndTheSameJobGetsThatModel) {
    testkit::ModelHost host;
    host.serve_model(testkit::EN_US_SMALL);
    // Nothing is installed, so the warm-up of this choice must fail and the language picker has no
    // entry to show.
    const config::Config cfg = settings("ru", "auto");
    config::save_config(cfg, config_path());
    testkit::DownloadMaker download; // installs en-us whatever it is asked
    gui_qt::Services services = quiet();
    services.dialogs.model_download = download.maker();
    auto win = make(cfg, services);
    EXPECT_EQ(win->lang_box->count(), 0);
    // The warm-up of the missing model has failed quietly.
    ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));

    // Has to be in place before _ensure_model: the question is modal and holds the call until
    // something answers it.
    Boxes boxes([](QMessageBox& box) {
        screenshot(box, "model-download-question.png");
        Boxes::press(en("models.download"))(box);
    });
    engine::ModelPtr got;
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr model) {
        got = std::move(model);
        ++calls;
    });

    // No pump is needed: for a model that is not on disk, question and download both run inside
    // the call.
    ASSERT_EQ(boxes.seen.size(), 1u);
    const testkit::SeenBox& question = boxes.seen.front();
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.title, en("model.missing_title"));
    const i18n::I18n english("en");
    // The text names the automatic size as chosen in the picker, while the dialog further down is
    // asked for the small model.
    EXPECT_EQ(question.text,
              en("models.required_text", {{"lang", i18n::lang_name(english.translator(), "ru")},
                                          {"size", en("size.auto").toStdString()}}));
    EXPECT_EQ(question.default_button, en("models.download"));
    EXPECT_EQ(question.buttons, QStringList({en("models.download"), en("models.later")}));

    ASSERT_EQ(download.calls->size(), 1u);
    const auto& asked = download.calls->front();
    EXPECT_EQ(asked.lang, "ru");
    EXPECT_EQ(asked.size, "small"); // automatic asks for the small one
    EXPECT_EQ(asked.model_dir, models_dir());
    EXPECT_EQ(asked.parent, win.get());

    EXPECT_EQ(win->lang_box->count(), 1);
    // The job asked for Russian, but the download brought English, now the one installed model.
    // The pickers and the saved settings follow what is on disk, and the waiting job goes on with
    // it.
    EXPECT_EQ(win->lang_box->currentData().toString(), "en-us");
    EXPECT_EQ(win->size_box->currentData().toString(), "small");
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_EQ(saved().size, "small");
    ASSERT_TRUE(settle([&] { return calls > 0; }, 30000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(got);
    EXPECT_EQ(win->_model_lang, "en-us/small");
    // Time for a second question to show up, in case the job's renewed request were treated as one
    // for a missing model again.
    pump(200);
    EXPECT_EQ(boxes.seen.size(), 1u) << "asked a second time";
}

// There are two places to refuse, the question and the download dialog behind it. Either way the
// job's continuation is not called and the settings file keeps its bytes.
TEST_F(Models, RefusedDownloadLeavesTheSettingsAndTheJobUnstarted) {
    struct Row {
        const char* name;
        std::function<void(QMessageBox&)> answer;
        bool dialog_refuses;
    };
    const std::vector<Row> rows = {
        {"later", Boxes::press(en("models.later")), false},
        {"escape", Boxes::escape(), false},
        {"closed", Boxes::close(), false},
        {"dialog rejected", Boxes::press(en("models.download")), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const config::Config cfg = settings("ru", "auto");
        config::save_config(cfg, config_path());
        // The raw text is compared, not the parsed settings, so even a rewrite that keeps the
        // values but changes the layout would be noticed.
        const std::string before = testkit::read_file(config_path());
        testkit::DownloadMaker download;
        download.refuse = row.dialog_refuses;
        gui_qt::Services services = quiet();
        services.dialogs.model_download = download.maker();
        auto win = make(cfg, services);
        ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));

        Boxes boxes(row.answer);
        int calls = 0;
        win->_ensure_model([&](engine::ModelPtr) { ++calls; });
        pump(100);
        EXPECT_EQ(boxes.seen.size(), 1u);
        // The dialog is reached only where the question was accepted, so its single call belongs
        // to the "dialog rejected" row.
        EXPECT_EQ(download.calls->size(), row.dialog_refuses ? 1u : 0u);
        // With nothing installed the automatic size is named as large in the status, although the
        // download offer asks for small.
        EXPECT_EQ(win->status->text(), en("status.warm_missing", {{"name", "ru/large"}}));
        EXPECT_EQ(testkit::read_file(config_path()), before);
        EXPECT_EQ(calls, 0);
        expect_idle(*win, row.name);
    }
}

// The offer must check these flags itself. Each row flips one of them and expects a refusal that
// leaves no trace: no box, no dialog, no continuation and no new status.
TEST_F(Models, NoOfferWhileClosingRecordingOrBeingBuilt) {
    const std::vector<std::pair<const char*, bool MainWindow::*>> rows = {
        {"closing", &MainWindow::_closing},
        {"recording", &MainWindow::_recording_active},
        {"not ready", &MainWindow::_ui_ready},
    };
    testkit::DownloadMaker download;
    gui_qt::Services services = quiet();
    services.dialogs.model_download = download.maker();
    auto win = make(settings("ru", "auto"), services);
    ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));
    const QString status = win->status->text();
    // Prepared to accept, so that an offer made by mistake would go all the way and show in the
    // box list and the download calls, instead of blocking the test.
    Boxes boxes(Boxes::press(en("models.download")));
    for (const auto& [name, flag] : rows) {
        SCOPED_TRACE(name);
        // Two flags are false in a usable window and _ui_ready is true. Inverting the present
        // value gives the forbidding one for all three, and putting it back leaves a single reason
        // per row.
        const bool before = (*win).*flag;
        (*win).*flag = !before;
        int ready = 0;
        EXPECT_FALSE(win->_offer_model_download("ru", std::nullopt, [&] { ++ready; }));
        pump(100);
        (*win).*flag = before;
        EXPECT_EQ(ready, 0);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_TRUE(download.calls->empty());
        EXPECT_EQ(win->status->text(), status);
    }
}

// ---- The busy state always ends ------------------------------------------------------------

TEST_F(Models, FailedWarmUpsEndBusyWithoutABox) {
    struct Row {
        const char* name;
        bool damaged; // else absent
        const char* status;
        const char* state;
    };
    // Both rows start from an installed model, which is then cut short or removed, so the two
    // failures differ in nothing but the state of the disk.
    for (const Row row : {Row{"damaged", true, "status.model_damaged", "damaged"},
                          Row{"absent", false, "status.warm_missing", "missing"}}) {
        SCOPED_TRACE(row.name);
        const fs::path model = install(testkit::RU_SMALL);
        if (row.damaged)
            testkit::damage_model(model, testkit::ModelDamage::truncated_graph);
        else
            fs::remove_all(model);
        // No box is expected. Should one come, it is pressed away and counted, so the test fails
        // on the count instead of hanging in a modal loop.
        Boxes boxes(Boxes::press("OK"));
        testkit::ConsoleCapture console;
        auto win = make(settings());
        CaptionTrail trail(*win);
        ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));
        pump(100);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_EQ(caption(*win), QString());
        EXPECT_TRUE(trail.saw(en("status.checking")));
        expect_idle(*win, row.name);
        EXPECT_EQ(win->status->text(), en(row.status, {{"name", "ru/small"}}));
        EXPECT_EQ(win->warmup_state(), row.state);
        EXPECT_NE(console.out().find("Модель ru/small не загрузилась: "), std::string::npos);
        // The leading line break is part of the check: the advice must stand on a line of its own
        // after the failure message.
        EXPECT_NE(console.out().find("\nСкачайте её в Настройки → Модели.\n"), std::string::npos)
            << console.out();
        // The window goes first, so that the next row starts with neither a window nor a model
        // left from this one.
        win.reset();
        fs::remove_all(model);
    }
}

// An installed model that the engine cannot read is named as damaged, with the engine's words,
// and offered for download again; once downloaded it takes the damaged one's place and the job
// that asked gets it.
TEST_F(Models, ADamagedModelIsNamedAndOfferedForDownloadAgain) {
    testkit::ModelHost host;
    host.serve_model(testkit::RU_SMALL);
    const fs::path model = install(testkit::RU_SMALL);
    // Measured before the damage. At the end the same size proves that the download really
    // replaced the truncated file.
    const auto graph_size = fs::file_size(model / "graph" / "HCLG.fst");
    testkit::damage_model(model, testkit::ModelDamage::truncated_graph);
    // The engine's words, without their type's name.
    const std::string detail = "Failed to create a model";

    // Refused, in two languages: nothing starts, nothing is fetched, the status says why.
    for (const char* lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        const i18n::I18n tr(lang);
        // Looks texts up in the language of the current pass, since the fixture's en() covers just
        // one of the two.
        const auto said = [&](const std::string& key, const i18n::Values& values = {}) {
            return QString::fromStdString(tr.t(key, values));
        };
        config::Config cfg = settings("ru", "auto");
        cfg.ui_lang = lang;
        testkit::DownloadMaker download{"ru", "small"};
        gui_qt::Services services = quiet();
        services.dialogs.model_download = download.maker();
        auto win = make(cfg, services);
        win->show();
        ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));
        EXPECT_EQ(win->warmup_state(), "damaged");
        Boxes boxes([&](QMessageBox& box) {
            screenshot(box, QStringLiteral("model-damaged-%1.png").arg(lang));
            Boxes::press(said("models.later"))(box);
        });
        int calls = 0;
        win->_ensure_model([&](engine::ModelPtr) { ++calls; });
        // Unlike a missing model, a damaged one passes the look at the disk and fails only when
        // the engine reads it. The box therefore comes after a second load attempt, not within the
        // call, and has to be waited for.
        ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }, 30000));
        pump(100);
        const testkit::SeenBox& box = boxes.seen.front();
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.title, said("model.damaged_title"));
        // Plain text, so that nothing in the engine's message can be taken for markup.
        EXPECT_EQ(box.format, Qt::PlainText);
        EXPECT_EQ(box.text.toStdString(),
                  tr.t("models.damaged_text", {{"name", "ru/small"}}) + "\n\n" + detail);
        EXPECT_EQ(box.default_button, said("models.download_again"));
        EXPECT_EQ(box.buttons, QStringList({said("models.download_again"), said("models.later")}));
        EXPECT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(download.calls->empty());
        EXPECT_EQ(win->status->text(), said("status.model_damaged", {{"name", "ru/small"}}));
        expect_idle(*win, "after the refusal");
        screenshot(*win, QStringLiteral("main-model-damaged-%1.png").arg(lang));
    }

    // Accepted: the dialog is asked to fetch that very model again, and the job goes on.
    testkit::DownloadMaker download{"ru", "small"};
    gui_qt::Services services = quiet();
    services.dialogs.model_download = download.maker();
    auto win = make(settings("ru", "auto"), services);
    ASSERT_TRUE(settle([&] { return win->_warm_failed; }, 30000));
    Boxes boxes(Boxes::press(en("models.download_again")));
    engine::ModelPtr got;
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr given) {
        got = std::move(given);
        ++calls;
    });
    // One wait covers the failing load, the question, the download and the load of the new copy,
    // hence the longer limit.
    ASSERT_TRUE(settle([&] { return calls > 0; }, 60000));
    ASSERT_EQ(download.calls->size(), 1u);
    const auto& asked = download.calls->front();
    EXPECT_EQ(asked.lang, "ru");
    EXPECT_EQ(asked.size, "small");
    // The damaged directory is still there, so the dialog must be told to replace it.
    EXPECT_TRUE(asked.replace);
    EXPECT_EQ(asked.parent, win.get());
    EXPECT_EQ(fs::file_size(model / "graph" / "HCLG.fst"), graph_size) << "not replaced";
    EXPECT_TRUE(got);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(win->warmup_state(), "ready");
    pump(200);
    EXPECT_EQ(boxes.seen.size(), 1u);
}

// A load that fails for another reason than a damaged model: the model leaves the disk
// between the window's check and the load's own lookup, which the busy pool holds back.
TEST_F(Models, FailedLoadWithAJobWaitingSaysWhatFailedThenTheLoadersWords) {
    const fs::path model = install(testkit::RU_SMALL);
    auto win = make(settings());
    win->show();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    // Model and key are dropped together, so that the next request has to load again instead of
    // being answered from memory.
    win->_model.reset();
    win->_model_lang.reset();
    // Every thread of the program's pool waits, so that the load queues behind them.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // One blocking job per pool thread. The flag is shared by value, so a job still asleep when
    // the test ends does not read a destroyed object.
    for (int i = 0; i < qt_workers::TASK_THREADS; ++i)
        qt_workers::run_job([gate] {
            while (!gate->load())
                QThread::msleep(5);
        });
    testkit::ConsoleCapture console;
    Boxes boxes([&](QMessageBox& box) {
        screenshot(box, "model-load-error.png");
        box.button(QMessageBox::Ok)->click();
    });
    int calls = 0;
    // The window looks at the disk within this call, while the model is still there, and queues
    // the load behind the blocked threads.
    win->_ensure_model([&](engine::ModelPtr) { ++calls; });
    fs::remove_all(model);
    // Opened only after the directory is gone. The other way round the load could find the model
    // and succeed.
    gate->store(true);
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }, 30000));
    pump(100);
    const std::string out = console.out();
    const std::string head = "Модель ru/small не загрузилась: ";
    const auto from = out.find(head);
    // If the head was not found, from is npos and this search finds nothing either, so the
    // assertion below stops the test before substr could throw.
    const auto to = out.find("\nСкачайте её", from);
    ASSERT_NE(to, std::string::npos) << out;
    const std::string message = out.substr(from + head.size(), to - from - head.size());
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The directory that follows differs from run to run and is left unchecked.
    EXPECT_EQ(message.rfind("Модель для 'ru' [small] не найдена в ", 0), 0u) << message;
    const testkit::SeenBox& box = boxes.seen.front();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, en("error.title"));
    EXPECT_EQ(box.format, Qt::PlainText);
    // What failed and what to do; the loader's console wording is not repeated after it.
    EXPECT_EQ(box.text, en("error.model_missing"));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(win->warmup_state(), "missing");
    expect_idle(*win, "after the box");
    EXPECT_TRUE(win->act_open->isEnabled());
    EXPECT_FALSE(win->btn_stop->isEnabled());
}

// A real pick ends the busy state inside the signal handler, without waiting for the engine, which
// still hangs in the old graph. The job that waited for the old model is dropped, not passed on to
// the new one.
TEST_F(Models, APickDuringALoadDropsTheWaitingJobAndEndsBusy) {
    const auto graph = install_piped(testkit::RU_SMALL);
    install(testkit::EN_US_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(held_past_a_second(*win, "ru/small"));
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr) { ++calls; });
    EXPECT_FALSE(win->btn_record->isEnabled());

    // Signals are not blocked here, so the pick handling has run by the time this returns.
    win->lang_box->setCurrentIndex(win->lang_box->findData("en-us"));
    expect_idle(*win, "at the pick");
    EXPECT_EQ(caption(*win), QString());
    EXPECT_FALSE(win->_warm_task);
    EXPECT_FALSE(win->_pending_after_load);
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    graph->feed();
    // Gives the released old load time to report, so that the checks below cover its late result
    // too.
    pump(1500);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(win->_model_lang, "en-us/small");
    expect_idle(*win, "after the new load");
}

TEST_F(Models, APickWhoseModelIsMissingAndRefusedLeavesTheWindowIdle) {
    const auto graph = install_piped(testkit::RU_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(held_past_a_second(*win, "ru/small"));
    int calls = 0;
    win->_ensure_model([&](engine::ModelPtr) { ++calls; });
    Boxes boxes(Boxes::press(en("models.later")));
    // Only the small Russian model is installed.
    win->size_box->setCurrentIndex(win->size_box->findData("large"));
    // The reload follows a moment after the pick, so the question has to be waited for.
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }));
    pump(100);
    EXPECT_EQ(boxes.seen.front().title, en("model.missing_title"));
    EXPECT_EQ(win->status->text(), en("status.warm_missing", {{"name", "ru/large"}}));
    // The pick is saved although its model is missing and the download was refused; only the job
    // is given up.
    EXPECT_EQ(saved().size, "large");
    EXPECT_EQ(calls, 0);
    expect_idle(*win, "after the refusal");
    // Nothing is held, loading or recorded as failed for ru/large, so the state is empty, not
    // "missing".
    EXPECT_EQ(win->warmup_state(), "");
}

// While a take runs, the buttons belong to it. A load that starts and ends in the meantime must
// neither show its progress bar nor reopen the job buttons when it is done.
TEST_F(Models, ALoadDuringATakeLeavesTheTakesControls) {
    const auto graph = install_piped(testkit::RU_SMALL);
    auto win = make(settings());
    // A take as its start leaves the controls.
    win->_recording_active = true;
    win->btn_record->setEnabled(false);
    win->btn_file->setEnabled(false);
    win->btn_stop->setEnabled(true);
    ASSERT_TRUE(held_past_a_second(*win, "ru/small"));
    EXPECT_FALSE(shown(win->progress));
    graph->feed();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_FALSE(shown(win->progress));
    EXPECT_FALSE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_file->isEnabled());
    EXPECT_TRUE(win->btn_stop->isEnabled());
    // Cleared by hand, as no real recording exists that would end and reset it before the window
    // is destroyed.
    win->_recording_active = false;
}

// ---- Busy state and error box ----------------------------------------------------------------

TEST_F(Models, BusyStateAndTheTranscriptButtons) {
    auto win = make(settings());
    struct Row {
        const char* name;
        QString text;
        bool take;
        bool busy;
        bool copy, clear;
    };
    // Copying needs text that is not blank and a window that is not busy; clearing also needs that
    // no take is running. So text during a take can be copied but not cleared.
    const std::vector<Row> rows = {
        {"text, busy", "hello", false, true, false, false},
        {"text, idle", "hello", false, false, true, true},
        {"blanks only", "  \n\t ", false, false, false, false},
        {"text during a take", "hello", true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        win->_recording_active = row.take;
        win->btn_record->setEnabled(!row.take);
        win->btn_file->setEnabled(!row.take);
        win->text->setPlainText(row.text);
        win->_set_busy(row.busy);
        EXPECT_EQ(win->btn_copy_text->isEnabled(), row.copy);
        EXPECT_EQ(win->btn_clear_text->isEnabled(), row.clear);
        // Not busy and no take: the job buttons are back; a take keeps its own.
        EXPECT_EQ(win->btn_record->isEnabled(), !row.busy && !row.take);
        EXPECT_EQ(win->btn_file->isEnabled(), !row.busy && !row.take);
        // A later change of the text makes the buttons follow it again.
        win->text->setPlainText("again");
        // Holds in the busy row as well: a text change sets both buttons from the text and the
        // take, without regard to the busy state set just before.
        EXPECT_TRUE(win->btn_copy_text->isEnabled());
        EXPECT_EQ(win->btn_clear_text->isEnabled(), !row.take);
    }
    win->_recording_active = false;
}

// The controls are first put into the worst mix, progress shown and both sets of buttons wrong for
// an idle window. The handler must then choose by the take flag which set to restore.
TEST_F(Models, TheErrorBoxPutsTheControlsBackAndLeavesATakeAlone) {
    auto win = make(settings());
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take ? "during a take" : "idle");
        win->_recording_active = take;
        win->progress->show();
        win->btn_record->setEnabled(false);
        win->btn_file->setEnabled(false);
        win->act_open->setEnabled(false);
        win->btn_pause->setEnabled(true);
        win->btn_stop->setEnabled(true);
        Boxes boxes([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
        // Tags and a backslash in the message show that it is displayed literally. The box is
        // modal, so it has been answered when this call returns.
        win->_on_error("Не удалось: <b>C:\\путь</b>");
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen.front().text, "Не удалось: <b>C:\\путь</b>");
        EXPECT_EQ(boxes.seen.front().format, Qt::PlainText);
        EXPECT_EQ(boxes.seen.front().icon, QMessageBox::Critical);
        EXPECT_FALSE(shown(win->progress));
        EXPECT_EQ(win->btn_record->isEnabled(), !take);
        EXPECT_EQ(win->btn_file->isEnabled(), !take);
        EXPECT_EQ(win->act_open->isEnabled(), !take);
        // Pause and stop make sense only for a take: they were enabled above and have to be
        // switched off when idle, but left on during one.
        EXPECT_EQ(win->btn_pause->isEnabled(), take);
        EXPECT_EQ(win->btn_stop->isEnabled(), take);
    }
    win->_recording_active = false;
}

} // namespace
