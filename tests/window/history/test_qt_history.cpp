/*
 * Drives the history window as a user would and reads back what it shows. A test fills a store,
 * opens the dialog over it, acts on the table, search field, times switch or player bar, and waits
 * for the dialog to settle before reading a result that depends on reloaded data. The stamp tests
 * cover the link between text and sound: a line's leading stamp is parsed back to seconds, and a
 * click on that line sends the player there. The sound tests go further and play real recordings,
 * checking reported positions, tones heard at the loudspeaker or streams open on the sound server.
 */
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

#include <algorithm>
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

namespace {

// A missing item yields a marker instead of empty text, so a cell that was not filled cannot pass
// where an empty string is expected, as in the sound column.
QString cell(const HistoryDialog& d, int row, int column) {
    const QTableWidgetItem* item = d.table->item(row, column);
    return item ? item->text() : QStringLiteral("<no item>");
}

} // namespace

// ---- construction ---------------------------------------------------------------------------

TEST(HistoryDialog, ConstructionAndLayout) {
    History h;
    h.add(entry("mic", "first"));
    // The cue matters: it gives the pane its stamped line and enables both export buttons, which
    // an entry without cues leaves disabled.
    h.add(entry("mic", "newest"), {{0.0, 1.0, "newest"}});
    auto d = h.open();
    // The dialog is not shown anywhere in this test, so whatever is checked below was done by its
    // construction.
    EXPECT_FALSE(d->isVisible());
    EXPECT_FALSE(d->isModal());
    EXPECT_EQ(d->windowTitle(), en("history.title"));
    EXPECT_EQ(d->minimumSize(), QSize(900, 600));
    EXPECT_EQ(d->table->columnCount(), 7);
    QStringList headers;
    for (int c = 0; c < 7; ++c)
        headers << d->table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{en("history.id"), en("history.when"), en("history.kind"),
                                    en("history.lang"), en("history.duration"), en("history.sound"),
                                    en("history.transcript")}));
    EXPECT_FALSE(d->table->verticalHeader()->isVisible());
    // With sorting off the rows keep the order they are listed in, newest first, which the row
    // numbers in these tests rely on.
    EXPECT_FALSE(d->table->isSortingEnabled());
    EXPECT_EQ(d->table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(d->table->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(d->table->horizontalHeader()->sectionResizeMode(6), QHeaderView::Stretch);
    EXPECT_EQ(d->table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    // The sound column paints its cells through a delegate of its own; its neighbour shows that
    // the delegate is set for that column and not for the whole table.
    EXPECT_NE(qobject_cast<hist::SoundColumn*>(d->table->itemDelegateForColumn(5)), nullptr);
    EXPECT_EQ(d->table->itemDelegateForColumn(4), nullptr);
    EXPECT_EQ(d->search_edit->placeholderText(), en("history.search"));
    EXPECT_TRUE(d->search_edit->isClearButtonEnabled());
    EXPECT_EQ(d->details->placeholderText(), en("history.details_placeholder"));
    EXPECT_TRUE(d->details->isReadOnly());
    EXPECT_EQ(d->times_box->toolTip(), en("history.show_times_tip"));

    // The icon buttons: square, icon role, label as text and accessible name, a tip apart.
    struct Icon {
        // Label and tip are kept apart because the export buttons have a longer tip than their
        // name, while copy uses one text for both.
        QToolButton* button;
        const char* label;
        const char* tip;
    };
    for (const Icon& b :
         {Icon{d->copy_btn, "history.copy", "history.copy"},
          Icon{d->export_txt_btn, "history.export_txt", "history.export_txt_tip"},
          Icon{d->export_srt_btn, "history.export_srt", "history.export_srt_tip"}}) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(b.button->size(), QSize(34, 34));
        EXPECT_EQ(b.button->iconSize(), QSize(18, 18));
        EXPECT_EQ(b.button->property("role").toString(), "icon");
        EXPECT_EQ(b.button->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_EQ(b.button->text(), en(b.label));
        EXPECT_EQ(b.button->accessibleName(), en(b.label));
        EXPECT_EQ(b.button->toolTip(), en(b.tip));
    }
    // Filled once, newest first, the first row selected and shown before any show.
    ASSERT_EQ(d->table->rowCount(), 2);
    EXPECT_EQ(d->table->currentRow(), 0);
    EXPECT_EQ(d->details->toPlainText(), "[00:00] newest\n");
    EXPECT_TRUE(d->export_txt_btn->isEnabled());
    EXPECT_TRUE(d->export_srt_btn->isEnabled());
    // The selected entry names no recording, so there is no file to watch for.
    EXPECT_FALSE(d->watch_timer()->isActive());
    EXPECT_EQ(d->watch_timer()->interval(), 1000);
}

TEST(HistoryDialog, AnEmptyHistory) {
    History h;
    auto d = h.open();
    d->show();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->table->rowCount(), 0);
    // Qt gives -1 as the current row when nothing is selected.
    EXPECT_EQ(d->table->currentRow(), -1);
    EXPECT_EQ(d->details->toPlainText(), "");
    EXPECT_EQ(d->plain_text(), "");
    EXPECT_FALSE(d->export_txt_btn->isEnabled());
    EXPECT_FALSE(d->export_srt_btn->isEnabled());
    // Copy stays enabled without an entry, unlike the exports.
    EXPECT_TRUE(d->copy_btn->isEnabled());
    // Nothing to delete, nothing to clear.
    EXPECT_FALSE(d->delete_btn->isEnabled());
    EXPECT_FALSE(d->clear_btn->isEnabled());
    // With no row selected the bar shows its general tip, not a reason why something cannot play.
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_tip"));
    EXPECT_EQ(d->player_widget->source(), std::nullopt);
    d->hide();
}

// Delete follows the selected row, Clear the store: a search that finds nothing still leaves
// entries to clear, and the last one deleted leaves none.
TEST(HistoryDialog, DeleteAndClearAreThereOnlyWhenTheyHaveSomethingToRemove) {
    History h;
    h.add(entry("mic", "only one"), {{0.0, 1.0, "only one"}});
    auto d = h.open();
    ASSERT_EQ(d->table->rowCount(), 1);
    EXPECT_TRUE(d->delete_btn->isEnabled());
    EXPECT_TRUE(d->clear_btn->isEnabled());
    d->search_edit->setText(QStringLiteral("nowhere"));
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->table->rowCount(), 0);
    EXPECT_FALSE(d->delete_btn->isEnabled());
    EXPECT_TRUE(d->clear_btn->isEnabled()) << "the history still holds an entry";
    // Deleting needs a selected row, so the full list is brought back before the delete button is
    // used.
    d->all_btn->click();
    ASSERT_TRUE(settled(*d));
    BoxSeen seen;
    // The answer is prepared before the click, so that it is waiting when the confirmation box
    // opens.
    ModalAnswer yes(answer_box(seen, QMessageBox::Yes));
    d->delete_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(yes.answered());
    // The store is asked as well as the table: the entry must be gone from the history and not
    // just from the list.
    EXPECT_EQ(h.store.count(), 0);
    EXPECT_EQ(d->table->rowCount(), 0);
    EXPECT_FALSE(d->delete_btn->isEnabled());
    EXPECT_FALSE(d->clear_btn->isEnabled());
}

// ---- the list ---------------------------------------------------------------------------------

TEST(HistoryDialog, TheCellsOfARow) {
    // The first four fields go into the entry; the QStrings after them are the cells expected from
    // it.
    struct Case {
        std::string kind;
        std::string lang;
        double audio_s;
        std::string created_at;
        QString kind_label, lang_cell, duration, when;
    };
    // A kind outside the known ones, here "Mic" with a capital and the empty one, gets the file
    // label, and an empty language shows as "?". The time is cut after the minutes and its T
    // becomes a space; a shorter one such as "2024-05-01T07" is shown as far as it goes. Durations
    // round to one decimal: 59.96 gives 60.0, and 0.25, an exact tie in binary, goes to the even
    // 0.2, while the double nearest 0.05 lies just above it and gives 0.1.
    const std::vector<Case> cases = {
        {"mic", "ru", 12.3, "2024-05-01T07:08:09", en("history.kind_mic"), "ru", "12.3 s",
         "2024-05-01 07:08"},
        {"system", "", 59.96, "2024-05-01T07", en("history.kind_system"), "?", "60.0 s",
         "2024-05-01 07"},
        {"both", "de", 0.25, "2024-12-31T23:59:59", en("history.kind_both"), "de", "0.2 s",
         "2024-12-31 23:59"},
        {"file", "en", 3725.0, "2024-01-02T03:04:05", en("history.kind_file"), "en", "3725.0 s",
         "2024-01-02 03:04"},
        {"Mic", "uk", 0.0, "2024-01-02T03:04:05", en("history.kind_file"), "uk", "0.0 s",
         "2024-01-02 03:04"},
        {"", "en", 0.05, "2024-01-02T03:04:05", en("history.kind_file"), "en", "0.1 s",
         "2024-01-02 03:04"},
    };
    History h;
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) {
        storage::Entry e = entry(c.kind, "text of " + c.kind);
        e.lang = c.lang;
        e.audio_s = c.audio_s;
        e.created_at = c.created_at;
        ids.push_back(h.add(e));
    }
    auto d = h.open();
    ASSERT_EQ(d->table->rowCount(), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Newest first: the last one added is row 0.
        const int row = static_cast<int>(cases.size() - 1 - i);
        // With six cases, the first is found in row 5 and the last in row 0.
        const Case& c = cases[i];
        SCOPED_TRACE(c.kind + " " + c.created_at);
        EXPECT_EQ(cell(*d, row, 0), QString::number(ids[i]));
        EXPECT_EQ(cell(*d, row, 1), c.when);
        EXPECT_EQ(cell(*d, row, 2), c.kind_label);
        EXPECT_EQ(cell(*d, row, 3), c.lang_cell);
        EXPECT_EQ(cell(*d, row, 4), c.duration);
        // The sound cell has no text because its delegate paints the sign.
        EXPECT_EQ(cell(*d, row, 5), "");
        // The id is held as the cell's text; no user data is attached to the item.
        EXPECT_EQ(d->table->item(row, 0)->data(Qt::UserRole), QVariant());
    }
    // A duration is "%.1f s" whatever the locale, rounded as printf rounds.
    EXPECT_EQ(hist::duration_text(2.25), "2.2 s");
    // The double nearest 2.35 lies slightly above it and so rounds up, whereas 2.25 is an exact
    // tie and goes to the even digit.
    EXPECT_EQ(hist::duration_text(2.35), "2.4 s");
    // A small negative value keeps its sign even when it rounds to zero.
    EXPECT_EQ(hist::duration_text(-0.04), "-0.0 s");
}

TEST(HistoryDialog, TheTranscriptColumnShowsWhatWasSaidFirst) {
    History h;
    h.add(entry("mic", "line one\nline two\n"));
    // When the first cue is blank the row falls back to the stored text; it does not go on to the
    // next cue, "x".
    h.add(entry("mic", "the stored text"), {{0.0, 1.0, "   "}, {1.0, 2.0, "x"}});
    // A first cue with words wins over the stored text and loses its outer blanks.
    h.add(entry("mic", "whole text"), {{4.0, 5.0, "  opening words "}});
    storage::Entry sourced = entry("file", "from a file");
    sourced.source = (h.dir / "talk.mp3").string();
    // Added last, this entry takes row 0, so the three before it are found in rows 1 to 3, the
    // oldest lowest.
    h.add(sourced);
    auto d = h.open();
    EXPECT_EQ(cell(*d, 1, 6), "opening words");
    EXPECT_EQ(cell(*d, 2, 6), "the stored text");
    // Line breaks inside the text turn into single spaces and the last one is dropped, so the cell
    // stays on one line.
    EXPECT_EQ(cell(*d, 3, 6), "line one line two");
}

TEST(HistoryDialog, SevenHundredEntriesListFiveHundred) {
    History h;
    {
        // The rows are written straight to the database in one batch, and the inner block ends the
        // connection's life before the dialog opens.
        storage::Connection conn = h.store._connect();
        std::vector<storage::Params> rows;
        // Every hundredth row is a "needle", which makes seven: ids 1, 101, 201 and so on up to
        // 601.
        for (int i = 0; i < 700; ++i)
            rows.push_back({"2025-01-01T00:00:00", "mic", i % 100 == 0 ? "needle" : "hay", 0.5});
        conn.execute_many("INSERT INTO transcriptions (created_at, kind, text, audio_s) "
                          "VALUES (?, ?, ?, ?)",
                          rows);
    }
    auto d = h.open();
    EXPECT_EQ(d->table->rowCount(), 500);
    EXPECT_EQ(cell(*d, 0, 0), "700");
    // The 500 newest of 700 run from id 700 down to 201.
    EXPECT_EQ(cell(*d, 499, 0), "201");
    // A search narrows the list; clearing asks about the whole history.
    d->search_edit->setText("needle");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    // Ids 1 and 101 lie below the 500 rows listed before, so finding all seven shows that the
    // search covers the whole history and not just the visible list.
    EXPECT_EQ(d->table->rowCount(), 7);
    BoxSeen seen;
    ModalAnswer answer(answer_box(seen, QMessageBox::No));
    d->clear_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(seen.title, en("history.clear"));
    // The question counts the 700 stored entries, although the table shows seven at this moment.
    EXPECT_EQ(seen.text, en("history.confirm_clear", {{"count", 700}}));
    EXPECT_EQ(seen.default_button, QMessageBox::No);
    // Answering No leaves both the store and the narrowed list as they were.
    EXPECT_EQ(h.store.count(), 700);
    EXPECT_EQ(d->table->rowCount(), 7);
}

TEST(HistoryDialog, Search) {
    History h;
    h.add(entry("mic", "плавный переход"));
    h.add(entry("mic", "a 50% share"));
    h.add(entry("mic", "fifty percent"));
    storage::Entry rec = entry("mic", "no sign in the text");
    // The sign stands in the file name and not in the text, so this entry is found through its
    // recording's path.
    rec.audio_path = (h.dir / "mic_100%.wav").string();
    h.add(rec);
    auto d = h.open();
    ASSERT_EQ(d->table->rowCount(), 4);

    // Typing changes nothing until Enter or Find.
    d->search_edit->setText("%");
    EXPECT_EQ(d->table->rowCount(), 4);
    QTest::keyClick(d->search_edit, Qt::Key_Return);
    ASSERT_TRUE(settled(*d));
    // The percent sign is searched for literally. Taken as an SQL wildcard it would match all four
    // entries.
    EXPECT_EQ(d->table->rowCount(), 2);
    EXPECT_EQ(cell(*d, 0, 6), "no sign in the text");
    EXPECT_EQ(cell(*d, 1, 6), "a 50% share");
    EXPECT_EQ(d->table->currentRow(), 0);

    // The query is in capitals and the entry in small letters: case is ignored for Cyrillic too,
    // not just for ASCII letters.
    d->search_edit->setText(QString::fromUtf8("ПЛАВНЫЙ"));
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->table->rowCount(), 1);
    EXPECT_EQ(cell(*d, 0, 6), QString::fromUtf8("плавный переход"));
    EXPECT_EQ(d->details->toPlainText(), QString::fromUtf8("плавный переход"));

    // A query of blanks lists everything and keeps its blanks; Show all empties the field.
    d->search_edit->setText("   ");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->table->rowCount(), 4);
    // The blanks are dropped for the query alone; the field keeps what was typed.
    EXPECT_EQ(d->search_edit->text(), "   ");
    d->search_edit->setText("nothing like this");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->table->rowCount(), 0);
    // An empty result also empties the pane, so no text of an entry that is no longer listed stays
    // behind.
    EXPECT_EQ(d->details->toPlainText(), "");
    EXPECT_EQ(d->plain_text(), "");
    d->all_btn->click();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->search_edit->text(), "");
    EXPECT_EQ(d->table->rowCount(), 4);
    EXPECT_EQ(d->table->currentRow(), 0);
}

// ---- the pane and the times switch ------------------------------------------------------------

TEST(HistoryDialog, ThePaneIsTheTimedTextExport) {
    History h;
    const Segments cues = three_cues();
    h.add(entry("mic", "Hello there. Second line late"), cues);
    auto d = h.open();
    // The expected text is built from the dialog's own cues with the exporter, which ties the pane
    // to the export format. The literal below then fixes that format, so a change made to both at
    // once still fails.
    const std::string want =
        orthavel::export_::to_plain_with_times(orthavel::export_::segments_from_rows(d->cues()));
    EXPECT_EQ(d->details->toPlainText().toStdString(), want);
    EXPECT_EQ(want, "[00:00] Hello there.\n[00:02] Second line\n[1:02:05] late\n");
    // The plain text is the stored one, without stamps, even while the pane shows them.
    EXPECT_EQ(d->plain_text(), "Hello there. Second line late");
}

TEST(HistoryDialog, TheTimesSwitch) {
    History h;
    // The entry without cues is added first and so sits in row 1; the timed one is row 0 and
    // selected at opening.
    h.add(entry("mic", "no cues\nsecond line"));
    h.add(entry("mic", "timed text"), {{1.0, 2.0, "timed"}, {65.0, 66.0, "text"}});
    std::vector<bool> told;
    // The callback records each value it is given, so the vector shows both how often and in which
    // order the dialog reports a change.
    auto d =
        h.open({.show_times = false, .on_times_changed = [&told](bool on) { told.push_back(on); }});
    EXPECT_FALSE(d->times_box->isChecked());
    EXPECT_FALSE(d->show_times());
    EXPECT_TRUE(told.empty()) << "construction calls nothing back";
    EXPECT_EQ(d->details->toPlainText(), "timed text");
    // Exporting depends on the entry having cues and not on whether the times are shown.
    EXPECT_TRUE(d->export_txt_btn->isEnabled());

    d->times_box->setChecked(true);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->details->toPlainText(), "[00:01] timed\n[01:05] text\n");
    // Switching the times rewrites the pane without moving the selection.
    EXPECT_EQ(d->table->currentRow(), 0);
    d->times_box->setChecked(false);
    ASSERT_TRUE(settled(*d));
    d->times_box->setChecked(true);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));

    // An entry without cues reads the same in both modes and cannot be exported.
    d->table->setCurrentCell(1, 2);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->details->toPlainText(), "no cues\nsecond line");
    EXPECT_FALSE(d->export_txt_btn->isEnabled());
    EXPECT_FALSE(d->export_srt_btn->isEnabled());
    d->times_box->setChecked(false);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->details->toPlainText(), "no cues\nsecond line");
    // The selection is checked on the second row, where a reload that went back to the first would
    // show.
    EXPECT_EQ(d->table->currentRow(), 1);

    // With nothing selected the pane keeps its text, and the choice is still passed on.
    d->search_edit->setText("no match at all");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    d->times_box->setChecked(true);
    ASSERT_TRUE(settled(*d));
    // The fourth value is the switch made on the entry without cues, the fifth the one made with
    // nothing selected.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false, true}));
}

// ---- stamps and the pane's clicks -------------------------------------------------------------

TEST(HistoryStamps, TheStampIsTheClock) {
    // Seconds are cut, so 3599.99 is still 59:59 and not a full hour. The hour field appears from
    // 3600 s, is not padded and may grow to three digits; a negative time counts as zero.
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "00:00"},          {0.999, "00:00"},  {59.9, "00:59"},   {60, "01:00"},
        {3599.99, "59:59"},    {3600, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"},
        {360000, "100:00:00"}, {-5, "00:00"},     {-0.5, "00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(hist::stamp(seconds), text) << seconds;
}

TEST(HistoryStamps, ReadingALineBack) {
    // A stamp has two or three fields, the last of exactly two digits. It must open the line, with
    // nothing but blanks before it. Fields may exceed their usual range and are simply added up:
    // [186:05] is 186 * 60 + 5 = 11165, and [1:75:99] is 3600 + 4500 + 99 = 8199. A missing
    // bracket, an empty field or a fourth one gives no value.
    const std::vector<std::pair<QString, std::optional<double>>> cases = {
        {"[00:15] hello", 15},
        {"[1:02:05] text", 3725},
        {"[1:2:05] text", 3725},
        {"[00:00:05] text", 5},
        {"[2:05]", 125},
        {"   [02:05] x   ", 125},
        {"\t[10:00] a", 600},
        {"[02:05]text", 125},
        {"[186:05] old", 11165},
        {"[00:75]", 75},
        {"[1:75:99]", 8199},
        {"[00:00]", 0},
        {"[0:00:00]", 0},
        {"[02:5]", std::nullopt},
        {"[02:050]", std::nullopt},
        {"[02:05", std::nullopt},
        {"[ 02:05]", std::nullopt},
        {"[:05]", std::nullopt},
        {"[1:2:3:45]", std::nullopt},
        {"[12:34:56:78]", std::nullopt},
        {"02:05 text", std::nullopt},
        {"text [02:05]", std::nullopt},
        {"", std::nullopt},
        // Any script's decimal digits, at their digit values.
        {QString::fromUtf8("[٠٢:٠٥] x"), 125},
        {QString::fromUtf8("[१:०२:०५]"), 3725},
        // Digits beyond any number give no value rather than a wrong one.
        {"[99999999999999999999999:00]", std::nullopt},
        {"[99999999999999999999:00:00]", std::nullopt},
    };
    for (const auto& [line, want] : cases)
        EXPECT_EQ(hist::seconds_of_stamp(line), want) << line.toStdString();
}

TEST(HistoryStamps, EveryStampReadsBackAsItsWholeSeconds) {
    // The uneven growth yields about forty times with varied fractions, from zero to beyond 80
    // hours, so stamps both with and without an hour field are covered.
    for (double s = 0.0; s < 400000.0; s = s * 1.37 + 0.61) {
        const QString line = "[" + hist::stamp(s) + "] x";
        EXPECT_EQ(hist::seconds_of_stamp(line), std::floor(s)) << s;
    }
}

TEST(HistoryStamps, AReleaseOnALineReportsItsMoment) {
    hist::TimedTranscript pane;
    // The narrow width makes the third line wrap, which the click on its later row needs.
    pane.resize(220, 300);
    pane.setPlainText("[00:00] zero\nno stamp here\n[01:05] a long line that wraps over several "
                      "rows of the narrow pane so that its second row can be clicked\n[1:00:01] x");
    pane.show();
    QSignalSpy clicked(&pane, &hist::TimedTranscript::line_clicked);
    // Gives a point to click on: the centre of the text cursor's rectangle in a block, moved right
    // by a number of characters. It is in viewport coordinates, which is why the mouse events
    // below go to the viewport.
    auto point_of = [&pane](int block, int offset = 0) {
        QTextCursor c(pane.document()->findBlockByNumber(block));
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, offset);
        return pane.cursorRect(c).center();
    };
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, point_of(0));
    // This line has no stamp, so its click must add nothing to the count.
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, point_of(1));
    // The far end of the wrapped line sits on a later screen row of the same block.
    const QPoint first_row = point_of(2), last_row = point_of(2, 100);
    // Makes sure the line really wrapped; otherwise the click below would land on the first row
    // and prove nothing about later ones.
    ASSERT_GT(last_row.y(), first_row.y());
    // A release of the right button reports as well. The moment is that of the whole block, so a
    // later screen row gives the same 65 s as the row with the stamp.
    QTest::mouseClick(pane.viewport(), Qt::RightButton, {}, last_row);
    // A drag from the first line ending on the last counts the last line.
    QTest::mousePress(pane.viewport(), Qt::LeftButton, {}, point_of(0));
    QTest::mouseMove(pane.viewport(), point_of(3, 3));
    QTest::mouseRelease(pane.viewport(), Qt::LeftButton, {}, point_of(3, 3));
    // The three are the first click, the right click on the wrapped line and the drag; the line
    // without a stamp gave none.
    ASSERT_EQ(clicked.count(), 3);
    EXPECT_EQ(clicked[0][0].toDouble(), 0.0);
    EXPECT_EQ(clicked[1][0].toDouble(), 65.0);
    EXPECT_EQ(clicked[2][0].toDouble(), 3601.0);
    // Reporting the click leaves the dragged selection in place, so text can still be marked for
    // copying.
    EXPECT_TRUE(pane.textCursor().hasSelection());
    // A double click reports twice, once per release.
    clicked.clear();
    const QPoint at = point_of(0);
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, at);
    // The second press of a double click arrives as an event of its own kind, so it is built by
    // hand and followed by its release.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(at),
                    QPointF(pane.viewport()->mapToGlobal(at)), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(pane.viewport(), &dbl);
    QTest::mouseRelease(pane.viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(clicked.count(), 2);
    for (const auto& args : clicked)
        EXPECT_EQ(args[0].toDouble(), 0.0);
    // Read-only, still selectable.
    EXPECT_TRUE(pane.isReadOnly());
    pane.clear();
    clicked.clear();
    // In an empty pane there is still a text block under the pointer, but it has no stamp to
    // report.
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicked.count(), 0);
}

// ---- the sound column and the bar -------------------------------------------------------------

namespace {

// Screen rows of the cell that hold ink: far from the cell's own background.
int inked_rows(const QImage& image, const QRect& rect) {
    // The background is sampled one pixel inside the corner, on the assumption that neither the
    // sign nor a grid line reaches there.
    const QColor background = image.pixelColor(rect.left() + 1, rect.top() + 1);
    int rows = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        bool ink = false;
        for (int x = rect.left(); x <= rect.right() && !ink; ++x) {
            const QColor c = image.pixelColor(x, y);
            // The differences of the three channels are summed, 0 to 765. The threshold of 150
            // passes over faint shades, such as the soft edges of drawn glyphs.
            ink = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                      std::abs(c.blue() - background.blue()) >
                  150;
        }
        // A row counts once however much ink it holds, so the result measures the sign's height: a
        // dash covers a few rows, the speaker many.
        rows += ink ? 1 : 0;
    }
    return rows;
}

} // namespace

TEST(HistorySound, TheColumnFollowsTheDisk) {
    History h;
    storage::Entry none = entry("mic", "no recording");
    h.add(none);
    storage::Entry gone = entry("mic", "recording deleted");
    // Without a length the helper yields a path with no file behind it, which plays the part of a
    // deleted recording. With a length the file is there.
    gone.audio_path = h.recording("20250101_000001").string();
    h.add(gone);
    storage::Entry here = entry("mic", "recording here");
    here.audio_path = h.recording("20250101_000002", 0.5).string();
    h.add(here);
    storage::Entry file = entry("file", "transcribed file");
    // The path is given as the source and not as the audio path, which is what separates a
    // transcribed file from a recording.
    file.source = h.recording("20250101_000003", 0.5).string();
    h.add(file);
    auto d = h.open();
    d->resize(1000, 700);
    d->show();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->table->rowCount(), 4);
    auto rows_of = [&d](int row) {
        // The grab is in device pixels while the item's rectangle is in logical ones. The
        // rectangle is scaled by the device pixel ratio, or on a scaled screen the wrong area
        // would be measured.
        const QImage shot = d->table->viewport()->grab().toImage();
        const qreal dpr = shot.devicePixelRatio();
        const QRect r = d->table->visualItemRect(d->table->item(row, 5));
        return inked_rows(shot,
                          QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
    };
    // Row 0 is the transcribed file: its input is on disk, yet it shows the dash.
    EXPECT_LE(rows_of(0), 3);
    EXPECT_GE(rows_of(1), 10) << "the speaker";
    EXPECT_LE(rows_of(2), 3) << "a dash";
    EXPECT_LE(rows_of(3), 3);
    EXPECT_EQ(hist::SoundColumn::DASH, QString::fromUtf8("\u2014"));
    // Not cached: the file goes, the next paint shows the dash.
    fs::remove(here.audio_path.value());
    // The paint is requested by hand because nothing in the dialog changed, just the disk.
    d->table->viewport()->update();
    EXPECT_LE(rows_of(1), 3);
    // The selected file entry offers nothing to play.
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_no_audio"));
    EXPECT_EQ(d->player_widget->source(), std::nullopt);
}

TEST(HistorySound, TheBarFollowsTheSelectedRow) {
    History h;
    storage::Entry a = entry("mic", "first recording");
    a.audio_path = h.recording("20250101_000001", 1.0).string();
    // The stored length differs from the one second of sound in the file, so the clock's 00:12
    // shows that the entry's length is used before anything plays.
    a.audio_s = 12.5;
    h.add(a);
    bool recording = false;
    // The flag is captured by reference, so the test can change the answer while the dialog is
    // open.
    auto d = h.open({.playback_allowed = [&recording] { return !recording; }});
    EXPECT_EQ(d->player_widget->source(), fs::path(*a.audio_path));
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_tip"));
    EXPECT_EQ(d->player_widget->time_label->text(), "00:00 / 00:12");
    EXPECT_TRUE(d->player_widget->play_btn->isEnabled());
    // With an engine the slider and speed box explain nothing.
    EXPECT_EQ(d->player_widget->slider->toolTip(), "");
    EXPECT_EQ(d->player_widget->rate_box->toolTip(), "");

    // A recording starts: the reason says so at the next refresh, and the veto holds at once.
    recording = true;
    d->player_widget->play_btn->click();
    // The player asks for permission at the moment of the click, so the refusal does not wait for
    // the refresh that updates the tip.
    EXPECT_EQ(d->player_widget->player()->playing(), std::nullopt);
    d->_refresh_play_state();
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_recording"));
    recording = false;
    d->_refresh_play_state();
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_tip"));
    // _toggle_play plays the selected recording; with nothing selected it does nothing.
    d->_toggle_play();
    EXPECT_EQ(d->player_widget->player()->playing(), fs::path(*a.audio_path));
    // Stopped first, so that playing() being empty after the next toggle is due to the missing
    // selection.
    d->_stop_playback();
    d->search_edit->setText("nothing");
    d->search_btn->click();
    ASSERT_TRUE(settled(*d));
    d->_toggle_play();
    EXPECT_EQ(d->player_widget->player()->playing(), std::nullopt);
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_tip"));
}

TEST(HistorySound, TheWatchForAPromisedRecording) {
    History h;
    storage::Entry plain = entry("mic", "no recording");
    h.add(plain);
    storage::Entry late = entry("mic", "recording on its way");
    const fs::path late_path = h.recording("20250101_000001");
    late.audio_path = late_path.string();
    h.add(late);
    storage::Entry lost = entry("mic", "recording never comes");
    lost.audio_path = h.recording("20250101_000002").string();
    lost.audio_s = 3.0;
    // The id is kept so that the row can be given another path further down. Being added last,
    // this entry is row 0, the late one row 1 and the plain one row 2.
    const auto lost_id = h.add(lost);
    auto d = h.open();

    // The newest row names a file that is not there: a watch of ten ticks.
    EXPECT_TRUE(d->watch_timer()->isActive());
    EXPECT_EQ(d->watch_left(), 10);
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_pending"));
    // The reason stands in the label in place of the clock, since there is no source yet.
    EXPECT_EQ(d->player_widget->time_label->text(), en("history.play_pending"));
    EXPECT_FALSE(d->player_widget->play_btn->isEnabled());
    for (int tick = 1; tick <= 9; ++tick)
        d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_pending"));
    // The ticks are called directly instead of waiting for the one-second timer. Nine leave one to
    // go, so the bar still says pending; this tenth ends the watch and turns the reason into
    // missing.
    d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    EXPECT_FALSE(d->watch_timer()->isActive());
    EXPECT_TRUE(d->watch_gave_up());
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_missing"));
    // Another missing recording: no new watch after one gave up.
    d->table->setCurrentCell(1, 0);
    ASSERT_TRUE(settled(*d));
    EXPECT_FALSE(d->watch_timer()->isActive());
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_missing"));
    // A row without a recording clears that; the missing row then gets a new watch.
    d->table->setCurrentCell(2, 0);
    ASSERT_TRUE(settled(*d));
    // Giving up is remembered across missing rows and forgotten on a row that promises no
    // recording. Without that reset the next missing row would get no watch.
    EXPECT_FALSE(d->watch_gave_up());
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_no_audio"));
    d->table->setCurrentCell(1, 0);
    ASSERT_TRUE(settled(*d));
    EXPECT_TRUE(d->watch_timer()->isActive());
    // A new watch starts with the full ten ticks, not with what an earlier one left.
    EXPECT_EQ(d->watch_left(), 10);

    // The file appears after three ticks: that tick points the bar at it.
    d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    orthavel::testkit::write_script_wav(late_path, {{0.5, 440.0}});
    d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    EXPECT_FALSE(d->watch_timer()->isActive());
    // A watch that ends because the file came does not count as given up, so later missing rows
    // can still be watched.
    EXPECT_FALSE(d->watch_gave_up());
    EXPECT_EQ(d->player_widget->source(), late_path);
    EXPECT_TRUE(d->player_widget->play_btn->isEnabled());
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_tip"));

    // A row repointed meanwhile is seen by the bar at the next tick.
    d->table->setCurrentCell(0, 0);
    ASSERT_TRUE(settled(*d));
    ASSERT_TRUE(d->watch_timer()->isActive());
    // Given a length, this file exists at once, so a single tick is enough to find it.
    const fs::path final_path = h.recording("20250101_000009", 0.5);
    // The store is changed behind the dialog's back. The tick has to read the row again; looking
    // for the old path would find nothing.
    h.store.set_audio_path(lost_id, final_path.string());
    d->_on_watch_tick();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->player_widget->source(), final_path);
    EXPECT_FALSE(d->watch_timer()->isActive());
}

namespace {

// A take of two lines, "one" and "two", two seconds each with their recording, shown settled;
// none when it does not settle.
std::unique_ptr<HistoryDialog> open_two_lines(History& h) {
    // The stored length, the file and the cues agree on four seconds, so clock, slider and sound
    // can be checked against each other.
    storage::Entry e = entry("mic", "one two");
    e.audio_path = h.recording("20250101_000001", 4.0).string();
    e.audio_s = 4.0;
    h.add(e, {{0.0, 2.0, "one"}, {2.0, 4.0, "two"}});
    auto d = h.open();
    d->resize(1000, 700);
    d->show();
    // The exact pane text is required because callers address the lines by block number: block 0
    // is "one" at 0 s, block 1 is "two" at 2 s.
    if (!settled(*d) || d->details->toPlainText() != "[00:00] one\n[00:02] two\n")
        return nullptr;
    return d;
}

} // namespace

// Stopped, a click on a line moves the clock and the slider to it: Play starts there.
TEST(HistorySound, AClickOnALineWhileStoppedShowsWhereTheNextStartBegins) {
    History h;
    const auto d = open_two_lines(h);
    ASSERT_TRUE(d);
    pl::Player* player = d->player_widget->player();
    ASSERT_EQ(d->player_widget->time_label->text(), QStringLiteral("00:00 / 00:04"));
    // Block 1 begins with [00:02], so a click at its start asks for the second line's moment.
    const QPoint second =
        d->details->cursorRect(QTextCursor(d->details->document()->findBlockByNumber(1))).center();
    QTest::mouseClick(d->details->viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(player->playing(), std::nullopt) << "nothing sounds";
    EXPECT_EQ(d->player_widget->time_label->text(), QStringLiteral("00:02 / 00:04"));
    // Two of four seconds put the handle in the middle of its steps.
    EXPECT_EQ(d->player_widget->slider->value(), orthavel::player_widget::SLIDER_STEPS / 2);
    // Play starts where the clock says.
    qint64 last = 0;
    QObject::connect(player, &pl::Player::positionChanged, d.get(),
                     [&last](qint64 ms) { last = ms; });
    d->player_widget->play_btn->click();
    // Beyond 2050 ms the sound has moved on from the chosen 2000 ms, and the bound that follows
    // keeps it close to that point.
    ASSERT_TRUE(wait_for([&] { return player->is_playing() && last > 2050; }));
    EXPECT_LT(last, 2800);
    // Closing the dialog stops the sound while `last`, which the connected lambda writes to, is
    // still in scope; it is declared after the dialog and would end first.
    d->reject();
}

TEST(HistorySound, AClickOnALineWhilePausedResumesThere) {
    History h;
    const auto d = open_two_lines(h);
    ASSERT_TRUE(d);
    pl::Player* player = d->player_widget->player();
    qint64 last = 0;
    QObject::connect(player, &pl::Player::positionChanged, d.get(),
                     [&last](qint64 ms) { last = ms; });

    // Nothing started: a click only chooses where the next start begins.
    const QPoint second =
        d->details->cursorRect(QTextCursor(d->details->document()->findBlockByNumber(1))).center();
    QTest::mouseClick(d->details->viewport(), Qt::LeftButton, {}, second);
    // From a standstill the click selects a moment without starting, in contrast to the paused
    // state further down, where it resumes.
    EXPECT_EQ(player->playing(), std::nullopt);

    d->player_widget->play_btn->click();
    // Playback runs on past the start of the second line, so the jump back that follows covers a
    // clear distance.
    ASSERT_TRUE(wait_for([&] { return player->is_playing() && last >= 2200; }));
    d->player_widget->play_btn->click();
    ASSERT_TRUE(player->is_paused());
    // Back to the first line, which resumes from there.
    const QPoint first =
        d->details->cursorRect(QTextCursor(d->details->document()->firstBlock())).center();
    QTest::mouseClick(d->details->viewport(), Qt::LeftButton, {}, first);
    // The mode changes with the click itself, while the sound may take a moment longer, which the
    // wait below allows for.
    EXPECT_EQ(player->mode(), pl::Player::Mode::playing);
    ASSERT_TRUE(wait_for([&] { return player->is_playing() && last > 100; }));
    // The position stood at 2200 ms or more before the click, so a value below 1200 shows that it
    // really went back to the first line.
    EXPECT_LT(last, 1200);
    // Paused again, a click on "[00:02]" resumes near 2 s.
    d->player_widget->play_btn->click();
    ASSERT_TRUE(player->is_paused());
    QTest::mouseClick(d->details->viewport(), Qt::LeftButton, {}, second);
    ASSERT_TRUE(wait_for([&] { return player->is_playing() && last > 2050; }));
    EXPECT_LT(last, 2800);
    d->reject();
}

// Each line of this recording has a tone of its own, so what the loudspeaker sounds after a
// click tells which line plays.
TEST(HistorySound, AClickOnALineWhilePausedPlaysThatLineEveryTime) {
    struct Line {
        double at;
        double hz;
    };
    // The index here is also the number of the line's block in the pane, and the times match the
    // recording, where each tone lasts two seconds.
    const Line lines[] = {{0.0, 500.0}, {2.0, 1200.0}, {4.0, 2500.0}};
    History h;
    const fs::path wav = h.dir / "mic_20250101_000001.wav";
    orthavel::testkit::write_script_wav(wav, {{2.0, 500.0}, {2.0, 1200.0}, {2.0, 2500.0}});
    storage::Entry e = entry("mic", "low middle high");
    e.audio_path = wav.string();
    e.audio_s = 6.0;
    h.add(e, {{0.0, 2.0, "low"}, {2.0, 4.0, "middle"}, {4.0, 6.0, "high"}});
    auto d = h.open();
    d->resize(1000, 700);
    d->show();
    pl::Player* player = d->player_widget->player();
    // Without an output device nothing would sound and the monitor would wait in vain, so the test
    // ends here in that case.
    ASSERT_TRUE(player->has_output());
    const auto click_line = [&](int index) {
        const QTextBlock block = d->details->document()->findBlockByNumber(index);
        QTest::mouseClick(d->details->viewport(), Qt::LeftButton, {},
                          d->details->cursorRect(QTextCursor(block)).center());
    };
    // Listening begins before the first start, so window 0 lies ahead of any sound from this
    // dialog.
    orthavel::testkit::SpeakerMonitor monitor;
    ASSERT_TRUE(monitor.listening());
    // The first steady tone heard from window `from` on (two windows alike: the window where
    // a sound sets in holds only part of it), waiting until one comes; 0 for none.
    const auto first_tone = [&](std::size_t from) {
        double tone = 0.0;
        wait_for(
            [&] {
                const std::vector<double> tones = monitor.tones(from);
                // Writing i + 1 < size keeps an empty list out of the loop; size() - 1 on an
                // unsigned zero would wrap round to a huge number.
                for (std::size_t i = 0; i + 1 < tones.size(); ++i)
                    if (tones[i] > 0.0 && orthavel::testkit::same_tone(tones[i + 1], tones[i])) {
                        tone = tones[i];
                        return true;
                    }
                return false;
            },
            // A loaded machine's sound server may take seconds to start a stream.
            10000);
        return tone;
    };
    // Holds once the last four windows carry no tone. The check of the size matters because all_of
    // is also true for an empty list.
    const auto silent_again = [&] {
        return wait_for([&] {
            const std::vector<double> tones = monitor.tones(monitor.heard() - 4);
            return tones.size() == 4 &&
                   std::all_of(tones.begin(), tones.end(), [](double t) { return t == 0.0; });
        });
    };

    d->player_widget->play_btn->click();
    ASSERT_TRUE(orthavel::testkit::same_tone(first_tone(0), lines[0].hz));
    d->player_widget->play_btn->click();
    ASSERT_TRUE(player->is_paused());
    // The sound may linger after the pause, so the test waits for silence before it takes a new
    // starting window.
    ASSERT_TRUE(silent_again());
    int wrong = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // Between the first and the last line, so that each click moves away from the tone
        // that played before the pause.
        const int target = round % 2 == 0 ? 2 : 0;
        // Noted before the click, so that what was heard in earlier rounds cannot answer for this
        // one.
        const std::size_t from = monitor.heard();
        click_line(target);
        const double heard = first_tone(from);
        const bool right = orthavel::testkit::same_tone(heard, lines[target].hz);
        // Lists the tones heard since the click for the failure message, which tells a wrong line
        // from a short burst of the old one.
        std::string all;
        for (double t : monitor.tones(from))
            all += std::to_string(int(t)) + " ";
        EXPECT_TRUE(right) << "heard " << heard << " Hz: " << all;
        EXPECT_EQ(player->mode(), pl::Player::Mode::playing);
        EXPECT_EQ(d->player_widget->play_btn->accessibleName(), QStringLiteral("Pause"));
        wrong += right ? 0 : 1;
        // The fourth wrong round ends the loop, since each failing round may wait up to ten
        // seconds for a tone.
        if (wrong > 3)
            break;
        // A little of it, then paused again.
        QTest::qWait(150);
        d->player_widget->play_btn->click();
        ASSERT_TRUE(player->is_paused());
        // Silence is required before the next round; a remainder of this line's tone would
        // otherwise be taken for the next line's.
        ASSERT_TRUE(silent_again());
    }
    EXPECT_EQ(wrong, 0);
    d->reject();
}

// With no sound device the bar says so and its Play stays Play; run in a process of its own
// without a sound server, since the device list is read once per process.
TEST(HistorySound, WithoutASoundOutputTheBarSaysSoAndPlayStays) {
    // The test runs in two roles. The ordinary run starts its own executable again with this one
    // test selected, a variable that marks the silent run and a sound server address that leads
    // nowhere. That second process skips this branch and makes the real checks. The filter repeats
    // the test's name, so both must be renamed together.
    if (!g_silent) {
        const auto r = orthavel::testkit::run(
            {"/proc/self/exe",
             "--gtest_filter=HistorySound.WithoutASoundOutputTheBarSaysSoAndPlayStays"},
            {std::string(SILENT_RUN) + "=1", "PULSE_SERVER=unix:/nonexistent/pulse.sock"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // GoogleTest also exits with 0 when a filter matches nothing, so the count of passed tests
        // is looked for as well.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    ASSERT_FALSE(pl::has_audio_output());
    // The reason differs in wording and length between the languages, so each is checked with its
    // own text.
    for (const char* lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        const orthavel::i18n::I18n tr(lang);
        const QString hint = QString::fromStdString(tr.t("history.play_no_output"));
        History h;
        storage::Entry e = entry("mic", "one two");
        e.audio_path = h.recording("20250101_000001", 2.0).string();
        e.audio_s = 2.0;
        h.add(e, {{0.0, 1.0, "one"}, {1.0, 2.0, "two"}});
        // Built directly and not through the fixture's open, so that it gets the translator of the
        // language under test.
        HistoryDialog d(tr.translator(), std::make_unique<storage::Storage>(h.db), nullptr, {},
                        true, {});
        d.resize(1000, 700);
        d.show();
        ASSERT_TRUE(wait_for([&] { return d.player_widget->source().has_value(); }));
        auto* bar = d.player_widget;
        EXPECT_EQ(bar->time_label->toolTip(), hint);
        // The recording exists, so the button stays enabled; the missing device shows in the
        // reason and in the click having no effect.
        EXPECT_TRUE(bar->play_btn->isEnabled());
        bar->play_btn->click();
        const QPoint line =
            d.details->cursorRect(QTextCursor(d.details->document()->findBlockByNumber(1)))
                .center();
        QTest::mouseClick(d.details->viewport(), Qt::LeftButton, {}, line);
        // Gives a start that comes late the time to show itself before the state is read.
        QTest::qWait(300);
        EXPECT_EQ(bar->player()->playing(), std::nullopt);
        EXPECT_EQ(bar->player()->mode(), pl::Player::Mode::none);
        EXPECT_EQ(bar->play_btn->accessibleName(), QStringLiteral("Play"));
        EXPECT_EQ(bar->time_label->toolTip(), hint);
        EXPECT_FALSE(bar->time_label->text().isEmpty());
        // The label may hold the reason cut short with an ellipsis. Without its last character it
        // must be a beginning of the full text, which is true for a whole reason as well.
        EXPECT_TRUE(hint.startsWith(bar->time_label->text().chopped(1)))
            << bar->time_label->text().toStdString();
        // The language is part of the name, so the second picture does not overwrite the first.
        const QString shot = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                                 .filePath(QStringLiteral("history-no-output-%1.png").arg(lang));
        ASSERT_TRUE(d.grab().toImage().save(shot));
        d.reject();
    }
}

TEST(HistorySound, NoSoundBehindAHiddenWindow) {
    History h;
    storage::Entry e = entry("mic", "older");
    e.audio_path = h.recording("20250101_000001", 5.0).string();
    e.audio_s = 5.0;
    h.add(e);
    storage::Entry f = entry("mic", "newer");
    f.audio_path = h.recording("20250101_000002", 5.0).string();
    f.audio_s = 5.0;
    h.add(f);
    auto d = h.open();
    pl::Player* player = d->player_widget->player();
    // Four ways of leaving the window, each of which must end the playback; they run in turn on
    // the same dialog and player.
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"hide", [&d] { d->hide(); }},
        {"close", [&d] { d->close(); }},
        {"escape", [&d] { QTest::keyClick(d.get(), Qt::Key_Escape); }},
        {"close button",
         [&d] {
             // The button is found by its translated label among the dialog's push buttons.
             for (QPushButton* b : d->findChildren<QPushButton*>())
                 if (b->text() == en("btn.close"))
                     b->click();
         }},
    };
    for (const auto& [name, leave] : ways) {
        SCOPED_TRACE(name);
        d->show();
        ASSERT_TRUE(settled(*d));
        // Showing the window selects the first row again, so the older entry is chosen anew in
        // each round.
        d->table->setCurrentCell(1, 0);
        ASSERT_TRUE(settled(*d));
        d->player_widget->play_btn->click();
        ASSERT_TRUE(wait_for([&] { return player->is_playing(); }));
        // The sound server is asked as well as the player: one open stream shows that sound really
        // runs before the window is left.
        ASSERT_TRUE(wait_for([] { return SoundServer::open_playbacks() == 1; }));
        leave();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(player->playing(), std::nullopt);
        // The player forgets its file at once, but the server may close the stream a little later,
        // hence the wait.
        EXPECT_TRUE(wait_for([] { return SoundServer::open_playbacks() == 0; }));
    }
    // A later show reloads: what came meanwhile is listed, and the first row is selected.
    h.add(entry("mic", "made while hidden"));
    // The selection is moved off the first row while hidden, so finding row 0 current afterwards
    // is the work of the reload.
    d->table->setCurrentCell(1, 0);
    ASSERT_TRUE(settled(*d));
    d->show();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->table->rowCount(), 3);
    EXPECT_EQ(d->table->currentRow(), 0);
    EXPECT_EQ(d->details->toPlainText(), "made while hidden");
    // The new first row has no recording, so the bar has followed the selection as well.
    EXPECT_EQ(d->player_widget->toolTip(), en("history.play_no_audio"));
    d->hide();
}

// ---- how it looks ---------------------------------------------------------------------------

TEST(HistoryDialog, Screenshot) {
    History h;
    storage::Entry file = entry("file", "Quarterly planning call, imported from the recorder");
    file.source = (h.dir / "planning.mp3").string();
    file.audio_s = 1834.2;
    file.created_at = "2025-03-12T16:02:44";
    h.add(file);
    storage::Entry mic = entry("mic", "Remember to send the draft to Anna before Friday");
    mic.audio_path = h.recording("20250313_081500", 1.0).string();
    mic.audio_s = 7.4;
    mic.created_at = "2025-03-13T08:15:00";
    h.add(mic, {{0.0, 3.1, "Remember to send the draft"}, {3.4, 7.4, "to Anna before Friday"}});
    storage::Entry ru = entry("both", "Созвон по бюджету");
    ru.lang = "ru";
    ru.audio_path = h.recording("20250314_103000", 4.0).string();
    ru.audio_s = 4.0;
    ru.created_at = "2025-03-14T10:30:00";
    // The entry is the newest and so the selected one; its cues fill the pane with stamped lines,
    // the last of them beyond one minute.
    h.add(ru, {{0.0, 1.8, "Созвон по бюджету,"},
               {2.0, 3.0, "начинаем через пять минут."},
               {65.2, 70.0, "Итоги за квартал."}});
    auto d = h.open();
    d->resize(1000, 700);
    d->show();
    ASSERT_TRUE(settled(*d));
    // Lets the event loop run a little longer, so that pending paints are done before the picture
    // is taken.
    QTest::qWait(50);
    // The recording's file exists, so the picture shows the bar ready to play and not a reason.
    ASSERT_EQ(d->player_widget->source(), fs::path(*ru.audio_path));
    ASSERT_TRUE(d->details->toPlainText().startsWith("[00:00]"));
    const QImage shot = d->grab().toImage();
    const QString path =
        QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(QStringLiteral("history-window.png"));
    // The picture is saved for a person to look at; the test compares nothing in it and fails just
    // when it cannot be written.
    EXPECT_TRUE(shot.save(path));
    d->hide();
}
