/*
 * Drives the about window through its public members, its layout tree and simulated clicks.
 * Widgets that have no member of their own are reached by their position in the layouts, so the
 * indices used here encode the order of the page, and a moved section shifts them in several
 * tests. Update results enter as whole UpdateState values, by the constructor or by set_update,
 * and the tests read back what is shown, hidden or kept. Where painting or geometry matters, show
 * and processEvents come first, because the layouts have not settled before that. One height test
 * runs itself again as a child process on a virtual X screen and tells the two roles apart by an
 * environment variable.
 */
#include "orthavel/window/about/qt_about.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/app_icon.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/about_dialog.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/own_case.h"
#include "support/url_catcher.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace orthavel::testkit::about;

namespace {

// Lines the window prints, kept instead of written.
class LineSink : public orthavel::console::Sink {
public:
    // The text is appended without a separator and the stream is ignored, so output of all streams
    // lands in one string in the order of writing, and any line end in it came from the caller.
    void write(orthavel::console::Stream, std::string_view text) override {
        lines += std::string(text);
    }
    std::string lines;
};

// ---------------------------------------------------------------------------------------
// Frame and footer

TEST(AboutFrame, PageHoldsItsSectionsInOrderInsideAScrollArea) {
    auto dialog = make_dialog();
    EXPECT_EQ(dialog->windowTitle(), en("about.title"));
    EXPECT_TRUE(dialog->windowTitle().contains(q(brand::NAME())));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->minimumSize(), QSize(520, 440));
    // The height equals the minimum until fit_to_content is called; 660 is the opening width that
    // the height tests also measure at.
    EXPECT_EQ(dialog->size(), QSize(660, 440));

    QLayout* outer = dialog->layout();
    ASSERT_NE(outer, nullptr);
    // The outer layout adds no margin, so the scroll area reaches the window's edges and the page
    // inside carries the margins itself.
    EXPECT_EQ(outer->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(outer->spacing(), 0);
    auto* scroll = widget_at<QScrollArea>(outer, 0);
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
    // With a resizable page and no horizontal bar, content wider than the viewport would be cut
    // off instead of scrolled, so the page has to fit at every width the window allows.
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    ASSERT_NE(scroll->widget(), nullptr);
    EXPECT_EQ(scroll->widget()->objectName(), QStringLiteral("aboutPage"));

    QLayout* page = page_layout(*dialog);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->contentsMargins(), QMargins(26, 20, 26, 18));
    EXPECT_EQ(page->spacing(), 13);
    // The indices that follow are 0 header, 1 line, 2 section title, 3 features, 4 facts, 5 line,
    // 6 author, 7 notes, 8 link to more, 9 footer. The count is asserted because itemAt returns
    // null past the end and the checks below dereference it.
    ASSERT_EQ(page->count(), 10) << "no stretch follows the footer";
    // An item that holds a widget or a spacer gives a null layout, and a cast of null stays null,
    // so one check covers both a wrong kind of item and a wrong kind of layout.
    EXPECT_NE(qobject_cast<QHBoxLayout*>(page->itemAt(0)->layout()), nullptr);
    for (int index : {1, 5}) {
        auto* line = widget_at<QFrame>(page, index);
        ASSERT_NE(line, nullptr) << index;
        EXPECT_EQ(line->frameShape(), QFrame::HLine);
        // Equal minimum and maximum fix the line at one pixel, whatever spare height the page
        // layout hands out.
        EXPECT_EQ(line->minimumHeight(), 1);
        EXPECT_EQ(line->maximumHeight(), 1);
        EXPECT_EQ(line->styleSheet(), QStringLiteral("background: palette(mid); border: none;"));
    }
    auto* title = widget_at<QLabel>(page, 2);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), en("about.section")) << "the window changes no letter case";
    EXPECT_EQ(title->font().pointSize(), 9);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(page->itemAt(3)->layout()), nullptr);
    auto* facts = widget_at<QFrame>(page, 4);
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->objectName(), QStringLiteral("factsFrame"));
    EXPECT_NE(qobject_cast<QHBoxLayout*>(page->itemAt(6)->layout()), nullptr);
    EXPECT_EQ(page->itemAt(7)->widget(), dialog->update_notes);
    EXPECT_EQ(page->itemAt(8)->widget(), dialog->update_more);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(page->itemAt(9)->layout()), nullptr);

    EXPECT_EQ(dialog->update_notes->minimumHeight(), 120);
    EXPECT_EQ(dialog->update_notes->maximumHeight(), 150);
    // With both switches off a click on a link neither navigates the browser nor reaches the
    // desktop by itself, so opening an https link is left to the window's own handling.
    EXPECT_FALSE(dialog->update_notes->openLinks());
    EXPECT_FALSE(dialog->update_notes->openExternalLinks());
    EXPECT_EQ(dialog->update_more->textFormat(), Qt::RichText);
    // This label hands its link straight to the desktop, without a filter at the click, so the
    // address must be checked before it becomes a link at all.
    EXPECT_TRUE(dialog->update_more->openExternalLinks());
    EXPECT_EQ(dialog->update_more->font().pointSize(), 9);
}

// The status has a line of the footer's whole width, the version and every button the row under
// it: beside the buttons the status got only what their captions left.
TEST(AboutFrame, FooterCarriesTheStatusOverTheVersionAndEveryButton) {
    auto dialog = make_dialog();
    auto* footer = qobject_cast<QVBoxLayout*>(section(*dialog, 9)->layout());
    ASSERT_NE(footer, nullptr);
    ASSERT_EQ(footer->count(), 2);
    EXPECT_EQ(footer->itemAt(0)->widget(), dialog->update_status);
    EXPECT_EQ(dialog->update_status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog->update_status->wordWrap());
    auto* row = qobject_cast<QHBoxLayout*>(footer->itemAt(1)->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 8);
    ASSERT_EQ(row->count(), 5);
    EXPECT_EQ(row->itemAt(0)->widget(), dialog->version_label);
    EXPECT_EQ(dialog->version_label->text(), en("about.version", {{"version", "0.1.0"}}));
    EXPECT_NE(row->itemAt(1)->spacerItem(), nullptr) << "the buttons stand at the right edge";
    // The spacer is the item that takes the spare width, which pushes the three buttons after it
    // to the right.
    EXPECT_EQ(stretch_of(row, 1), 1);
    EXPECT_EQ(row->itemAt(2)->widget(), dialog->check_btn);
    EXPECT_EQ(dialog->check_btn->text(), en("about.update_check"));
    EXPECT_EQ(row->itemAt(3)->widget(), dialog->download_btn);
    EXPECT_EQ(dialog->download_btn->text(), en("about.update_download"));
    // The close button has no member in the dialog and is found as the last item of the row.
    auto* close = widget_at<QPushButton>(row, 4);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), en("btn.close"));
    for (QLabel* label : {dialog->version_label, dialog->update_status}) {
        EXPECT_EQ(label->font().pointSize(), 9);
        EXPECT_EQ(label->palette().color(QPalette::WindowText),
                  ab::_muted_colour(QApplication::palette()));
    }

    dialog->show();
    QTest::mouseClick(close, Qt::LeftButton);
    // A dialog that was never finished has the result Rejected, so Accepted proves that the click
    // went through the accepting path and did not merely hide the window.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
}

TEST(AboutFrame, ButtonsCallTheirCallbacksAndNothingWithoutThem) {
    int checks = 0, downloads = 0;
    // The state must say available, since the download button stays hidden otherwise.
    auto dialog = make_dialog(
        UpdateState{.available = true}, [&] { ++checks; }, [&] { ++downloads; });
    dialog->show();
    QTest::mouseClick(dialog->check_btn, Qt::LeftButton);
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    // One click on the first button and two on the second give the counts 1 and 2, so swapped
    // callbacks would be noticed, and so would a button that works just once.
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(downloads, 2);

    // No callbacks are given here: the clicks must neither close the window nor write anything
    // into the status.
    auto bare = make_dialog(UpdateState{.available = true});
    bare->show();
    QTest::mouseClick(bare->check_btn, Qt::LeftButton);
    QTest::mouseClick(bare->download_btn, Qt::LeftButton);
    EXPECT_TRUE(bare->isVisible());
    EXPECT_EQ(bare->update_status->text(), QString());
}

TEST(AboutFrame, AFailingCallbackLeavesTheWindowOpen) {
    LineSink sink;
    // The sink is declared before its scope object and so is destroyed after it; in the other
    // order the console could be left pointing at a dead object.
    orthavel::console::ScopedSink scoped(sink);
    // An exception must not travel out through Qt's event delivery, which does not support that.
    // The text is not ASCII, so the check on the printed line also covers its UTF-8 bytes.
    auto fail = [] { throw std::runtime_error("нет сети"); };
    auto dialog = make_dialog(UpdateState{.available = true}, fail, fail);
    dialog->show();
    QTest::mouseClick(dialog->check_btn, Qt::LeftButton);
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    EXPECT_TRUE(dialog->isVisible());
    // Two clicks leave two messages, each ended by one newline, and nothing is put in front of
    // them.
    EXPECT_EQ(sink.lines, "нет сети\nнет сети\n");
}

// ---------------------------------------------------------------------------------------
// The update block

TEST(AboutUpdate, WithoutAStateTheBlockIsEmpty) {
    auto dialog = make_dialog();
    EXPECT_EQ(dialog->update_status->text(), QString());
    // isHidden is asked instead of isVisible because the dialog is not shown here: isVisible would
    // be false for every child, while isHidden tells whether this widget itself was hidden.
    EXPECT_TRUE(dialog->download_btn->isHidden());
    EXPECT_TRUE(dialog->update_notes->isHidden());
    EXPECT_TRUE(dialog->update_notes->document()->isEmpty());
    EXPECT_TRUE(dialog->update_more->isHidden());
    EXPECT_EQ(dialog->update_more->text(), QString());
}

TEST(AboutUpdate, AFullStateFillsEveryPart) {
    auto dialog = make_dialog();
    // Fields left out of such an initialiser keep their defaults, so a state names just the parts
    // it fills.
    dialog->set_update({.status = "Version 0.2.0 is available.",
                        .notes = "- Faster loading\n- Fewer clicks\n",
                        .more_text = "…and 3 more",
                        .more_url = "https://github.com/talvoria-project/talvoria/releases/latest",
                        .available = true});
    EXPECT_EQ(dialog->update_status->text(), QStringLiteral("Version 0.2.0 is available."));
    EXPECT_FALSE(dialog->download_btn->isHidden());
    EXPECT_FALSE(dialog->update_notes->isHidden());
    // The leading dashes are gone because Markdown turns them into list formatting, which is not
    // part of the plain text, and the final newline adds no empty block.
    EXPECT_EQ(dialog->update_notes->toPlainText(), QStringLiteral("Faster loading\nFewer clicks"));
    EXPECT_EQ(dialog->update_notes->document()->firstBlock().textList() != nullptr, true)
        << "the notes are read as Markdown";
    EXPECT_FALSE(dialog->update_more->isHidden());
    EXPECT_EQ(dialog->update_more->text(),
              QStringLiteral("<a href=\"https://github.com/talvoria-project/talvoria/releases/"
                             "latest\">…and 3 more</a>"));

    // Every state replaces the whole block.
    dialog->set_update({.status = "You have the latest version (0.1.0)."});
    // The new state carries a status alone, so button, notes and link must all go. The link's text
    // is not compared here, as a hidden link keeps its old text.
    EXPECT_TRUE(dialog->download_btn->isHidden());
    EXPECT_TRUE(dialog->update_notes->isHidden());
    EXPECT_TRUE(dialog->update_notes->document()->isEmpty());
    EXPECT_TRUE(dialog->update_more->isHidden());
}

TEST(AboutUpdate, AvailableWithEmptyNotesShowsOnlyTheButton) {
    // The button follows the available flag and the notes follow their own text: neither field
    // implies the other.
    auto dialog =
        make_dialog(UpdateState{.status = "Version 0.2.0 is available.", .available = true});
    EXPECT_FALSE(dialog->download_btn->isHidden());
    EXPECT_TRUE(dialog->update_notes->isHidden());
    EXPECT_TRUE(dialog->update_more->isHidden());
}

TEST(AboutUpdate, AnIncompleteOrNonHttpsLinkIsHiddenAndKeepsItsText) {
    const std::string good_url = "https://example.org/r";
    struct Case {
        std::string text, url;
    };
    // The first three rows leave out the text, the address or both; the rest are complete but have
    // another scheme. The last row settles that the scheme is compared as written, so capital
    // letters do not pass as https.
    const Case cases[] = {
        {"", good_url},
        {"…and 2 more", ""},
        {"", ""},
        {"…and 2 more", "http://example.org/r"},
        {"…and 2 more", "file:///etc/passwd"},
        {"…and 2 more", "javascript:alert(1)"},
        {"…and 2 more", "HTTPS://example.org/r"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh dialog with a valid, shown link; otherwise a link hidden
        // by the case before would make the check pass without any work done.
        auto dialog = make_dialog(UpdateState{.more_text = "…and 5 more", .more_url = good_url});
        const QString before = dialog->update_more->text();
        ASSERT_FALSE(dialog->update_more->isHidden());
        dialog->set_update({.more_text = c.text, .more_url = c.url});
        EXPECT_TRUE(dialog->update_more->isHidden()) << c.text << " | " << c.url;
        // The old text stays behind in the hidden label, so whether a link is on offer has to be
        // read from its visibility and never from its text.
        EXPECT_EQ(dialog->update_more->text(), before) << c.text << " | " << c.url;
    }
}

TEST(AboutUpdate, TheLinkIsBuiltFromEscapedText) {
    // Unescaped, the quote and bracket in the address would close the href attribute and start an
    // image tag, and the text would turn bold. Escaped, the end of the address reads
    // &quot;&gt;&lt;img src=y&gt; and remains part of the attribute.
    auto dialog = make_dialog(UpdateState{.more_text = "<b>2</b> & \"more\"",
                                          .more_url = "https://x.test/?a=1&b=\"><img src=y>"});
    EXPECT_EQ(dialog->update_more->text(),
              QStringLiteral("<a href=\"https://x.test/?a=1&amp;b=&quot;&gt;&lt;img src=y&gt;\">"
                             "&lt;b&gt;2&lt;/b&gt; &amp; &quot;more&quot;</a>"));
}

TEST(AboutUpdate, StatusTextIsShownLiterally) {
    auto dialog = make_dialog(UpdateState{.status = "<b>503</b> Service <i>Unavailable</i>"});
    // A label left at its automatic format would take this status for rich text and swallow the
    // tags, so the format is fixed to plain.
    EXPECT_EQ(dialog->update_status->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->update_status->text(),
              QStringLiteral("<b>503</b> Service <i>Unavailable</i>"));
}

TEST(AboutUpdate, ASecondStateShowsItsNotesFromTheTop) {
    std::string long_notes;
    // Forty lines are far more than the notes' maximum height of 150 pixels can show, which gives
    // the scroll bar a range; the assertion on its maximum confirms that.
    for (int i = 1; i <= 40; ++i)
        long_notes += "- change number " + std::to_string(i) + "\n";
    auto dialog = make_dialog(UpdateState{.notes = long_notes});
    dialog->show();
    // The range of the scroll bar is known only after the shown window has been laid out.
    QApplication::processEvents();
    QScrollBar* bar = dialog->update_notes->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0);

    // The second notes are longer than the first, so the old position would still be valid; a
    // value of 0 must come from going back to the top, not from a shrunken range.
    dialog->set_update({.notes = long_notes + "- one more\n"});
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
}

TEST(AboutUpdate, EveryResultMakesTheCheckButtonUsableAgain) {
    auto dialog = make_dialog();
    // What the main window does at a click.
    dialog->check_btn->setEnabled(false);
    dialog->check_btn->setText(en("about.update_checking"));
    dialog->update_status->setText(en("about.update_checking"));

    // A failed check arrives the same way as a good one. If it left the button disabled, the user
    // could not try again.
    dialog->set_update({.status = "Could not check for updates: timed out"});
    EXPECT_TRUE(dialog->check_btn->isEnabled());
    EXPECT_EQ(dialog->check_btn->text(), en("about.update_check"));
    EXPECT_EQ(dialog->update_status->text(),
              QStringLiteral("Could not check for updates: timed out"));
}

// Clicks the middle of the first character of `word` in the browser's text.
void click_word(QTextBrowser* browser, const QString& word) {
    QTextCursor found = browser->document()->find(word);
    // A failed assertion leaves just this helper and the calling test runs on, so a word that is
    // not found shows up as a failure here and then as a missing click there.
    ASSERT_FALSE(found.isNull()) << word.toStdString();
    QTextCursor at(browser->document());
    at.setPosition(found.selectionStart() + 1);
    const QRect rect = browser->cursorRect(at);
    // The cursor is placed after the first character, and cursorRect gives a thin box there in
    // viewport coordinates. Three pixels to the left lies that first character, and the click goes
    // to the viewport because the coordinates are its own.
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, rect.center() - QPoint(3, 0));
}

TEST(AboutUpdate, NotesHandOnlyHttpsLinksToTheDesktop) {
    UrlCatcher catcher;
    auto dialog = make_dialog(
        UpdateState{.notes = "- [notes](https://example.org/notes)\n- [local](file:///etc/passwd)\n"
                             "- [plain](http://example.org/plain)\n- [relative](changes.html)\n"});
    dialog->resize(660, 700);
    dialog->show();
    QApplication::processEvents();
    // The links that must be refused are clicked first, so the list has to be still empty before
    // the one permitted link adds its single entry.
    for (const char* word : {"local", "plain", "relative"})
        click_word(dialog->update_notes, QString::fromLatin1(word));
    EXPECT_TRUE(catcher.urls.empty());
    click_word(dialog->update_notes, QStringLiteral("notes"));
    EXPECT_EQ(catcher.urls, std::vector<QString>{QStringLiteral("https://example.org/notes")});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->update_notes->source().isEmpty()) << "the browser never navigates";
}

int red_pixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only nearly pure red counts: (255, 0, 0) passes, white (255, 255, 255) fails on
            // green and black fails on red, so ordinary text and background add nothing. The
            // comparison is added as 0 or 1.
            count += c.red() > 240 && c.green() < 16 && c.blue() < 16;
        }
    return count;
}

TEST(AboutUpdate, NotesLoadNothingFromTheDisk) {
    const fs::path dir = orthavel::testkit::make_temp_dir("notes");
    QImage picture(40, 40, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "pic.png").string())));
    const QString absolute =
        QUrl::fromLocalFile(QString::fromStdString((dir / "pic.png").string())).toString();
    // The same picture is named twice, once relative to the working directory and once as a file
    // URL, so both ways of reaching the disk are tried.
    const QString notes = QStringLiteral("![a](pic.png) ![b](") + absolute + QStringLiteral(")\n");

    const QString before = QDir::currentPath();
    // The relative name resolves only while the working directory is the picture's own. The
    // directory belongs to the whole process, so no ASSERT stands between this change and the way
    // back, where an early return would leave it changed for later tests.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.string())));
    auto dialog = make_dialog(UpdateState{.notes = notes.toStdString()});
    dialog->resize(660, 700);
    dialog->show();
    QApplication::processEvents();
    const QImage shown = dialog->update_notes->grab().toImage();
    // The same note in a plain browser does show the picture: the fixture can tell.
    QTextBrowser plain;
    plain.resize(dialog->update_notes->size());
    plain.setMarkdown(notes);
    plain.show();
    QApplication::processEvents();
    const QImage control = plain.grab().toImage();
    // Both images have been taken by now; going back earlier could keep the control browser from
    // finding the relative picture.
    QDir::setCurrent(before);

    // Two pictures of 40 by 40 make 3200 red pixels, and 80 of them may be lost at the edges, so
    // the control needs at least 3120.
    EXPECT_GE(red_pixels(control), 2 * 40 * 40 - 80);
    EXPECT_EQ(red_pixels(shown), 0);
}

// ---------------------------------------------------------------------------------------
// Labels and the window's height

TEST(AboutLabel, SizeIsTakenInWholePointsAndTheSwitchesDoWhatTheySay) {
    struct Case {
        double size;
        int points;
    };
    // Fractions are dropped and not rounded: 9.5 gives 9 where rounding up would give 10, and 10.5
    // gives 10.
    for (const Case c : {Case{9.5, 9}, Case{10.5, 10}, Case{8.4, 8}, Case{21, 21}, Case{14, 14}}) {
        // Without a parent nobody else deletes the label, so the test takes ownership.
        std::unique_ptr<QLabel> label(ab::_label(QStringLiteral("x"), c.size));
        EXPECT_EQ(label->font().pointSize(), c.points) << c.size;
    }
    std::unique_ptr<QLabel> plain(ab::_label());
    EXPECT_EQ(plain->text(), QString());
    EXPECT_EQ(plain->font().pointSize(), 10);
    EXPECT_EQ(plain->font().weight(), QFont::Normal);
    EXPECT_EQ(plain->palette().color(QPalette::WindowText),
              QApplication::palette().color(QPalette::WindowText));
    EXPECT_FALSE(plain->wordWrap());

    QWidget parent;
    // All three switches are on at once, and the checks below look for their effects together:
    // half-bold weight, word wrap and the muted colour.
    std::unique_ptr<QLabel> all(ab::_label(QStringLiteral("quiet"), 11, true, true, true, &parent));
    EXPECT_EQ(all->parentWidget(), &parent);
    EXPECT_EQ(all->text(), QStringLiteral("quiet"));
    EXPECT_EQ(all->font().weight(), QFont::DemiBold);
    EXPECT_TRUE(all->wordWrap());
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const QColor muted = all->palette().color(QPalette::WindowText);
    // rgb() leaves out the transparency, so this compares the hue alone and the next line the
    // alpha: 62 per cent of 255 is 158.1, stored as 158.
    EXPECT_EQ(muted.rgb(), text.rgb());
    EXPECT_EQ(muted.alpha(), 158);
    // The parent deletes its children at the end of the test, so the pointer gives the label up to
    // it.
    all.release();
}

TEST(AboutLabel, MutedColourIsTheTextColourAt62PerCent) {
    for (const QPalette& palette : {QApplication::palette(), dark_palette()}) {
        const QColor got = ab::_muted_colour(palette);
        EXPECT_EQ(got.rgb(), palette.color(QPalette::WindowText).rgb());
        // Alpha kept in eight bits would be 158/255, about 0.6196, so the tolerance allows for
        // that rounding and little more.
        EXPECT_NEAR(got.alphaF(), 0.62, 0.002);
    }
}

TEST(AboutFit, HeightRuleFollowsContentScreenAndFloor) {
    struct Case {
        int content;
        std::optional<int> available; // the screen's available height; none: no screen
        int height;
    };
    // With a screen the height is content plus 24, held between 440 and the available height less
    // 80. So 900 gives 924; 1200 would give 1224 and is cut to 960; at 400 available the room is
    // 320 and the floor of 440 wins over it. The rows 416 and 417 stand at the point where content
    // begins to count, and an unmeasured -1 gives the floor. Without a screen, 700 stays 700 and
    // gains no 24.
    const Case cases[] = {
        {300, 1040, 440},         {900, 1040, 924}, {1200, 1040, 960},
        {500, 400, 440},          {-1, 1040, 440},  {700, std::nullopt, 700},
        {300, std::nullopt, 440}, {416, 1040, 440}, {417, 1040, 441},
    };
    for (const Case& c : cases) {
        std::optional<int> room;
        // The function expects the room with the 80 pixels already taken off, so 1040 is passed as
        // 960, and a missing screen is passed as no value rather than as 0.
        if (c.available)
            room = *c.available - 80;
        EXPECT_EQ(ab::_fit_height(c.content, room), c.height) << c.content;
    }
}

TEST(AboutFit, MeasuresOffscreenAndKeepsTheWidth) {
    auto dialog = make_dialog(UpdateState{.status = "x", .notes = "- a\n", .available = true});
    dialog->fit_to_content();
    EXPECT_FALSE(dialog->isVisible());
    // Measuring must not leave this attribute behind: a later show() would then put nothing on the
    // screen.
    EXPECT_FALSE(dialog->testAttribute(Qt::WA_DontShowOnScreen));
    EXPECT_EQ(dialog->width(), 660);
    const int content = page_layout(*dialog)->heightForWidth(660);
    // At 440 or less the floor could decide the height and hide a wrong measurement, so the
    // content must be taller than that for the comparison below to mean something.
    ASSERT_GT(content, 440);
    const int room = QGuiApplication::primaryScreen()->availableGeometry().height() - 80;
    EXPECT_EQ(dialog->height(), ab::_fit_height(content, room));
}

// The one real measurement: a child run of this test on a private X screen of known size.
TEST(AboutFit, OpensAtTheComputedHeightOnARealScreen) {
    // The variable is set just for the child run, which does the measuring in this branch. The
    // return at its end matters: without it the child would start children of its own.
    if (const char* screen = std::getenv("ORTHAVEL_ABOUT_SCREEN_HEIGHT")) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const int available = QGuiApplication::primaryScreen()->availableGeometry().height();
        // The screen must have exactly the height the parent asked for, or the arithmetic below
        // would be checked against the wrong number. Text that is no number becomes 0 and fails
        // here too.
        ASSERT_EQ(available, std::atoi(screen));
        auto dialog = make_dialog();
        dialog->fit_to_content();
        const int content = page_layout(*dialog)->heightForWidth(660);
        dialog->show();
        QApplication::processEvents();
        std::printf("screen height %d: content %d, window %dx%d\n", available, content,
                    dialog->width(), dialog->height());
        EXPECT_EQ(dialog->width(), 660);
        EXPECT_EQ(dialog->height(), ab::_fit_height(content, available - 80));
        // Both branches state the expected height as plain arithmetic, so the test does not merely
        // compare _fit_height with itself. The room is 520 on the screen of 600 and 1520 on the
        // one of 1600.
        if (available - 80 < content + 24) {
            EXPECT_EQ(dialog->height(), available - 80) << "capped by the screen";
        } else {
            EXPECT_EQ(dialog->height(), content + 24) << "the whole content";
        }
        return;
    }
    struct Screen {
        int width, height;
    };
    for (const Screen s : {Screen{1280, 1600}, Screen{1024, 600}}) {
        // The display object lives for one turn of the loop and so outlasts the child that runs on
        // it.
        orthavel::testkit::Xvfb display(s.width, s.height);
        // The name must match this test's own suite and name, and has to be changed together with
        // them, or the child would not run this case.
        const auto run = orthavel::testkit::run_own_case(
            display, QStringLiteral("AboutFit.OpensAtTheComputedHeightOnARealScreen"),
            {{QStringLiteral("ORTHAVEL_ABOUT_SCREEN_HEIGHT"), QString::number(s.height)}}, 60000);
        EXPECT_TRUE(run.passed()) << run.out.toStdString();
    }
}

// ---------------------------------------------------------------------------------------
// Header, features and facts

TEST(AboutHeader, MarkNameTaglineAndBadges) {
    auto dialog = make_dialog();
    auto* row = qobject_cast<QHBoxLayout*>(section(*dialog, 0)->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 16);
    auto* mark = widget_at<QLabel>(row, 0);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->minimumSize(), QSize(84, 84));
    EXPECT_EQ(mark->maximumSize(), QSize(84, 84));
    // The pixmap already has the label's 84 pixels, and with scaling off it is painted as it was
    // drawn, not stretched.
    EXPECT_FALSE(mark->hasScaledContents());
    EXPECT_EQ(mark->pixmap().size(), QSize(84, 84));
    EXPECT_EQ(differing_pixels(image_of(mark),
                               orthavel::app_icon::qicon().pixmap(QSize(84, 84), 1.0).toImage(), 0),
              0);
    EXPECT_EQ(row->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(stretch_of(row, 0), 0);
    // The text column takes all spare width, and the mark keeps its fixed size beside it.
    EXPECT_EQ(stretch_of(row, 1), 1);

    auto* column = qobject_cast<QVBoxLayout*>(row->itemAt(1)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->spacing(), 4);
    auto* name = widget_at<QLabel>(column, 0);
    auto* tagline = widget_at<QLabel>(column, 1);
    ASSERT_TRUE(name && tagline);
    EXPECT_EQ(name->text(), q(brand::NAME()));
    EXPECT_EQ(name->font().pointSize(), 21);
    EXPECT_EQ(name->font().weight(), QFont::DemiBold);
    EXPECT_FALSE(name->wordWrap());
    EXPECT_EQ(tagline->text(), en("about.tagline"));
    EXPECT_EQ(tagline->font().pointSize(), 11);
    EXPECT_TRUE(tagline->wordWrap());
    EXPECT_EQ(tagline->palette().color(QPalette::WindowText).alpha(), 158);

    auto* badges = qobject_cast<QHBoxLayout*>(column->itemAt(2)->layout());
    ASSERT_NE(badges, nullptr);
    EXPECT_EQ(badges->spacing(), 8);
    ASSERT_EQ(badges->count(), 3);
    auto* pill = widget_at<QLabel>(badges, 0);
    auto* platform = widget_at<QLabel>(badges, 1);
    ASSERT_TRUE(pill && platform);
    EXPECT_EQ(pill->text(), QStringLiteral("0.1.0")) << "nothing before or after the version";
    EXPECT_EQ(pill->alignment(), Qt::AlignCenter);
    EXPECT_EQ(pill->font().pointSize(), 9);
    // Colours are named by palette role instead of by value, which lets the badge follow a dark
    // palette without a new style sheet.
    EXPECT_EQ(pill->styleSheet(),
              QStringLiteral("QLabel { background: palette(alternate-base); border: 1px solid "
                             "palette(mid); border-radius: 9px; padding: 1px 9px; }"));
    EXPECT_EQ(platform->text(), en("about.platform"));
    EXPECT_EQ(platform->font().pointSize(), 10);
    EXPECT_FALSE(platform->wordWrap());
    EXPECT_EQ(platform->palette().color(QPalette::WindowText).alpha(), 158);
    EXPECT_NE(badges->itemAt(2)->spacerItem(), nullptr);
    // The stretch after the two badges keeps them together at the left instead of spreading them
    // over the row.
    EXPECT_EQ(stretch_of(badges, 2), 1);
}

TEST(AboutHeader, FourFeaturesWithInkGlyphsAtTheTopOfTheirRows) {
    auto dialog = make_dialog();
    auto* column = qobject_cast<QVBoxLayout*>(section(*dialog, 3)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->spacing(), 11);
    ASSERT_EQ(column->count(), 4);
    // Rows stand in page order, and the second part completes the translation keys: "offline"
    // gives about.feature.offline.title and about.feature.offline.body.
    const std::pair<QIcon (*)(int, const QString&), const char*> rows[] = {
        {&glyphs::shield, "offline"},
        {&glyphs::keyboard, "hotkey"},
        {&glyphs::clock, "history"},
        {&glyphs::export_, "export"},
    };
    for (int i = 0; i < 4; ++i) {
        const std::string key = std::string("about.feature.") + rows[i].second;
        auto* row = qobject_cast<QHBoxLayout*>(column->itemAt(i)->layout());
        ASSERT_NE(row, nullptr) << key;
        EXPECT_EQ(row->spacing(), 11);
        auto* mark = widget_at<QLabel>(row, 0);
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ(mark->maximumSize(), QSize(22, 22));
        EXPECT_EQ(row->itemAt(0)->alignment(), Qt::AlignTop) << key;
        EXPECT_EQ(mark->pixmap().size(), QSize(22, 22));
        const QImage drawn = rows[i]
                                 .first(22, QString::fromLatin1(glyphs::INK))
                                 .pixmap(QSize(22, 22), 1.0)
                                 .toImage();
        EXPECT_EQ(differing_pixels(image_of(mark), drawn, 0), 0) << key;
        // The comparison above uses the glyph function for both sides and would also pass if it
        // drew nothing, so the ink colour is looked for separately.
        expect_drawn_in(image_of(mark), QColor(QString::fromLatin1(glyphs::INK)), key);
        auto* texts = qobject_cast<QVBoxLayout*>(row->itemAt(1)->layout());
        ASSERT_NE(texts, nullptr);
        EXPECT_EQ(texts->spacing(), 1);
        EXPECT_EQ(stretch_of(row, 1), 1);
        auto* title = widget_at<QLabel>(texts, 0);
        auto* body = widget_at<QLabel>(texts, 1);
        ASSERT_TRUE(title && body);
        EXPECT_EQ(title->text(), en(key + ".title"));
        EXPECT_EQ(title->font().pointSize(), 11);
        EXPECT_EQ(title->font().weight(), QFont::DemiBold);
        EXPECT_FALSE(title->wordWrap());
        EXPECT_EQ(body->text(), en(key + ".body"));
        EXPECT_EQ(body->font().pointSize(), 10);
        EXPECT_TRUE(body->wordWrap());
        EXPECT_EQ(body->palette().color(QPalette::WindowText).alpha(), 158);
    }

    // A sentence of several lines leaves its glyph at the top.
    dialog->resize(520, 440);
    dialog->show();
    QApplication::processEvents();
    // 520 is the smallest width, where the sentences wrap the most and a glyph centred in its row
    // would sink below the title.
    auto* first = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
    QWidget* glyph = first->itemAt(0)->widget();
    QWidget* title = first->itemAt(1)->layout()->itemAt(0)->widget();
    // Nested layouts create no parent widgets, so both geometries are in the same page coordinates
    // and their tops can be compared directly.
    EXPECT_EQ(glyph->geometry().top(), title->geometry().top());
}

TEST(AboutHeader, FactsShareTheFrameWithAccentMarksAndTheRegistryCount) {
    // With no model installed the installed count is 0, so the 33 expected below can come from the
    // registry alone.
    ASSERT_TRUE(orthavel::models::installed_langs().empty()) << "the fresh home has no model";
    auto dialog = make_dialog();
    auto* frame = qobject_cast<QFrame*>(section(*dialog, 4)->widget());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->styleSheet(), QStringLiteral("QFrame#factsFrame { border: 1px solid "
                                                  "palette(mid); border-radius: 8px; }"));
    auto* row = qobject_cast<QHBoxLayout*>(frame->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(10, 10, 10, 10));
    EXPECT_EQ(row->spacing(), 4);
    ASSERT_EQ(row->count(), 4);

    // The null entry marks the cell that shows a number on a disc instead of a glyph; the loop
    // takes its other branch there.
    const std::pair<QIcon (*)(int, const QString&), const char*> facts[] = {
        {&glyphs::cloud_off, "about.fact.offline"},
        {&glyphs::card_off, "about.fact.payment"},
        {nullptr, "about.fact.languages"},
        {&glyphs::waveform, "about.fact.realtime"},
    };
    const QColor accent(QString::fromLatin1(ab::ACCENT));
    for (int i = 0; i < 4; ++i) {
        auto* cell = qobject_cast<QVBoxLayout*>(row->itemAt(i)->layout());
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(stretch_of(row, i), 1);
        EXPECT_EQ(cell->spacing(), 5);
        auto* mark = widget_at<QLabel>(cell, 0);
        auto* text = widget_at<QLabel>(cell, 1);
        ASSERT_TRUE(mark && text);
        EXPECT_EQ(cell->itemAt(0)->alignment(), Qt::AlignHCenter);
        EXPECT_EQ(mark->maximumSize(), QSize(20, 20));
        if (facts[i].first) {
            const QImage drawn =
                facts[i].first(20, accent.name()).pixmap(QSize(20, 20), 1.0).toImage();
            EXPECT_EQ(differing_pixels(image_of(mark), drawn, 0), 0) << facts[i].second;
            expect_drawn_in(image_of(mark), accent, facts[i].second);
        } else {
            // The number is pinned before it is used: a change in the registry fails here first,
            // and the badge and the texts below need the same new number.
            ASSERT_EQ(orthavel::models::known_langs().size(), 33u);
            EXPECT_EQ(differing_pixels(image_of(mark), badge_reference(QStringLiteral("33")), 0),
                      0);
            // The badge must differ from one that reads 0, which shows that the comparison can
            // tell digits apart and that the installed count is not what is drawn.
            EXPECT_GT(differing_pixels(image_of(mark), badge_reference(QStringLiteral("0")), 0), 0);
            expect_near_colour(image_of(mark).pixelColor(10, 2), accent, 1, "disc");
        }
        EXPECT_EQ(text->text(), en(facts[i].second, {{"count", 33}}));
        EXPECT_EQ(text->font().pointSize(), 9);
        EXPECT_TRUE(text->wordWrap());
        EXPECT_EQ(text->alignment(), Qt::AlignHCenter) << "no vertical flag";
    }

    // Equal shares of the width, each text centred under its mark.
    dialog->show();
    QApplication::processEvents();
    // A width that does not divide by four leaves cells a pixel apart, hence the tolerance of one.
    const int first = row->itemAt(0)->geometry().width();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(row->itemAt(i)->geometry().width(), first, 1) << i;
        auto* cell = row->itemAt(i)->layout();
        EXPECT_NEAR(cell->itemAt(0)->geometry().center().x(),
                    cell->itemAt(1)->geometry().center().x(), 1)
            << i;
    }
}

} // namespace
