// The history window's actions: export, copy, delete and clear, and a store that breaks
// under it.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/core/history/export.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/history/player.h"
#include "orthavel/window/history/player_widget.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/history_fixture.h"
#include "support/sound_server.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace history_fixture;

// ---- export, copy, delete and clear -----------------------------------------------------------

namespace {

// What the save dialog offered, and the name typed into it (none: cancel). `before_accept`
// runs with the dialog still open.
struct SaveSeen {
    QString title;
    QStringList filters;
    QString name;
};
// Builds the handler that a ModalAnswer runs on the dialog. It holds `seen` by reference, so the
// SaveSeen must outlive the dialog, while the typed name and the hook are copied. A widget that is
// not a file dialog is only closed, which leaves `seen` empty and makes the later name and title
// checks fail.
std::function<void(QWidget*)> answer_save(SaveSeen& seen, std::optional<QString> typed,
                                          std::function<void()> before_accept = {}) {
    return [&seen, typed, before_accept](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog) {
            w->close();
            return;
        }
        seen.title = dialog->windowTitle();
        seen.filters = dialog->nameFilters();
        // This is the object name of the name field inside Qt's own file dialog. A dialog drawn by
        // the platform has no such child, so the lookup can return null.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        seen.name = edit ? edit->text() : QString();
        // A missing name field is handled like a cancel, so nothing below dereferences null.
        if (!typed || !edit) {
            dialog->reject();
            return;
        }
        edit->setText(*typed);
        if (before_accept)
            before_accept();
        // QFileDialog declares accept() protected while QDialog declares it public. The cast makes
        // the call legal, and since the method is virtual the file dialog's own accept still runs.
        static_cast<QDialog*>(dialog)->accept();
    };
}

// Answers every message box with OK while it lives, and keeps what they said.
class Boxes {
public:
    // A message box run modally spins its own event loop, in which this timer goes on firing. So a
    // box opened deep inside a click is found within about 10 ms and closed, and the click can
    // return. A Boxes has to exist before the action that may fail.
    Boxes() {
        // The lambda uses `this` without a context object. That holds because the connection
        // belongs to `_timer`, a member, and ends with it.
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // The texts are copied before the click, since the click ends the box. The default
                // button is not recorded here, unlike in the answers made by answer_box.
                seen.push_back({box->windowTitle(), box->text(), box->textFormat()});
                // A box without an OK button, such as a Yes/No question, is also recorded and then
                // rejected. A Boxes must therefore not be alive while a question is meant to get
                // another answer.
                box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click()
                                             : box->reject();
            }
        });
        _timer.start(10);
    }
    std::vector<BoxSeen> seen;

private:
    QTimer _timer;
};

// A set compares equal whatever order the directory is walked in, as that order is unspecified.
// Only the names directly in `dir` are taken, and a missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Entry 42, saved on 14 March 2025, with three cues.
std::int64_t seed_42(History& h) {
    // The row goes in by SQL because both its id and its saving date must be fixed: the suggested
    // file names are made of the two.
    h.sql("INSERT INTO transcriptions (id, created_at, kind, text, audio_s) VALUES "
          "(42, '2025-03-14T10:11:12', 'mic', 'Hello there. Second line late', 3.0)");
    h.store.save_cues(42, three_cues());
    return 42;
}

} // namespace

TEST(HistoryExport, TheSuggestedNamesAndACancel) {
    History h;
    seed_42(h);
    auto d = h.open();
    // A suggested name without a folder would land in the current directory if something were
    // written, so that is the folder compared before and after.
    const fs::path cwd = fs::current_path();
    const auto before = names_in(cwd);
    struct Case {
        QToolButton* button;
        QString name, title, filter;
    };
    // Both buttons share the stem made of date and id and differ in extension, title and filter.
    // The SubRip filter is the same in every language, while the text filter takes its label from
    // the dictionary.
    for (const Case& c : {Case{d->export_srt_btn, "transcript-2025-03-14-42.srt",
                               en("history.export_srt"), "SubRip (*.srt)"},
                          Case{d->export_txt_btn, "transcript-2025-03-14-42.txt",
                               en("history.export_txt"), en("file.filter_text") + " (*.txt)"}}) {
        SaveSeen seen;
        // The Boxes ignores the file dialog, which is no message box. It is here to show that a
        // cancel does not end in an error box.
        Boxes boxes;
        ModalAnswer answer(answer_save(seen, std::nullopt));
        c.button->click();
        ASSERT_TRUE(settled(*d));
        ASSERT_TRUE(answer.answered());
        EXPECT_EQ(seen.name, c.name);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.filters, QStringList{c.filter});
        EXPECT_TRUE(boxes.seen.empty());
    }
    EXPECT_EQ(names_in(cwd), before) << "a cancel writes nothing";

    // No saving date: no date and no second dash.
    h.sql("UPDATE transcriptions SET created_at = '' WHERE id = 42");
    // The row was changed behind the open window and nothing was reloaded, so the name expected
    // below must come from the store at the time of the click and not from what the window read
    // when it opened.
    SaveSeen seen;
    ModalAnswer answer(answer_save(seen, std::nullopt));
    d->export_srt_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(seen.name, "transcript-42.srt");
}

TEST(HistoryExport, TheFilesWritten) {
    History h;
    seed_42(h);
    auto d = h.open();
    const fs::path out = orthavel::testkit::make_temp_dir("out");

    // One SaveSeen serves both dialogs of this test, since only the written files are checked and
    // not what was offered.
    SaveSeen seen;
    ModalAnswer txt(answer_save(seen, pl::path_text(out / "timed.txt")));
    d->export_txt_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(txt.answered());
    const std::string timed = orthavel::testkit::read_file(out / "timed.txt");
    // The text export must equal the pane character for character, so a change in how the pane
    // lays out its lines changes the file too.
    EXPECT_EQ(timed, d->details->toPlainText().toStdString());
    EXPECT_EQ(timed.find('\r'), std::string::npos);
    // Searching backwards from position 0 can only match at the very start. A result of 0 would
    // mean that the file begins with the UTF-8 byte order mark, and anything else, npos included,
    // means that it does not.
    EXPECT_NE(timed.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(timed.back(), '\n');

    // A name typed with another extension is written as it stands.
    ModalAnswer srt(answer_save(seen, pl::path_text(out / "notes.txt")));
    d->export_srt_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(srt.answered());
    const std::string subtitles = orthavel::testkit::read_file(out / "notes.txt");
    // Entries count from 1, have a blank line between them and none after the last, and use a
    // comma before the milliseconds. The third cue shows the hours: 3725.4 s is 1 h, 2 min and 5.4
    // s, hence 01:02:05,400.
    EXPECT_EQ(subtitles, "1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n"
                         "2\n00:00:02,000 --> 00:00:03,200\nSecond line\n\n"
                         "3\n01:02:05,400 --> 01:02:06,000\nlate\n");
    // The copy gives the same bytes their usual extension, because ffprobe may weigh the file name
    // as well as the content when it picks a format.
    fs::copy_file(out / "notes.txt", out / "notes.srt");
    // The options reduce the output to the bare format name, without section marks or a key, so
    // that it can be compared as one line.
    const auto probe = orthavel::testkit::run(
        {"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
         "default=noprint_wrappers=1:nokey=1", (out / "notes.srt").string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "srt\n");
    // The exact set also rules out a temporary file left beside the finished ones.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"notes.srt", "notes.txt", "timed.txt"}));
}

TEST(HistoryExport, AFailedWriteLeavesNothingBehind) {
    History h;
    seed_42(h);
    auto d = h.open();
    const fs::path out = orthavel::testkit::make_temp_dir("out");
    // A path that goes through an ordinary file cannot be opened by anyone, root included. A
    // folder made read-only would not stop a test run as root.
    orthavel::testkit::write_file(out / "a-file", "not a folder");
    const fs::path vanishing = out / "vanishing";
    fs::create_directory(vanishing);
    struct Case {
        const char* name;
        fs::path target;
        // Passed on as `before_accept`, so it runs after the name is typed and before the dialog
        // is accepted. An empty function tests false there and is skipped.
        std::function<void()> meanwhile;
    };
    // The first case removes `vanishing` for good, so in both rounds the folder is expected to
    // hold `a-file` and nothing else.
    const std::vector<Case> cases = {
        {"a folder removed while the dialog was open", vanishing / "t.txt",
         [vanishing] { fs::remove_all(vanishing); }},
        {"a parent that is a file", out / "a-file" / "t.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveSeen seen;
        // Two helpers share the work: the ModalAnswer deals with the file dialog, and the Boxes
        // catches the error box that follows it.
        Boxes boxes;
        ModalAnswer answer(answer_save(seen, pl::path_text(c.target), c.meanwhile));
        d->export_txt_btn->click();
        ASSERT_TRUE(settled(*d));
        ASSERT_TRUE(answer.answered());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("error.title"));
        // What failed and what to do, then the file's name and the system's reason.
        const QString prefix = en("error.file_not_writable") + QStringLiteral("\n\n\u2068") +
                               QString::fromStdString(c.target.filename().string()) +
                               QStringLiteral("\u2069: ");
        EXPECT_TRUE(boxes.seen[0].text.startsWith(prefix)) << boxes.seen[0].text.toStdString();
        EXPECT_GT(boxes.seen[0].text.size(), prefix.size()) << "the system's reason";
        EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
        // Neither the target nor a half-written temporary file may remain.
        EXPECT_EQ(names_in(out), (std::set<std::string>{"a-file"}));
        EXPECT_EQ(orthavel::testkit::read_file(out / "a-file"), "not a folder");
    }
    // The window stays as it was.
    EXPECT_EQ(d->table->rowCount(), 1);
    EXPECT_TRUE(d->export_txt_btn->isEnabled());
}

TEST(HistoryExport, NothingToExport) {
    History h;
    // The entry has text but no cues, and without cues the text export is off as well.
    h.add(entry("mic", "no cues"));
    auto d = h.open();
    EXPECT_FALSE(d->export_txt_btn->isEnabled());
    // Called anyway: no dialog, no file.
    ModalAnswer never([](QWidget* w) { w->close(); }, 300);
    // The direct calls go past the disabled button, so the methods themselves have to cope with an
    // entry that has no cues.
    d->_export(false);
    d->_write_export(true, orthavel::testkit::home() / "never.srt");
    // The wait is longer than the 300 given to the ModalAnswer, so a dialog that opens late would
    // still be noticed.
    QTest::qWait(350);
    EXPECT_FALSE(never.answered());
    EXPECT_FALSE(fs::exists(orthavel::testkit::home() / "never.srt"));
}

TEST(HistoryCopy, TheTextWithoutStamps) {
    History h;
    // The later entry is listed first: row 0 is the one with cues and is selected on opening, row
    // 1 is this empty one.
    h.add(entry("mic", ""));
    h.add(entry("mic", "Hello there. Second line"), three_cues());
    auto d = h.open();
    ASSERT_TRUE(d->details->toPlainText().startsWith("[00:00]"));
    // A known marker in the clipboard lets the checks below tell an untouched clipboard from one
    // overwritten with an empty string.
    QApplication::clipboard()->setText("before");
    d->copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Hello there. Second line");
    // An empty text, or no entry, leaves the clipboard alone.
    QApplication::clipboard()->setText("before");
    d->table->setCurrentCell(1, 0);
    ASSERT_TRUE(settled(*d));
    d->copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    // No entry contains this word, so the search leaves an empty list and no selection.
    d->search_edit->setText("nothing");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    d->copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
}

TEST(HistoryDelete, NoKeepsTheEntryAndStopsTheSound) {
    History h;
    storage::Entry e = entry("mic", "keep me");
    // Five seconds of sound, so that the recording is still playing when the question opens and
    // its stop cannot be mistaken for its natural end.
    e.audio_path = h.recording("20250101_000001", 5.0).string();
    e.audio_s = 5.0;
    const auto id = h.add(e, {{0.0, 1.0, "keep me"}});
    auto d = h.open();
    d->show();
    ASSERT_TRUE(settled(*d));
    pl::Player* player = d->player_widget->player();
    d->player_widget->play_btn->click();
    ASSERT_TRUE(wait_for([&] { return player->is_playing(); }));
    BoxSeen seen;
    bool stopped_before = false;
    ModalAnswer answer([&](QWidget* w) {
        // Read while the question is open and before it is answered. Looking only afterwards could
        // not tell a stop made before the question from one made after the answer.
        stopped_before = !player->playing().has_value();
        answer_box(seen, QMessageBox::No)(w);
    });
    d->delete_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_TRUE(stopped_before);
    EXPECT_EQ(seen.title, en("history.delete"));
    EXPECT_EQ(seen.text, en("history.confirm_delete", {{"entry_id", id}}));
    // With No as the default, pressing Enter by reflex keeps the entry.
    EXPECT_EQ(seen.default_button, QMessageBox::No);
    EXPECT_EQ(player->playing(), std::nullopt);
    EXPECT_EQ(h.store.count(), 1);
    EXPECT_EQ(d->table->rowCount(), 1);
    EXPECT_TRUE(fs::exists(*e.audio_path));
    d->hide();
}

TEST(HistoryDelete, YesRemovesTheEntryItsCuesAndItsOwnRecording) {
    History h;
    h.add(entry("mic", "alpha one"));
    storage::Entry doomed = entry("file", "alpha two");
    doomed.audio_path = h.recording("20250101_000001", 0.5).string();
    // The source is named like a microphone recording and lies in the fixture's folder. Deleting
    // must therefore go by the entry's audio_path and not by how a file is called or where it is.
    doomed.source = (h.dir / "mic_20250101_000002.wav").string();
    orthavel::testkit::write_script_wav(*doomed.source, {{0.5, 440.0}});
    const auto id = h.add(doomed, {{0.0, 1.0, "alpha two"}});
    h.add(entry("mic", "beta"));
    auto d = h.open();
    // The filter matches two of the three entries, with the newer one, `doomed`, in row 0. The
    // entry "beta" stays hidden and shows later whether the filter survives the deletion.
    d->search_edit->setText("alpha");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->table->rowCount(), 2);
    d->table->setCurrentCell(0, 0);
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->plain_text(), "alpha two");
    BoxSeen seen;
    ModalAnswer answer(answer_box(seen, QMessageBox::Yes));
    d->delete_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(h.store.get(id), std::nullopt);
    EXPECT_TRUE(h.store.cues(id).empty());
    EXPECT_FALSE(fs::exists(*doomed.audio_path));
    EXPECT_TRUE(fs::exists(*doomed.source)) << "the input of a transcription is never touched";
    // The search again, its first row selected.
    EXPECT_EQ(d->search_edit->text(), "alpha");
    // The store now holds two entries, so a single row shows that the filtered list was read again
    // and not the whole history.
    ASSERT_EQ(d->table->rowCount(), 1);
    EXPECT_EQ(d->table->currentRow(), 0);
    EXPECT_EQ(d->plain_text(), "alpha one");

    // The last entry listed: an empty list and pane, nothing to export.
    ModalAnswer last(answer_box(seen, QMessageBox::Yes));
    d->delete_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(last.answered());
    EXPECT_EQ(d->table->rowCount(), 0);
    EXPECT_EQ(d->details->toPlainText(), "");
    EXPECT_FALSE(d->export_txt_btn->isEnabled());
    // Nothing selected: no question.
    ModalAnswer none([](QWidget* w) { w->close(); }, 300);
    d->delete_btn->click();
    ASSERT_TRUE(settled(*d));
    QTest::qWait(350);
    EXPECT_FALSE(none.answered());
    // What remains is "beta", which the filter hid: emptying the visible list did not touch it.
    EXPECT_EQ(h.store.count(), 1);
}

TEST(HistoryClear, EmptiesTheStoreAndTheWindow) {
    History h;
    storage::Entry e = entry("mic", "with a recording");
    e.audio_path = h.recording("20250101_000001", 0.5).string();
    h.add(e, {{0.0, 1.0, "with a recording"}});
    h.add(entry("mic", "plain"), {{0.0, 1.0, "plain"}});
    auto d = h.open();
    BoxSeen seen;
    ModalAnswer answer(answer_box(seen, QMessageBox::Yes));
    d->clear_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(seen.text, en("history.confirm_clear", {{"count", 2}}));
    EXPECT_EQ(h.store.count(), 0);
    // Clearing removes the recordings too, not just the rows.
    EXPECT_FALSE(fs::exists(*e.audio_path));
    EXPECT_EQ(d->table->rowCount(), 0);
    EXPECT_EQ(d->details->toPlainText(), "");
    EXPECT_EQ(d->plain_text(), "");
    EXPECT_TRUE(d->cues().empty());
    EXPECT_FALSE(d->export_srt_btn->isEnabled());
    // An empty history asks nothing.
    ModalAnswer none([](QWidget* w) { w->close(); }, 300);
    d->clear_btn->click();
    ASSERT_TRUE(settled(*d));
    QTest::qWait(350);
    EXPECT_FALSE(none.answered());
}

TEST(HistoryClear, RemovesWhatTheQuestionCountedNotATakeSavedMeanwhile) {
    History h;
    storage::Entry old = entry("mic", "counted");
    old.audio_path = h.recording("20250101_000001", 0.5).string();
    h.add(old);
    h.add(entry("file", "counted too"));
    auto d = h.open();
    // A take ends while the question is open: its row and its recording arrive.
    storage::Entry late = entry("mic", "saved during the question");
    late.audio_path = h.recording("20250101_000002", 0.5).string();
    BoxSeen seen;
    std::int64_t late_id = 0;
    ModalAnswer answer([&](QWidget* w) {
        // The new take is stored before Yes is given, so the question was worded for two entries
        // while the store holds three when the clearing starts.
        late_id = h.add(late, {{0.0, 1.0, "saved during the question"}});
        answer_box(seen, QMessageBox::Yes)(w);
    });
    d->clear_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(seen.text, en("history.confirm_clear", {{"count", 2}}));
    // Three entries less the two counted leaves the late one, and its cues and recording are
    // checked next. A clearing that simply emptied the tables would fail here.
    EXPECT_EQ(h.store.count(), 1);
    ASSERT_TRUE(h.store.get(late_id));
    EXPECT_EQ(h.store.cues(late_id).size(), 1u);
    EXPECT_TRUE(fs::exists(*late.audio_path));
    EXPECT_FALSE(fs::exists(*old.audio_path));
    // What is left is what the window lists.
    ASSERT_EQ(d->table->rowCount(), 1);
    EXPECT_EQ(d->plain_text(), "saved during the question");
}

// ---- a broken store -------------------------------------------------------------------------

namespace {

// Turns a healthy database into one that cannot be read. The -wal and -shm files go first, as
// SQLite could otherwise take good pages from the log; removing a missing one does no harm. The
// new content must not be empty, because SQLite accepts an empty file as a new database, while
// 4096 times 'x' lacks its header.
void spoil(const fs::path& db) {
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(db.string() + suffix);
    orthavel::testkit::write_file(db, std::string(4096, 'x'));
}

} // namespace

TEST(HistoryBrokenStore, AFailedFirstFillIsToldOnceAndHidesTheWindow) {
    History h;
    h.add(entry("mic", "one"));
    // The store is opened on a good file and spoiled afterwards, so it is the window's first
    // reading that fails and not the construction of the store.
    auto store = std::make_unique<storage::Storage>(h.db);
    spoil(h.db);
    Boxes boxes;
    HistoryDialog d(english().translator(), std::move(store));
    d.show();
    ASSERT_TRUE(settled(d));
    // Several rounds of the 10 ms polling, enough for a second box to be caught and to break the
    // count of one.
    QTest::qWait(50);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, en("error.title"));
    const QString head = en("error.history_corrupt") + "\n\n";
    EXPECT_TRUE(boxes.seen[0].text.startsWith(head)) << boxes.seen[0].text.toStdString();
    EXPECT_GT(boxes.seen[0].text.size(), head.size()) << "the store's own reason follows";
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.table->rowCount(), 0);
}

TEST(HistoryBrokenStore, AUserActionShowsOneBoxAndTheWindowStaysUsable) {
    History h;
    h.add(entry("mic", "one"), {{0.0, 1.0, "one"}});
    h.add(entry("mic", "two"), {{0.0, 1.0, "two"}});
    auto d = h.open();
    d->show();
    ASSERT_TRUE(settled(*d));
    spoil(h.db);
    // The actions run in this order on one window, each starting from what the failure before it
    // left behind. That is how the test shows that the window stays usable.
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"search", [&d] { d->search_btn->click(); }},
        {"show all", [&d] { d->all_btn->click(); }},
        {"selection", [&d] { d->table->setCurrentCell(1, 0); }},
        {"times switch", [&d] { d->times_box->toggle(); }},
        {"export", [&d] { d->export_txt_btn->click(); }},
        {"delete", [&d] { d->delete_btn->click(); }},
        {"clear", [&d] { d->clear_btn->click(); }},
        {"a show",
         [&d] {
             // Hiding first makes the following show a real one, since showing a visible window
             // does nothing.
             d->hide();
             d->show();
         }},
    };
    for (const auto& [name, act] : actions) {
        SCOPED_TRACE(name);
        // A new Boxes for each action starts the count at zero, so exactly one box is required of
        // every action and not one in total.
        Boxes boxes;
        act();
        ASSERT_TRUE(settled(*d));
        QTest::qWait(30);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("error.title"));
        EXPECT_FALSE(boxes.seen[0].text.isEmpty());
        EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    }
    // The rows and the table still agree.
    EXPECT_EQ(d->table->rowCount(), static_cast<int>(d->rows().size()));
    d->hide();
}

TEST(HistoryBrokenStore, TheWatchEndsQuietly) {
    History h;
    storage::Entry e = entry("mic", "on its way");
    e.audio_path = h.recording("20250101_000001").string();
    h.add(e);
    auto d = h.open();
    ASSERT_TRUE(d->watch_timer()->isActive());
    spoil(h.db);
    Boxes boxes;
    // A timer interval of 1 ms lets the watch reach the broken store at once.
    d->watch_timer()->setInterval(1);
    ASSERT_TRUE(wait_for([&] { return !d->watch_timer()->isActive(); }, 2000));
    QTest::qWait(30);
    // The user asked for nothing here, so a failed look by the timer must not raise a box, unlike
    // the actions in the test above.
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(d->watch_left(), 0);
    EXPECT_EQ(d->player_widget->source(), std::nullopt);
    EXPECT_FALSE(d->player_widget->play_btn->isEnabled());
}

TEST(HistoryBrokenStore, ALockedDatabaseLeavesEverythingInPlace) {
    History h;
    h.add(entry("mic", "one"));
    h.add(entry("mic", "two"));
    auto d = h.open();
    // Another writer holds the database beyond the store's busy time-out.
    storage::Connection writer = h.store._connect();
    // BEGIN IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would wait for the first
    // write and leave the clearing free to go ahead.
    writer.begin_immediate();
    BoxSeen question;
    Boxes* boxes = nullptr;
    ModalAnswer yes([&](QWidget* w) {
        answer_box(question, QMessageBox::Yes)(w);
        // Created only after the question got its Yes. A Boxes that existed earlier might find the
        // question first and reject it, and then nothing would be cleared.
        boxes = new Boxes;
    });
    d->clear_btn->click();
    // The clearing waits the store's busy time-out on the worker, not here.
    ASSERT_TRUE(settled(*d, 40000));
    ASSERT_TRUE(yes.answered());
    ASSERT_NE(boxes, nullptr);
    // Takes over the object made in the handler, so that its timer stops at the end of the test.
    std::unique_ptr<Boxes> own(boxes);
    ASSERT_EQ(boxes->seen.size(), 1u);
    EXPECT_EQ(boxes->seen[0].title, en("error.title"));
    // The rollback lets go of the lock without changing anything, so the two entries counted next
    // are there because the clearing removed none.
    writer.rollback();
    EXPECT_EQ(h.store.count(), 2);
    EXPECT_EQ(d->table->rowCount(), 2);
}

TEST(HistoryBrokenStore, AFailureWithoutAMessageSaysSoInTheInterfaceLanguage) {
    History h;
    struct Case {
        std::string lang, text;
    };
    // The sentences are spelled out here instead of being read from the dictionary, so a missing
    // or changed translation is noticed.
    for (const Case& c : std::vector<Case>{
             {"en", "The history could not be read or written. Try again."},
             {"ru", "Не удалось прочитать или записать историю. Попробуйте снова."}}) {
        const orthavel::i18n::I18n in{c.lang};
        HistoryDialog d(in.translator(), std::make_unique<storage::Storage>(h.db));
        BoxSeen seen;
        ModalAnswer answer(answer_box(seen, QMessageBox::Ok));
        // An int is no std::exception and carries no what() text, so the window has to supply a
        // sentence of its own. The box is expected within the call itself, which is why no
        // settling comes before the check.
        d._act([] { throw 42; });
        ASSERT_TRUE(answer.answered()) << c.lang;
        EXPECT_EQ(seen.title.toStdString(), in.t("error.title")) << c.lang;
        EXPECT_EQ(seen.text.toStdString(), c.text) << c.lang;
        EXPECT_EQ(seen.format, Qt::PlainText) << c.lang;
    }
}
