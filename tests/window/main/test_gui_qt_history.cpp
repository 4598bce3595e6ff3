// The main window's history hooks over real SQLite files: saving a result with its cues, the
// history switched off, a row that cannot be written and how the user learns of it, a
// database another process holds while the window stays responsive, and the history window
// opened from the menu (through a recording maker, and the real window).
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/history/storage.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/history/qt_history.h"
#include "support/console_capture.h"
#include "support/gui.h"
#include "support/held_history.h"
#include "support/model_window.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;
using qt_history::HistoryDialog;
using testkit::Boxes;

namespace {

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

class History : public testkit::ModelWindowTest {
protected:
    config::Config with_db(const fs::path& db) {
        config::Config cfg = settings();
        cfg.db_path = db.string();
        cfg.output_dir = (dir() / "out").string();
        return cfg;
    }
    static storage::Entry entry(const std::string& text) {
        storage::Entry e;
        e.kind = "mic";
        e.text = text;
        e.lang = "ru";
        return e;
    }
    static transcribe::Result result(const std::string& text) {
        transcribe::Result r;
        r.text = text;
        r.audio_s = 1.5;
        r.marks = {{0.0, 1.5, text, {}}};
        return r;
    }
    // Until the history's worker has nothing left to do.
    static bool history_done(int timeout_ms = 30000) {
        return settle([] { return qt_workers::history_jobs().idle(); }, timeout_ms);
    }
};

// A history maker that acts as the history window: a plain non-modal window, recorded with
// how it was asked; it throws while `failures` is above zero.
struct HistoryMaker {
    struct State {
        int calls = 0;
        int failures = 0;
        bool show_times = false;
        QWidget* parent = nullptr;
        std::function<bool()> playback_allowed;
        std::function<void(bool)> on_times_changed;
        std::function<std::unique_ptr<storage::Storage>()> open_db;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    gui_qt::Dialogs::History maker() const {
        return [state = state](i18n::Translator,
                               std::function<std::unique_ptr<storage::Storage>()> open_db,
                               QWidget* parent, std::function<bool()> playback_allowed,
                               bool show_times, std::function<void(bool)> on_times_changed) {
            ++state->calls;
            if (state->failures > 0) {
                --state->failures;
                throw storage::DatabaseError("the database is locked", SQLITE_BUSY);
            }
            state->open_db = std::move(open_db);
            state->parent = parent;
            state->playback_allowed = std::move(playback_allowed);
            state->show_times = show_times;
            state->on_times_changed = std::move(on_times_changed);
            auto* window = new QDialog(parent);
            window->setModal(false);
            return static_cast<QWidget*>(window);
        };
    }
};

TEST_F(History, SwitchedOffNothingIsOpenedOrPrinted) {
    const fs::path db = dir() / "off" / "history.db";
    config::Config cfg = with_db(db);
    cfg.history = false;
    auto win = make(cfg);
    testkit::ConsoleCapture console;
    EXPECT_FALSE(win->_save_history(entry("text")));
    ASSERT_TRUE(history_done());
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.parent_path()));
    EXPECT_EQ(console.out(), "");
}

TEST_F(History, AResultIsStoredWithItsCuesWhenItHasAny) {
    const fs::path db = dir() / "history.db";
    auto win = make(with_db(db));
    const std::vector<transcribe::TimedSegment> two = {{0.0, 1.5, "first", {}},
                                                       {1.5, 3.25, "second", {}}};
    struct Row {
        const char* name;
        std::optional<std::vector<transcribe::TimedSegment>> cues;
        std::size_t rows;
    };
    const std::vector<Row> rows = {{"no cues", std::nullopt, 0},
                                   {"empty cues", std::vector<transcribe::TimedSegment>{}, 0},
                                   {"two cues", two, 2}};
    for (const Row& row : rows)
        ASSERT_TRUE(win->_save_history(entry(row.name), row.cues)) << row.name;
    ASSERT_TRUE(history_done());
    storage::Storage store(db);
    const auto stored = store.list();
    ASSERT_EQ(stored.size(), rows.size());
    for (const Row& row : rows) {
        const auto it = std::find_if(stored.begin(), stored.end(), [&](const storage::Row& r) {
            return testkit::row_text(r, "text") == row.name;
        });
        ASSERT_NE(it, stored.end()) << row.name;
        EXPECT_EQ(store.cues(it->at("id").get<std::int64_t>()).size(), row.rows) << row.name;
    }
}

// A row that cannot be written is said in the window, with the reason after the sentence, and
// the text file that holds the result is still the one named as saved.
TEST_F(History, ARowThatCannotBeWrittenIsToldWithTheFileThatHoldsTheText) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& place)> spoil; // gives the database path
        std::string lang;
    };
    const std::vector<Case> cases = {
        {"a folder in its place",
         [](const fs::path& place) {
             fs::create_directories(place / "history.db");
             return place / "history.db";
         },
         "en"},
        {"a file that is no database",
         [](const fs::path& place) {
             fs::create_directories(place);
             testkit::write_file(place / "history.db", std::string(4096, 'x'));
             return place / "history.db";
         },
         "ru"},
        {"a folder that cannot be made",
         [](const fs::path& place) {
             fs::create_directories(place);
             testkit::write_file(place / "plain", "x");
             return place / "plain" / "history.db";
         },
         "en"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path db = c.spoil(dir() / ("case" + std::to_string(++n)));
        config::Config cfg = with_db(db);
        cfg.ui_lang = c.lang;
        auto win = make(cfg);
        win->show();
        const auto said = [&](const std::string& key, const i18n::Values& values) {
            return QString::fromStdString(i18n::I18n(c.lang).t(key, values));
        };
        testkit::ConsoleCapture console;
        testkit::Boxes boxes([&](QMessageBox& box) {
            screenshot(box, QStringLiteral("box-history-row-failed-%1.png")
                                .arg(QString::fromStdString(c.lang)));
            testkit::Boxes::press("OK")(box);
        });
        const fs::path source = dir() / ("talk" + std::to_string(n) + ".wav");
        win->_finish_file(result("слова"), source);
        const fs::path txt = dir() / "out" / ("talk" + std::to_string(n) + ".txt");
        ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }, 30000));
        EXPECT_EQ(testkit::read_file(txt), "слова\n");
        EXPECT_EQ(win->statusBar()->currentMessage(),
                  said("status.saved", {{"path", i18n::isolate(txt.string())}}));
        EXPECT_FALSE(win->_text_dirty) << "the text file keeps it";
        const testkit::SeenBox& box = boxes.seen.front();
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.title, said("error.title", {}));
        EXPECT_EQ(box.format, Qt::PlainText);
        const QString sentence =
            said("history.row_failed", {{"file", txt.string()}, {"path", db.string()}});
        ASSERT_TRUE(box.text.startsWith(sentence + "\n\n")) << box.text.toStdString();
        EXPECT_GT(box.text.size(), sentence.size() + 2) << "the reason follows the sentence";
        const std::string head = "не удалось сохранить в историю (" + db.string() + "): ";
        const std::string said_out = "\n" + console.out();
        EXPECT_NE(said_out.find("\n" + head), std::string::npos) << console.out();
        screenshot(*win, QStringLiteral("main-window-history-row-failed-%1.png")
                             .arg(QString::fromStdString(c.lang)));
    }
}

TEST_F(History, ARowLostWithTheTextFileLeavesTheTextMarkedUnsaved) {
    const fs::path db = dir() / "a-folder.db";
    fs::create_directories(db);
    auto win = make(with_db(db));
    testkit::Boxes boxes(testkit::Boxes::press("OK"));
    win->transcript.set_authoritative("only here");
    win->_render();
    win->_text_dirty = false;
    storage::Entry e = entry("only here");
    ASSERT_TRUE(win->_save_history(e));
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }));
    EXPECT_TRUE(boxes.seen.front().text.startsWith(
        en("history.row_failed_unsaved", {{"path", db.string()}}) + "\n\n"))
        << boxes.seen.front().text.toStdString();
    // Closing now asks before the text goes.
    EXPECT_TRUE(win->_text_dirty);
}

// Another program holds the database: the window goes on answering, the row lands once the
// lock is let go, and the history window lists it.
TEST_F(History, AHeldDatabaseNeverStallsTheWindowAndTheRowLandsAfterIt) {
    struct Case {
        const char* what;
        testkit::HeldHistory::Mode mode;
    };
    {
        // What a first history window costs once per process (the sound output behind its
        // player) is paid here, away from the measure.
        auto first = make(with_db(dir() / "first.db"));
        first->act_history->trigger();
        ASSERT_TRUE(first->_history_dialog);
        first->_history_dialog->close();
    }
    int n = 0;
    for (const Case& c : {Case{"writers kept out", testkit::HeldHistory::Mode::writers},
                          Case{"readers kept out too", testkit::HeldHistory::Mode::everyone}}) {
        SCOPED_TRACE(c.what);
        const std::string name = "held" + std::to_string(++n);
        const fs::path db = dir() / (name + ".db");
        storage::Storage(db).add(entry("older"));
        // The main window is not shown and the history window is painted before the measure:
        // what is measured is waiting, not painting.
        auto win = make(with_db(db));
        win->act_history->trigger();
        auto* history = qobject_cast<qt_history::HistoryDialog*>(win->_history_dialog.data());
        ASSERT_TRUE(history);
        ASSERT_TRUE(settle([&] { return !history->busy(); }));
        pump(200);
        testkit::HeldHistory held(db, c.mode);
        ASSERT_TRUE(held.held);
        testkit::Boxes boxes(testkit::Boxes::press("OK"));
        testkit::StallWatch watch;
        win->_finish_file(result("held words"), dir() / (name + ".wav"));
        history->search_edit->setText("held");
        history->search_btn->click();
        win->act_history->trigger();
        // A history window opened while the database is held, and its first fill.
        HistoryDialog another(win->_translator(),
                              [db] { return std::make_unique<storage::Storage>(db); });
        pump(1500);
        // While the other process holds the database, the thread of the window never waits.
        EXPECT_LT(watch.longest_ms(), 100);
        EXPECT_TRUE(history->busy()) << "the search waits for the lock";
        EXPECT_TRUE(another.busy()) << "the first fill waits for the lock";
        EXPECT_EQ(win->statusBar()->currentMessage(),
                  en("status.saved",
                     {{"path", i18n::isolate((dir() / "out" / (name + ".txt")).string())}}));
        held.release();
        ASSERT_TRUE(history_done());
        ASSERT_TRUE(settle([&] { return !history->busy() && !another.busy(); }));
        EXPECT_TRUE(boxes.seen.empty()) << "a wait within the time-out is no failure";
        // Read after the row, in the history's order: the search finds it, the new window
        // lists both.
        ASSERT_EQ(history->table->rowCount(), 1);
        EXPECT_EQ(testkit::row_text(history->rows().front(), "text"), "held words");
        EXPECT_EQ(testkit::row_text(history->rows().front(), "output_path"),
                  (dir() / "out" / (name + ".txt")).string());
        EXPECT_EQ(another.table->rowCount(), 2);
        history->close();
    }
}

TEST_F(History, TheWindowIsBuiltOnceAndShownAgain) {
    HistoryMaker history;
    gui_qt::Services services = quiet();
    services.dialogs.history = history.maker();
    config::Config cfg = with_db(dir() / "history.db");
    cfg.history_times = true;
    config::save_config(cfg, config_path());
    auto win = make(cfg, services);
    ASSERT_TRUE(win->act_history->isEnabled());

    win->act_history->trigger();
    ASSERT_EQ(history.state->calls, 1);
    ASSERT_TRUE(win->_history_dialog);
    EXPECT_EQ(history.state->parent, win.get());
    EXPECT_TRUE(history.state->show_times);
    // Handed the way to the store, not a store opened on the window's thread.
    ASSERT_TRUE(history.state->open_db);
    EXPECT_FALSE(fs::exists(dir() / "history.db"));
    EXPECT_EQ(history.state->open_db()->path, dir() / "history.db");
    EXPECT_TRUE(win->_history_dialog->isVisible());
    QWidget* first = win->_history_dialog;
    first->hide();
    win->act_history->trigger();
    EXPECT_EQ(history.state->calls, 1);
    EXPECT_EQ(win->_history_dialog, first);
    EXPECT_TRUE(first->isVisible());

    // Playback follows the take as it is now; the switch goes into the settings file.
    EXPECT_TRUE(history.state->playback_allowed());
    win->_recording_active = true;
    EXPECT_FALSE(history.state->playback_allowed());
    win->_recording_active = false;
    history.state->on_times_changed(false);
    EXPECT_EQ(saved().history_times, false);
    history.state->on_times_changed(true);
    EXPECT_EQ(saved().history_times, true);
}

TEST_F(History, AWindowThatCannotOpenIsReportedAndTriedAgain) {
    HistoryMaker history;
    history.state->failures = 1;
    gui_qt::Services services = quiet();
    services.dialogs.history = history.maker();
    auto win = make(with_db(dir() / "history.db"), services);
    {
        Boxes boxes(Boxes::press("OK"));
        win->act_history->trigger();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen.front().icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen.front().title, en("error.title"));
        // What failed and what to do, then the library's words.
        EXPECT_EQ(boxes.seen.front().text,
                  en("error.history_locked") + QStringLiteral("\n\nthe database is locked"));
        EXPECT_EQ(boxes.seen.front().format, Qt::PlainText);
    }
    EXPECT_FALSE(win->_history_dialog);
    win->act_history->trigger();
    EXPECT_EQ(history.state->calls, 2);
    EXPECT_TRUE(win->_history_dialog);
}

TEST_F(History, TheMenuOpensTheRealHistoryWindowOverTheWindowsDatabase) {
    const fs::path db = dir() / "history.db";
    auto win = make(with_db(db));
    ASSERT_TRUE(win->_save_history(entry("hello there")));
    win->show();
    win->act_history->trigger();
    auto* history = qobject_cast<qt_history::HistoryDialog*>(win->_history_dialog.data());
    ASSERT_TRUE(history);
    EXPECT_EQ(history->parentWidget(), win.get());
    EXPECT_TRUE(history->isVisible());
    EXPECT_FALSE(history->isModal());
    ASSERT_TRUE(settle([&] { return !history->busy(); }));
    EXPECT_EQ(history->table->rowCount(), 1);
    // Still usable beside it, and the same window comes back.
    EXPECT_TRUE(win->isEnabled());
    history->close();
    ASSERT_TRUE(win->_save_history(entry("and again")));
    win->act_history->trigger();
    EXPECT_EQ(win->_history_dialog.data(), history);
    EXPECT_TRUE(history->isVisible());
    ASSERT_TRUE(settle([&] { return !history->busy(); }));
    EXPECT_EQ(history->table->rowCount(), 2);
}

TEST_F(History, AHistoryThatCannotBeReadIsToldAndTheWindowGoesUntilAsked) {
    const fs::path db = dir() / "a-folder.db";
    fs::create_directories(db);
    auto win = make(with_db(db));
    win->show();
    testkit::Boxes boxes(testkit::Boxes::press("OK"));
    win->act_history->trigger();
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }));
    // One of the history's sentences (which one depends on what the system says of a folder
    // opened as a database), then the store's own words.
    const QString text = boxes.seen.front().text;
    bool told = false;
    for (const char* key : {"error.history_failed", "error.history_read_only",
                            "error.history_corrupt", "error.history_locked"})
        told = told || (text.startsWith(en(key) + "\n\n") && text.size() > en(key).size() + 2);
    EXPECT_TRUE(told) << text.toStdString();
    EXPECT_EQ(boxes.seen.front().title, en("error.title"));
    ASSERT_TRUE(win->_history_dialog);
    EXPECT_FALSE(win->_history_dialog->isVisible());
    // Asked again, it reads again.
    fs::remove(db);
    ASSERT_TRUE(win->_save_history(entry("now it works")));
    win->act_history->trigger();
    auto* history = qobject_cast<qt_history::HistoryDialog*>(win->_history_dialog.data());
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->isVisible());
    ASSERT_TRUE(settle([&] { return !history->busy(); }));
    EXPECT_EQ(history->table->rowCount(), 1);
    EXPECT_EQ(boxes.seen.size(), 1u);
    history->close();
}

} // namespace
