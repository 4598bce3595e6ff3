// The main window's history hooks over real SQLite files: saving a result with its cues, the
// history switched off, a database that cannot be opened, and the history window opened from
// the menu (through a recording maker, and the real window).
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/storage.h"
#include "orthavel/core/utf8text.h"
#include "orthavel/window/qt_history.h"
#include "support/console_capture.h"
#include "support/gui.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QTableWidget>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;
using testkit::Boxes;

namespace {

// Registered during static initialisation, so the application exists before a test builds its
// first widget. GoogleTest takes ownership.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

class History : public testkit::ModelWindowTest {
protected:
    // The database lies wherever the test says, so that it can be opened a second time and
    // inspected beside the window.
    config::Config with_db(const fs::path& db) {
        config::Config cfg = settings();
        cfg.db_path = db.string();
        return cfg;
    }
    static storage::Entry entry(const std::string& text) {
        storage::Entry e;
        e.kind = "mic";
        e.text = text;
        e.lang = "ru";
        return e;
    }
};

// A history maker that acts as the history window: a plain non-modal window, recorded with
// how it was asked; it throws while `failures` is above zero.
struct HistoryMaker {
    struct State {
        int calls = 0;
        // Counted down by each failing call: with 1, the first call throws and the second
        // succeeds.
        int failures = 0;
        bool show_times = false;
        QWidget* parent = nullptr;
        std::function<bool()> playback_allowed;
        std::function<void(bool)> on_times_changed;
        // Keeps the connection handed over by the window open for as long as the state lives.
        std::unique_ptr<storage::Storage> db;
    };
    // Shared, because the maker is copied into the services and then into the window; the test and
    // those copies have to see the same counters.
    std::shared_ptr<State> state = std::make_shared<State>();

    gui_qt::Dialogs::History maker() const {
        return [state = state](i18n::Translator, std::unique_ptr<storage::Storage> db,
                               QWidget* parent, std::function<bool()> playback_allowed,
                               bool show_times, std::function<void(bool)> on_times_changed) {
            // Counted before the possible throw, so a failed attempt is included in the number.
            ++state->calls;
            if (state->failures > 0) {
                --state->failures;
                throw std::runtime_error("the database is locked");
            }
            // Reached on success alone; after a throw the database is closed when the parameter is
            // destroyed.
            state->db = std::move(db);
            state->parent = parent;
            state->playback_allowed = std::move(playback_allowed);
            state->show_times = show_times;
            state->on_times_changed = std::move(on_times_changed);
            // The parent owns the dialog, as usual in Qt, so nobody deletes it here.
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
    EXPECT_EQ(win->_save_history(entry("text")), std::nullopt);
    EXPECT_FALSE(fs::exists(db));
    // Even the folder must not appear: with the history off, the path is not prepared either.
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
    // No cues and an empty list must both store the entry and leave no cue rows. They are
    // different arguments, so each has its own row.
    const std::vector<Row> rows = {{"no cues", std::nullopt, 0},
                                   {"empty cues", std::vector<transcribe::TimedSegment>{}, 0},
                                   {"two cues", two, 2}};
    for (const Row& row : rows) {
        const std::optional<std::int64_t> id = win->_save_history(entry(row.name), row.cues);
        ASSERT_TRUE(id) << row.name;
        // A second connection to the same file: what it finds has really been written, not just
        // kept in the window.
        storage::Storage store(db);
        const auto stored = store.get(*id);
        ASSERT_TRUE(stored) << row.name;
        EXPECT_EQ(store.cues(*id).size(), row.rows) << row.name;
    }
    // One entry per row of the table, with or without cues.
    EXPECT_EQ(storage::Storage(db).count(), 3);
}

TEST_F(History, ADatabaseThatCannotOpenCostsOneLineAndNoValue) {
    const fs::path db = dir() / "a-folder.db";
    // A folder in the place of the file makes the open fail without depending on access rights,
    // which would not stop a privileged account.
    fs::create_directories(db);
    auto win = make(with_db(db));
    testkit::ConsoleCapture console;
    EXPECT_EQ(win->_save_history(entry("text")), std::nullopt);
    // The fixed part of the message; the reason after it comes from the library and is not
    // compared word for word.
    const std::string head = "не удалось сохранить в историю (" + utf8text::from_path(db) + "): ";
    EXPECT_EQ(console.out().rfind(head, 0), 0u) << console.out();
    // The extra 1 stands for the closing line break, so at least one character of the reason must
    // follow the head.
    EXPECT_GT(console.out().size(), head.size() + 1);
    EXPECT_EQ(console.out().back(), '\n');
}

TEST_F(History, TheWindowIsBuiltOnceAndShownAgain) {
    HistoryMaker history;
    gui_qt::Services services = quiet();
    services.dialogs.history = history.maker();
    config::Config cfg = with_db(dir() / "history.db");
    cfg.history_times = true;
    // The same settings go into the file as into the window, so the later checks of the saved
    // switch start from true.
    config::save_config(cfg, config_path());
    auto win = make(cfg, services);
    ASSERT_TRUE(win->act_history->isEnabled());

    win->act_history->trigger();
    ASSERT_EQ(history.state->calls, 1);
    ASSERT_TRUE(win->_history_dialog);
    EXPECT_EQ(history.state->parent, win.get());
    EXPECT_TRUE(history.state->show_times);
    EXPECT_TRUE(history.state->db);
    EXPECT_TRUE(win->_history_dialog->isVisible());
    QWidget* first = win->_history_dialog;
    // Hidden but not destroyed: the next trigger has to show this object again and must not call
    // the maker.
    first->hide();
    win->act_history->trigger();
    EXPECT_EQ(history.state->calls, 1);
    EXPECT_EQ(win->_history_dialog, first);
    EXPECT_TRUE(first->isVisible());

    // Playback follows the take as it is now; the switch goes into the settings file.
    EXPECT_TRUE(history.state->playback_allowed());
    // Set by hand in place of a real recording. The callback must look at the flag when called,
    // not at the value from when the window was built.
    win->_recording_active = true;
    EXPECT_FALSE(history.state->playback_allowed());
    win->_recording_active = false;
    // Off first, since the stored value is on; that way both calls make a real change in the file.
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
        // Ready before the trigger, because the warning is modal and would block the test.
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
    // A failed attempt must leave no window behind, or the next trigger would take it for one
    // already built.
    EXPECT_FALSE(win->_history_dialog);
    win->act_history->trigger();
    // The failed call and the repeated one.
    EXPECT_EQ(history.state->calls, 2);
    EXPECT_TRUE(win->_history_dialog);
}

TEST_F(History, TheMenuOpensTheRealHistoryWindowOverTheWindowsDatabase) {
    const fs::path db = dir() / "history.db";
    auto win = make(with_db(db));
    // Stored before the window opens, so the first row count is 1.
    ASSERT_TRUE(win->_save_history(entry("hello there")));
    win->show();
    win->act_history->trigger();
    // Gives null for a window of another class, so the next check also proves that the real one
    // was built.
    auto* history = qobject_cast<qt_history::HistoryDialog*>(win->_history_dialog.data());
    ASSERT_TRUE(history);
    EXPECT_EQ(history->parentWidget(), win.get());
    EXPECT_TRUE(history->isVisible());
    EXPECT_FALSE(history->isModal());
    EXPECT_EQ(history->table->rowCount(), 1);
    // Still usable beside it, and the same window comes back.
    EXPECT_TRUE(win->isEnabled());
    // Closing must not delete the dialog; the same pointer is expected below.
    history->close();
    ASSERT_TRUE(win->_save_history(entry("and again")));
    win->act_history->trigger();
    EXPECT_EQ(win->_history_dialog.data(), history);
    EXPECT_TRUE(history->isVisible());
    // The new entry was saved while the window was closed, so showing it again has to reload the
    // table.
    EXPECT_EQ(history->table->rowCount(), 2);
}

} // namespace
