/*
 * Builds the about window in several states and compares its layout, texts, fonts, pixels and
 * clicks with fixed expected values. Most tests get a dialog from make_dialog, reach its widgets
 * through section and widget_at by position on the page, and read the result directly or after
 * show and processEvents. Those positions tie the tests together: moving a section or a widget in
 * a row shifts the indices used further down. The tests share one process, so the application
 * look, the URL handlers, the environment and the current directory are put back after a test
 * changes them. One test starts this same executable again on a private X display to measure real
 * heights.
 */
#include "orthavel/window/qt_about.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/console.h"
#include "orthavel/core/i18n.h"
#include "orthavel/core/models.h"
#include "orthavel/window/app_icon.h"
#include "orthavel/window/glyphs.h"
#include "orthavel/window/qt_style.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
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
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace ab = orthavel::qt_about;
namespace brand = orthavel::brand;
namespace glyphs = orthavel::glyphs;
namespace i18n = orthavel::i18n;
using ab::AboutDialog;
using ab::UpdateState;
using orthavel::testkit::differing_pixels;
using orthavel::testkit::expect_near_colour;
using orthavel::testkit::ScopedEnv;

namespace about_test {

// Catches what the window hands to the desktop, so no browser or mail program starts.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Qt keeps URL handlers per process and per scheme and calls the slot by its name, so renaming
    // open() would still compile and break at run time. The http and file schemes are caught too,
    // so that a link that ought to have been refused shows up in the list instead of starting a
    // program.
    UrlCatcher() {
        for (const char* scheme : kSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // Qt holds on to the receiver until the handler is removed, so the object must unregister
    // before it goes away; otherwise a later test that opens a link would call into a dead object.
    ~UrlCatcher() override {
        for (const char* scheme : kSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // Opened addresses in the order of the clicks, repeats included. A test that checks two groups
    // of clicks clears the list in between.
    std::vector<QString> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls.push_back(url.toString()); }

private:
    // Registration and removal both run over this one list, so a scheme added here is also taken
    // off again.
    static constexpr const char* kSchemes[] = {"https", "http", "mailto", "file"};
};

} // namespace about_test

using about_test::UrlCatcher;

namespace {

// GoogleTest takes ownership of the environment, so the pointer must not be deleted. It exists so
// that the registration runs during static initialisation, before the tests start.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// Reads the bytes as UTF-8, which the accented and Cyrillic texts in the tests depend on.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The real English dictionary, the one the main window hands over when English is chosen.
const i18n::I18n& english() {
    // Built at first use and kept until the process ends, so it outlives the dialogs that receive
    // its translator.
    static const i18n::I18n instance("en");
    return instance;
}

// A result equal to the key is taken as a missing entry. Without this check a window showing the
// bare key would match an expectation that is the same bare key, and the test would pass.
QString en(const std::string& key, const i18n::Values& values = {}) {
    const std::string text = english().t(key, values);
    EXPECT_NE(text, key) << "no text for " << key;
    return q(text);
}

// The defaults give a window with no update state and with empty callbacks. The version is fixed
// at 0.1.0, which the footer and badge tests expect literally.
std::unique_ptr<AboutDialog> make_dialog(std::optional<UpdateState> state = {},
                                         std::function<void()> on_check = {},
                                         std::function<void()> on_download = {}) {
    return std::make_unique<AboutDialog>(english().translator(), "0.1.0", std::move(state),
                                         std::move(on_check), std::move(on_download));
}

// Finds the page by object name, so it works wherever the page sits in the dialog. The result is
// null when no child has that name.
QLayout* page_layout(AboutDialog& dialog) {
    auto* page = dialog.findChild<QWidget*>(QStringLiteral("aboutPage"));
    return page ? page->layout() : nullptr;
}

// The page's sections in their order: header, separator, title, features, facts, separator,
// author, notes, link, footer.
QLayoutItem* section(AboutDialog& dialog, int index) {
    // An index past the end gives null. The item stays owned by the layout and must not be deleted
    // by the caller.
    QLayout* page = page_layout(dialog);
    return page ? page->itemAt(index) : nullptr;
}

// Gives null for a missing layout, an index out of range, an item that is a spacer or a nested
// layout, and a widget of another type. A single null check in a test therefore covers all of
// these.
template <typename T> T* widget_at(QLayout* layout, int index) {
    QLayoutItem* item = layout ? layout->itemAt(index) : nullptr;
    return item ? qobject_cast<T*>(item->widget()) : nullptr;
}

// Returns -1 for a null layout, a layout that is not a box, or a bad index. A real stretch is 0 or
// more, so such a failure cannot be mistaken for "no stretch".
int stretch_of(QLayout* layout, int index) {
    auto* box = qobject_cast<QBoxLayout*>(layout);
    return box ? box->stretch(index) : -1;
}

// Brings pictures to one format with plain, not premultiplied, colour channels, so that two of
// them can be compared pixel by pixel.
QImage image_of(const QLabel* label) {
    return label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Every fully opaque pixel of a glyph picture has the one colour it was drawn in.
void expect_drawn_in(const QImage& image, const QColor& colour, const std::string& where) {
    // Counts the pixels that were really compared. A blank picture would pass the loop without a
    // single check, and the final expectation turns that into a failure.
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Smoothed edges are partly transparent and their stored colour suffers from rounding,
            // so only pixels with alpha 255 are judged.
            const QColor got = image.pixelColor(x, y);
            if (got.alpha() != 255)
                continue;
            ++opaque;
            expect_near_colour(got, colour, 2, where);
        }
    EXPECT_GT(opaque, 0) << where;
}

QPalette dark_palette() {
    // setColor without a group sets the active, inactive and disabled colours alike, so the
    // expected colours hold whether or not the window has the focus. Roles not set here keep their
    // defaults.
    QPalette p;
    p.setColor(QPalette::Window, QColor("#202124"));
    p.setColor(QPalette::WindowText, QColor("#e8eaed"));
    p.setColor(QPalette::Base, QColor("#2b2c2f"));
    p.setColor(QPalette::AlternateBase, QColor("#3c4043"));
    p.setColor(QPalette::Text, QColor("#e8eaed"));
    p.setColor(QPalette::Button, QColor("#35363a"));
    p.setColor(QPalette::ButtonText, QColor("#e8eaed"));
    p.setColor(QPalette::Mid, QColor("#80868b"));
    p.setColor(QPalette::Link, QColor("#8ab4f8"));
    return p;
}

// The application's look for the life of the object, put back afterwards.
class ScopedLook {
public:
    // The style is remembered by name and not by pointer, because QApplication owns the style
    // object and deletes it when another one is set.
    ScopedLook()
        : _palette(QApplication::palette()), _font(QApplication::font()),
          _sheet(qApp->styleSheet()), _style(QApplication::style()->name()) {}
    ~ScopedLook() {
        // Palette and font come last, so that putting back the sheet and the style cannot change
        // them afterwards.
        qApp->setStyleSheet(_sheet);
        QApplication::setStyle(QStyleFactory::create(_style));
        QApplication::setPalette(_palette);
        QApplication::setFont(_font);
    }

private:
    QPalette _palette;
    QFont _font;
    QString _sheet;
    // Key for QStyleFactory::create, which builds a fresh style of that name at the end.
    QString _style;
};

// Lines the window prints, kept instead of written.
class LineSink : public orthavel::console::Sink {
public:
    // Ignores which stream was meant and appends the text unchanged, so output to different
    // streams ends up in one string in the order it was written.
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
    // make_dialog does not call fit_to_content, so the window still has its smallest height here;
    // the computed height is covered by the AboutFit tests.
    EXPECT_EQ(dialog->size(), QSize(660, 440));

    QLayout* outer = dialog->layout();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(outer->spacing(), 0);
    auto* scroll = widget_at<QScrollArea>(outer, 0);
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    ASSERT_NE(scroll->widget(), nullptr);
    EXPECT_EQ(scroll->widget()->objectName(), QStringLiteral("aboutPage"));

    QLayout* page = page_layout(*dialog);
    ASSERT_NE(page, nullptr);
    // The right margin of 26 is used again as a number in expect_nothing_cut, so the two have to
    // change together.
    EXPECT_EQ(page->contentsMargins(), QMargins(26, 20, 26, 18));
    EXPECT_EQ(page->spacing(), 13);
    // Fatal on purpose: the lines below fetch items up to index 9 and use them without a null
    // check.
    ASSERT_EQ(page->count(), 10) << "no stretch follows the footer";
    EXPECT_NE(qobject_cast<QHBoxLayout*>(page->itemAt(0)->layout()), nullptr);
    // Equal minimum and maximum height keep a separator one pixel thick however tall the page
    // gets. Its colour comes from the palette through the sheet, so it follows a dark look.
    for (int index : {1, 5}) {
        auto* line = widget_at<QFrame>(page, index);
        ASSERT_NE(line, nullptr) << index;
        EXPECT_EQ(line->frameShape(), QFrame::HLine);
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
    EXPECT_NE(qobject_cast<QHBoxLayout*>(page->itemAt(9)->layout()), nullptr);

    EXPECT_EQ(dialog->update_notes->minimumHeight(), 120);
    EXPECT_EQ(dialog->update_notes->maximumHeight(), 150);
    // With both switches off, QTextBrowser neither navigates nor opens anything at a click; it
    // merely reports the link. Which links go on to the desktop is then up to the window, as
    // NotesHandOnlyHttpsLinksToTheDesktop checks.
    EXPECT_FALSE(dialog->update_notes->openLinks());
    EXPECT_FALSE(dialog->update_notes->openExternalLinks());
    EXPECT_EQ(dialog->update_more->textFormat(), Qt::RichText);
    // Unlike the notes, this label passes a clicked link to the desktop by itself. An address must
    // therefore be accepted or refused before it is put into the text, which
    // AnIncompleteOrNonHttpsLinkIsHiddenAndKeepsItsText covers.
    EXPECT_TRUE(dialog->update_more->openExternalLinks());
    EXPECT_EQ(dialog->update_more->font().pointSize(), 9);
}

// The footer is the last section, index 9. Its order is version, dot, status, check, download,
// close, and the status alone is asked for a stretch of 1, so spare width goes to it.
TEST(AboutFrame, FooterCarriesVersionStatusAndEveryButton) {
    auto dialog = make_dialog();
    auto* footer = qobject_cast<QHBoxLayout*>(section(*dialog, 9)->layout());
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->spacing(), 8);
    ASSERT_EQ(footer->count(), 6);
    EXPECT_EQ(footer->itemAt(0)->widget(), dialog->version_label);
    EXPECT_EQ(dialog->version_label->text(), en("about.version", {{"version", "0.1.0"}}));
    auto* dot = widget_at<QLabel>(footer, 1);
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->text(), QStringLiteral("·"));
    EXPECT_EQ(footer->itemAt(2)->widget(), dialog->update_status);
    EXPECT_EQ(stretch_of(footer, 2), 1) << "the status pushes the buttons to the right";
    EXPECT_EQ(dialog->update_status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog->update_status->wordWrap());
    EXPECT_EQ(footer->itemAt(3)->widget(), dialog->check_btn);
    EXPECT_EQ(dialog->check_btn->text(), en("about.update_check"));
    EXPECT_EQ(footer->itemAt(4)->widget(), dialog->download_btn);
    EXPECT_EQ(dialog->download_btn->text(), en("about.update_download"));
    auto* close = widget_at<QPushButton>(footer, 5);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), en("btn.close"));
    // These three texts use the muted colour computed from the application palette, compared here
    // with its alpha included.
    for (QLabel* label : {dialog->version_label, dot, dialog->update_status}) {
        EXPECT_EQ(label->font().pointSize(), 9);
        EXPECT_EQ(label->palette().color(QPalette::WindowText),
                  ab::_muted_colour(QApplication::palette()));
    }

    dialog->show();
    QTest::mouseClick(close, Qt::LeftButton);
    // A dialog's result starts as Rejected, so Accepted shows that the button ran accept() and did
    // not just hide the window.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
}

TEST(AboutFrame, ButtonsCallTheirCallbacksAndNothingWithoutThem) {
    // The lambdas hold references to these counters, so the counters are declared before the
    // dialog and outlive it.
    int checks = 0, downloads = 0;
    auto dialog = make_dialog(
        UpdateState{.available = true}, [&] { ++checks; }, [&] { ++downloads; });
    dialog->show();
    QTest::mouseClick(dialog->check_btn, Qt::LeftButton);
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    // The second click on the same button shows that the first one neither disabled nor hid it,
    // which is why two downloads are expected against one check.
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(downloads, 2);

    // Calling an empty std::function throws std::bad_function_call, so the window has to test for
    // a callback first. A click without one must also leave the status text empty.
    auto bare = make_dialog(UpdateState{.available = true});
    bare->show();
    QTest::mouseClick(bare->check_btn, Qt::LeftButton);
    QTest::mouseClick(bare->download_btn, Qt::LeftButton);
    EXPECT_TRUE(bare->isVisible());
    EXPECT_EQ(bare->update_status->text(), QString());
}

TEST(AboutFrame, AFailingCallbackLeavesTheWindowOpen) {
    // The sink is declared before its guard and the dialog, so it is still there for whatever they
    // print while the test winds down.
    LineSink sink;
    orthavel::console::ScopedSink scoped(sink);
    // Exceptions must not travel through Qt's event delivery, so the window has to catch them
    // inside its click handler. The non-ASCII message also shows that the text arrives byte for
    // byte.
    auto fail = [] { throw std::runtime_error("нет сети"); };
    auto dialog = make_dialog(UpdateState{.available = true}, fail, fail);
    dialog->show();
    QTest::mouseClick(dialog->check_btn, Qt::LeftButton);
    QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
    EXPECT_TRUE(dialog->isVisible());
    // One line for each of the two clicks: the exception's message and a newline, with nothing
    // added in front.
    EXPECT_EQ(sink.lines, "нет сети\nнет сети\n");
}

// ---------------------------------------------------------------------------------------
// The update block

TEST(AboutUpdate, WithoutAStateTheBlockIsEmpty) {
    auto dialog = make_dialog();
    EXPECT_EQ(dialog->update_status->text(), QString());
    // The dialog has not been shown, so isVisible() would be false for its children in any case.
    // isHidden() is true here only for a widget hidden in its own right, which is what the test
    // needs to know.
    EXPECT_TRUE(dialog->download_btn->isHidden());
    EXPECT_TRUE(dialog->update_notes->isHidden());
    EXPECT_TRUE(dialog->update_notes->document()->isEmpty());
    EXPECT_TRUE(dialog->update_more->isHidden());
    EXPECT_EQ(dialog->update_more->text(), QString());
}

TEST(AboutUpdate, AFullStateFillsEveryPart) {
    auto dialog = make_dialog();
    // Members left out of the braces keep their defaults, so each state names just the parts it is
    // about.
    dialog->set_update({.status = "Version 0.2.0 is available.",
                        .notes = "- Faster loading\n- Fewer clicks\n",
                        .more_text = "…and 3 more",
                        .more_url = "https://github.com/talvoria-project/talvoria/releases/latest",
                        .available = true});
    EXPECT_EQ(dialog->update_status->text(), QStringLiteral("Version 0.2.0 is available."));
    EXPECT_FALSE(dialog->download_btn->isHidden());
    EXPECT_FALSE(dialog->update_notes->isHidden());
    // The list markers turn into block formatting, so "- Faster loading" reads back as "Faster
    // loading". The next check confirms that the first block really belongs to a list.
    EXPECT_EQ(dialog->update_notes->toPlainText(), QStringLiteral("Faster loading\nFewer clicks"));
    EXPECT_EQ(dialog->update_notes->document()->firstBlock().textList() != nullptr, true)
        << "the notes are read as Markdown";
    EXPECT_FALSE(dialog->update_more->isHidden());
    EXPECT_EQ(dialog->update_more->text(),
              QStringLiteral("<a href=\"https://github.com/talvoria-project/talvoria/releases/"
                             "latest\">…and 3 more</a>"));

    // Every state replaces the whole block.
    dialog->set_update({.status = "You have the latest version (0.1.0)."});
    EXPECT_TRUE(dialog->download_btn->isHidden());
    EXPECT_TRUE(dialog->update_notes->isHidden());
    EXPECT_TRUE(dialog->update_notes->document()->isEmpty());
    EXPECT_TRUE(dialog->update_more->isHidden());
}

TEST(AboutUpdate, AvailableWithEmptyNotesShowsOnlyTheButton) {
    // The available flag alone brings up the button. Notes and link depend on their own texts and
    // stay hidden when these are empty.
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
        // Each case starts from a new dialog whose link is visible, so hiding is a real change and
        // no case leans on the one before.
        auto dialog = make_dialog(UpdateState{.more_text = "…and 5 more", .more_url = good_url});
        const QString before = dialog->update_more->text();
        ASSERT_FALSE(dialog->update_more->isHidden());
        dialog->set_update({.more_text = c.text, .more_url = c.url});
        EXPECT_TRUE(dialog->update_more->isHidden()) << c.text << " | " << c.url;
        // A refused link leaves the earlier text in the label; just its visibility changes.
        EXPECT_EQ(dialog->update_more->text(), before) << c.text << " | " << c.url;
    }
}

TEST(AboutUpdate, TheLinkIsBuiltFromEscapedText) {
    // Text and address are both escaped. The quote in the address would otherwise end the href
    // value, and the rest would be read as an image tag; escaped, it becomes &quot; and stays part
    // of the address.
    auto dialog = make_dialog(UpdateState{.more_text = "<b>2</b> & \"more\"",
                                          .more_url = "https://x.test/?a=1&b=\"><img src=y>"});
    EXPECT_EQ(dialog->update_more->text(),
              QStringLiteral("<a href=\"https://x.test/?a=1&amp;b=&quot;&gt;&lt;img src=y&gt;\">"
                             "&lt;b&gt;2&lt;/b&gt; &amp; &quot;more&quot;</a>"));
}

TEST(AboutUpdate, StatusTextIsShownLiterally) {
    // Left to guess the format, a QLabel would take these tags for rich text and show a bold 503.
    // A status can carry text from a server, so it must appear as written.
    auto dialog = make_dialog(UpdateState{.status = "<b>503</b> Service <i>Unavailable</i>"});
    EXPECT_EQ(dialog->update_status->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->update_status->text(),
              QStringLiteral("<b>503</b> Service <i>Unavailable</i>"));
}

TEST(AboutUpdate, ASecondStateShowsItsNotesFromTheTop) {
    std::string long_notes;
    // Forty lines are far more than the notes' greatest height of 150 pixels can show, so there is
    // something to scroll.
    for (int i = 1; i <= 40; ++i)
        long_notes += "- change number " + std::to_string(i) + "\n";
    auto dialog = make_dialog(UpdateState{.notes = long_notes});
    dialog->show();
    // The scroll range is known once the pending layout work is done; without this call the
    // maximum could still be 0.
    QApplication::processEvents();
    QScrollBar* bar = dialog->update_notes->verticalScrollBar();
    // If nothing could be scrolled, the final value of 0 would prove nothing, so the test stops
    // here in that case.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0);

    // The second notes are one line longer and still need scrolling, so a bar at 0 means the view
    // went back to the top and not that the range vanished.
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

    // An error is a result too: the button has to be enabled and get its normal caption back even
    // when the check failed, or the user could not try again.
    dialog->set_update({.status = "Could not check for updates: timed out"});
    EXPECT_TRUE(dialog->check_btn->isEnabled());
    EXPECT_EQ(dialog->check_btn->text(), en("about.update_check"));
    EXPECT_EQ(dialog->update_status->text(),
              QStringLiteral("Could not check for updates: timed out"));
}

// Clicks the middle of the first character of `word` in the browser's text.
void click_word(QTextBrowser* browser, const QString& word) {
    // Finds the first match from the start of the text, so a word must not occur earlier inside
    // another link's label. A failed assertion leaves this helper but not the calling test.
    QTextCursor found = browser->document()->find(word);
    ASSERT_FALSE(found.isNull()) << word.toStdString();
    QTextCursor at(browser->document());
    // cursorRect gives the thin caret area at a position. Placed after the first character, it is
    // the character's right edge, and three pixels further left is inside the letter. The
    // rectangle is in viewport coordinates, which is why the click goes to the viewport.
    at.setPosition(found.selectionStart() + 1);
    const QRect rect = browser->cursorRect(at);
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, rect.center() - QPoint(3, 0));
}

TEST(AboutUpdate, NotesHandOnlyHttpsLinksToTheDesktop) {
    UrlCatcher catcher;
    auto dialog = make_dialog(
        UpdateState{.notes = "- [notes](https://example.org/notes)\n- [local](file:///etc/passwd)\n"
                             "- [plain](http://example.org/plain)\n- [relative](changes.html)\n"});
    dialog->resize(660, 700);
    dialog->show();
    // The text has to be laid out before the position of a word can be asked for.
    QApplication::processEvents();
    // The links that must be refused are clicked first, while the list is still empty. The https
    // link after them shows that this way of clicking does reach a link, so the empty list was no
    // accident.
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
            // Adds 1 for a nearly pure red pixel and 0 for any other; the limits leave room for
            // slight changes in drawing.
            count += c.red() > 240 && c.green() < 16 && c.blue() < 16;
        }
    return count;
}

// Covers both ways a note can point to a local picture: a path relative to the current directory
// and a full file address. The same picture is used for both.
TEST(AboutUpdate, NotesLoadNothingFromTheDisk) {
    const fs::path dir = orthavel::testkit::make_temp_dir("notes");
    QImage picture(40, 40, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "pic.png").string())));
    const QString absolute =
        QUrl::fromLocalFile(QString::fromStdString((dir / "pic.png").string())).toString();
    const QString notes = QStringLiteral("![a](pic.png) ![b](") + absolute + QStringLiteral(")\n");

    const QString before = QDir::currentPath();
    // The relative name pic.png is looked up from the current directory, so the process has to be
    // in that folder or the control below could not find it.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.string())));
    auto dialog = make_dialog(UpdateState{.notes = notes.toStdString()});
    dialog->resize(660, 700);
    dialog->show();
    QApplication::processEvents();
    const QImage shown = dialog->update_notes->grab().toImage();
    // The same note in a plain browser does show the picture: the fixture can tell.
    QTextBrowser plain;
    // The control gets the same size, so both browsers have equal room for the two pictures.
    plain.resize(dialog->update_notes->size());
    plain.setMarkdown(notes);
    plain.show();
    QApplication::processEvents();
    const QImage control = plain.grab().toImage();
    // The current directory belongs to the whole process, so it is put back once both pictures
    // have been taken.
    QDir::setCurrent(before);

    // Two pictures of 40 by 40 are 3200 pixels; up to 80 may be missing, so 3120 are enough. This
    // must hold for the zero below to mean anything.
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
    // Fractions are cut off and not rounded: 9.5 gives 9 and 10.5 gives 10.
    for (const Case c : {Case{9.5, 9}, Case{10.5, 10}, Case{8.4, 8}, Case{21, 21}, Case{14, 14}}) {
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
    // All three switches are on at once, and together they must give the demi-bold, muted and
    // wrapped label checked below.
    std::unique_ptr<QLabel> all(ab::_label(QStringLiteral("quiet"), 11, true, true, true, &parent));
    EXPECT_EQ(all->parentWidget(), &parent);
    EXPECT_EQ(all->text(), QStringLiteral("quiet"));
    EXPECT_EQ(all->font().weight(), QFont::DemiBold);
    EXPECT_TRUE(all->wordWrap());
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const QColor muted = all->palette().color(QPalette::WindowText);
    EXPECT_EQ(muted.rgb(), text.rgb());
    // 62 per cent of 255 is 158.1, stored as 158. Other tests use this alpha to recognise muted
    // text.
    EXPECT_EQ(muted.alpha(), 158);
    // The parent owns the label and will delete it, so the unique_ptr lets go of it.
    all.release();
}

TEST(AboutLabel, MutedColourIsTheTextColourAt62PerCent) {
    for (const QPalette& palette : {QApplication::palette(), dark_palette()}) {
        const QColor got = ab::_muted_colour(palette);
        EXPECT_EQ(got.rgb(), palette.color(QPalette::WindowText).rgb());
        // An alpha of 158 out of 255 reads back as about 0.6196, hence the small tolerance.
        EXPECT_NEAR(got.alphaF(), 0.62, 0.002);
    }
}

TEST(AboutFit, HeightRuleFollowsContentScreenAndFloor) {
    struct Case {
        int content;
        std::optional<int> available; // the screen's available height; none: no screen
        int height;
    };
    // The height is the content plus 24, at most the room on the screen and at least 440. So 900
    // gives 924; 1200 would give 1224 but is held at 1040 - 80 = 960; and 500 on a 400-pixel
    // screen gives 440, since the floor wins over the cap. A content of -1 falls to the floor, 416
    // and 417 sit on either side of it, and 700 without a screen stays 700.
    const Case cases[] = {
        {300, 1040, 440},         {900, 1040, 924}, {1200, 1040, 960},
        {500, 400, 440},          {-1, 1040, 440},  {700, std::nullopt, 700},
        {300, std::nullopt, 440}, {416, 1040, 440}, {417, 1040, 441},
    };
    for (const Case& c : cases) {
        // The function expects the room with 80 pixels already taken off. No screen is passed on
        // as an empty value and not as a number.
        std::optional<int> room;
        if (c.available)
            room = *c.available - 80;
        EXPECT_EQ(ab::_fit_height(c.content, room), c.height) << c.content;
    }
}

TEST(AboutFit, MeasuresOffscreenAndKeepsTheWidth) {
    auto dialog = make_dialog(UpdateState{.status = "x", .notes = "- a\n", .available = true});
    dialog->fit_to_content();
    EXPECT_FALSE(dialog->isVisible());
    // This attribute keeps a shown window off the screen. Left on after measuring, it would make
    // the later real show() invisible.
    EXPECT_FALSE(dialog->testAttribute(Qt::WA_DontShowOnScreen));
    EXPECT_EQ(dialog->width(), 660);
    // The labels wrap, so the page's height depends on its width and has to be asked for at the
    // window's 660.
    const int content = page_layout(*dialog)->heightForWidth(660);
    // Below this limit the floor could give the answer by itself and the test would not notice a
    // wrong measurement.
    ASSERT_GT(content, 440);
    const int room = QGuiApplication::primaryScreen()->availableGeometry().height() - 80;
    EXPECT_EQ(dialog->height(), ab::_fit_height(content, room));
}

// The one real measurement: a child run of this test on a private X screen of known size.
TEST(AboutFit, OpensAtTheComputedHeightOnARealScreen) {
    // The variable is both the switch and the expected value. It is absent in a normal run, which
    // goes on to start the children; a child finds it set and does the measuring.
    if (const char* screen = std::getenv("ORTHAVEL_ABOUT_SCREEN_HEIGHT")) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const int available = QGuiApplication::primaryScreen()->availableGeometry().height();
        // Nothing on the private display is expected to reserve space, so the available height
        // must equal the full height the parent asked for.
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
        // The limit is 600 - 80 = 520 on the small screen and 1600 - 80 = 1520 on the large one.
        // Fonts change the content's height from machine to machine, so the branch is chosen by
        // the measured value and not by the screen.
        if (available - 80 < content + 24) {
            EXPECT_EQ(dialog->height(), available - 80) << "capped by the screen";
        } else {
            EXPECT_EQ(dialog->height(), content + 24) << "the whole content";
        }
        // Ends the child here; going on would make it start children of its own.
        return;
    }
    struct Screen {
        int width, height;
    };
    // One screen is tall and one is low, to cover both the full content and the cap. The display
    // is created inside the loop and outlives the child process that draws on it.
    for (const Screen s : {Screen{1280, 1600}, Screen{1024, 600}}) {
        orthavel::testkit::Xvfb display(s.width, s.height);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), q(display.display()));
        env.insert(QStringLiteral("ORTHAVEL_ABOUT_SCREEN_HEIGHT"), QString::number(s.height));
        // A bus of our own that does not exist: nothing autolaunches one that would stay.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + QDir::homePath() + QStringLiteral("/no-bus"));
        child.setProcessEnvironment(env);
        // Error output is merged into the text that is shown if the child fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs this executable again with a filter for this one test, so the filter has to follow
        // any renaming of the suite or the test.
        child.start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_filter=AboutFit.OpensAtTheComputedHeightOnARealScreen")});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        // A filter that matches nothing can also end with exit code 0, so the summary line must
        // say that one test really ran.
        EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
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
    EXPECT_FALSE(mark->hasScaledContents());
    // The mark is already drawn at 84 pixels and is not scaled by the label, so it can be compared
    // with the application icon pixel by pixel and without tolerance.
    EXPECT_EQ(mark->pixmap().size(), QSize(84, 84));
    EXPECT_EQ(differing_pixels(image_of(mark),
                               orthavel::app_icon::qicon().pixmap(QSize(84, 84), 1.0).toImage(), 0),
              0);
    EXPECT_EQ(row->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(stretch_of(row, 0), 0);
    // The mark keeps its fixed width and the text column takes the rest, which gives the tagline
    // room to wrap.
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
    // Two labels and a stretching spacer; the spacer takes the spare width and keeps the labels at
    // the left at their natural size.
    ASSERT_EQ(badges->count(), 3);
    auto* pill = widget_at<QLabel>(badges, 0);
    auto* platform = widget_at<QLabel>(badges, 1);
    ASSERT_TRUE(pill && platform);
    EXPECT_EQ(pill->text(), QStringLiteral("0.1.0")) << "nothing before or after the version";
    EXPECT_EQ(pill->alignment(), Qt::AlignCenter);
    EXPECT_EQ(pill->font().pointSize(), 9);
    EXPECT_EQ(pill->styleSheet(),
              QStringLiteral("QLabel { background: palette(alternate-base); border: 1px solid "
                             "palette(mid); border-radius: 9px; padding: 1px 9px; }"));
    EXPECT_EQ(platform->text(), en("about.platform"));
    EXPECT_EQ(platform->font().pointSize(), 10);
    EXPECT_FALSE(platform->wordWrap());
    EXPECT_EQ(platform->palette().color(QPalette::WindowText).alpha(), 158);
    EXPECT_NE(badges->itemAt(2)->spacerItem(), nullptr);
    EXPECT_EQ(stretch_of(badges, 2), 1);
}

TEST(AboutHeader, FourFeaturesWithInkGlyphsAtTheTopOfTheirRows) {
    auto dialog = make_dialog();
    auto* column = qobject_cast<QVBoxLayout*>(section(*dialog, 3)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->spacing(), 11);
    ASSERT_EQ(column->count(), 4);
    // Each row pairs the function that draws the glyph with the end of its dictionary keys:
    // "offline" leads to about.feature.offline.title and about.feature.offline.body.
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
        // Draws the glyph again at the same size and a pixel ratio of 1, so that even a single
        // differing pixel counts as an error.
        const QImage drawn = rows[i]
                                 .first(22, QString::fromLatin1(glyphs::INK))
                                 .pixmap(QSize(22, 22), 1.0)
                                 .toImage();
        EXPECT_EQ(differing_pixels(image_of(mark), drawn, 0), 0) << key;
        // The comparison above would also pass if both pictures were empty or in the wrong colour;
        // this one checks the colour itself and needs at least one opaque pixel.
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
    auto* first = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
    QWidget* glyph = first->itemAt(0)->widget();
    QWidget* title = first->itemAt(1)->layout()->itemAt(0)->widget();
    // Glyph and title are children of the same page widget, so their tops can be compared
    // directly.
    EXPECT_EQ(glyph->geometry().top(), title->geometry().top());
}

// The count badge as the window must draw it: an accent disc with the number in white.
QImage badge_reference(const QString& text) {
    QPixmap pixmap(20, 20);
    // A new QPixmap has undefined contents, so it is cleared first; the corners outside the disc
    // must be transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(ab::ACCENT)));
    painter.drawEllipse(QRectF(0, 0, 20, 20));
    QFont font = painter.font();
    // Set as a fractional size, unlike the labels, whose sizes are cut to whole points. Rounding
    // it here would change the digits and break the exact comparison.
    font.setPointSizeF(8.4);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QColor(Qt::white));
    painter.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, text);
    // The painter has to finish before the pixmap is read.
    painter.end();
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(AboutHeader, FactsShareTheFrameWithAccentMarksAndTheRegistryCount) {
    // With no model installed, a badge that counted installed languages would read 0. That makes
    // the 33 expected below proof that the known languages are counted.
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

    // The null function marks the cell that carries a number badge in place of a glyph; the loop
    // branches on it.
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
            ASSERT_EQ(orthavel::models::known_langs().size(), 33u);
            EXPECT_EQ(differing_pixels(image_of(mark), badge_reference(QStringLiteral("33")), 0),
                      0);
            // Makes sure the exact comparison can tell two numbers apart.
            EXPECT_GT(differing_pixels(image_of(mark), badge_reference(QStringLiteral("0")), 0), 0);
            // This point is near the top of the disc and above the digits, so it shows the bare
            // accent colour.
            expect_near_colour(image_of(mark).pixelColor(10, 2), accent, 1, "disc");
        }
        EXPECT_EQ(text->text(), en(facts[i].second));
        EXPECT_EQ(text->font().pointSize(), 9);
        EXPECT_TRUE(text->wordWrap());
        EXPECT_EQ(text->alignment(), Qt::AlignHCenter) << "no vertical flag";
    }

    // Equal shares of the width, each text centred under its mark.
    dialog->show();
    QApplication::processEvents();
    const int first = row->itemAt(0)->geometry().width();
    for (int i = 0; i < 4; ++i) {
        // A width that does not divide evenly by four leaves some cells a pixel wider, hence the
        // tolerance of 1.
        EXPECT_NEAR(row->itemAt(i)->geometry().width(), first, 1) << i;
        auto* cell = row->itemAt(i)->layout();
        EXPECT_NEAR(cell->itemAt(0)->geometry().center().x(),
                    cell->itemAt(1)->geometry().center().x(), 1)
            << i;
    }
}

// ---------------------------------------------------------------------------------------
// Portrait images

void save_image(const fs::path& path, QSize size, const char* format = nullptr,
                QColor colour = QColor("#c06030")) {
    // Creates the folders on the way. With no format given, Qt picks one from the file suffix;
    // quality 100 keeps the colour close in the lossy formats. A failed save ends this helper, not
    // the test that called it.
    fs::create_directories(path.parent_path());
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), format, 100)) << path.string();
}

TEST(AboutPhoto, SearchListPutsTheBundleBeforeTheUnits) {
    const fs::path units = brand::units_dir() / "assets";
    {
        // Stands for an installation without a bundle: the variable is taken away for this block,
        // and just the units folder is left in the list.
        ScopedEnv none("ORTHAVEL_BUNDLE_DIR", std::nullopt);
        EXPECT_EQ(ab::_photo_dirs(), std::vector<fs::path>{units});
        // Compares the two searches with each other and not with a fixed file, so it holds whether
        // or not that folder contains a portrait.
        EXPECT_EQ(ab::_photo_path(), ab::_photo_in(units));
    }
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    EXPECT_EQ(ab::_photo_dirs(),
              (std::vector<fs::path>{bundle / "orthavel" / "assets", bundle / "assets", units}));
    // An absolute path keeps the search independent of the current directory.
    EXPECT_TRUE(units.is_absolute());
}

TEST(AboutPhoto, DirectoriesComeBeforeNamesAndOnlyRegularFilesCount) {
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    const fs::path first = bundle / "orthavel" / "assets";
    const fs::path second = bundle / "assets";

    save_image(second / "author.png", {10, 10});
    EXPECT_EQ(ab::_photo_path(), second / "author.png");
    // The second folder still has its author.png, so this shows that every name is tried in one
    // folder before the next folder is looked at.
    save_image(first / "author.webp", {10, 10}, "webp");
    EXPECT_EQ(ab::_photo_path(), first / "author.webp") << "the first directory wins";

    save_image(second / "author.png", {10, 10});
    save_image(second / "author.jpeg", {10, 10});
    // Both files are now in the same folder, so the order of the names decides, not the order in
    // which the files were written.
    EXPECT_EQ(ab::_photo_in(second), second / "author.jpeg") << "names in their order";

    fs::create_directories(second / "author.jpg");
    EXPECT_EQ(ab::_photo_in(second), second / "author.jpeg") << "a directory is passed over";

    const fs::path linked = orthavel::testkit::make_temp_dir("linked");
    fs::create_symlink(second / "author.png", linked / "author.png");
    EXPECT_EQ(ab::_photo_in(linked), linked / "author.png") << "a link to a file counts";
    // The link points to itself, so following it ends in a file system error. That has to count as
    // "no picture here" and must not throw or end the search, as author.png is still found.
    fs::create_symlink(linked / "author.jpg", linked / "author.jpg");
    EXPECT_EQ(ab::_photo_in(linked), linked / "author.png") << "a link loop is passed over";

    EXPECT_EQ(ab::_photo_in(bundle / "missing"), std::nullopt);
    const fs::path locked = orthavel::testkit::make_temp_dir("locked");
    save_image(locked / "author.jpg", {10, 10});
    // Without search permission on the folder, the file inside cannot be examined at all, and that
    // must give an empty result as well. Root passes such permissions, so the expectation is left
    // out for that user.
    fs::permissions(locked, fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(ab::_photo_in(locked), std::nullopt) << "an unsearchable directory";
    }
    // Gives the owner access again, so that the folder can be opened and removed.
    fs::permissions(locked, fs::perms::owner_all);
}

// A picture whose red grows with the row and green with the column, so that a pixel of the
// disc tells where in the photograph it came from.
void save_gradient(const fs::path& path, int width, int height) {
    // Dividing by the size minus one makes the first row or column exactly 0 and the last exactly
    // 255, so both sides must be longer than one pixel. Saved under a .png name, the values come
    // back unchanged.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(
                x, y, QColor(qRound(255.0 * y / (height - 1)), qRound(255.0 * x / (width - 1)), 0));
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
}

// What the disc shows at row `r` (column `c`) when the photograph of `full` pixels, scaled to
// `scaled`, is cut at `origin`.
double expected_channel(int full, int scaled, int origin, int r) {
    // Maps the centre of a disc pixel back to the photograph. For 300x400 scaled to 84x112 and cut
    // at 14, row 12 comes from (14 + 12 + 0.5) * 400 / 112 - 0.5 = 94.1, and 255 * 94.1 / 399
    // gives a red of about 60.
    const double source = (origin + r + 0.5) * full / scaled - 0.5;
    return 255.0 * source / (full - 1);
}

TEST(AboutPhoto, PhotographsAreScaledToCoverAndCutAtTheTable) {
    struct Case {
        int width, height;
        QSize scaled;
        QPoint cut;
    };
    // The shorter side becomes 84 and the longer follows, with fractions dropped: 500x700 gives
    // 117.6, so 117. Its 33 spare rows are halved to a cut of 16. At 500x701 the cut is 9, which
    // is three tenths of 33 rounded down, so a very tall portrait keeps more of its top. A wide
    // picture is cut evenly at the sides, and 50x50 is enlarged.
    const Case cases[] = {
        {300, 400, {84, 112}, {0, 14}}, {300, 600, {84, 168}, {0, 25}},
        {500, 700, {84, 117}, {0, 16}}, {500, 701, {84, 117}, {0, 9}},
        {600, 300, {168, 84}, {42, 0}}, {50, 50, {84, 84}, {0, 0}},
    };
    const fs::path dir = orthavel::testkit::make_temp_dir("photos");
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
        const fs::path path = dir / (where + ".png");
        save_gradient(path, c.width, c.height);
        const auto disc = ab::_photo_pixmap(path, 84);
        ASSERT_TRUE(disc.has_value()) << where;
        EXPECT_EQ(disc->size(), QSize(84, 84));
        EXPECT_EQ(disc->devicePixelRatio(), 1.0);
        const QImage image = disc->toImage().convertToFormat(QImage::Format_ARGB32);
        // The corners lie outside the circle and must be fully transparent.
        for (QPoint corner : {QPoint(0, 0), QPoint(83, 0), QPoint(0, 83), QPoint(83, 83)})
            EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << where;
        // The points run down the middle column and across the middle row, well inside the circle.
        // Red then tells the vertical cut and green the horizontal one, so a mistake in either
        // direction shows separately.
        for (int at : {12, 42, 71}) {
            const QColor down = image.pixelColor(42, at);
            EXPECT_EQ(down.alpha(), 255);
            EXPECT_NEAR(down.red(), expected_channel(c.height, c.scaled.height(), c.cut.y(), at), 3)
                << where << " row " << at;
            const QColor across = image.pixelColor(at, 42);
            EXPECT_NEAR(across.green(), expected_channel(c.width, c.scaled.width(), c.cut.x(), at),
                        3)
                << where << " column " << at;
        }
    }
}

TEST(AboutPhoto, EveryShippedFormatDecodesAndAnythingElseGivesNothing) {
    const fs::path dir = orthavel::testkit::make_temp_dir("formats");
    const QColor colour("#c06030");
    for (const char* name : ab::PHOTO_NAMES) {
        const fs::path path = dir / name;
        // The suffix without its dot serves as the format name for saving, with jpg spelled as
        // jpeg.
        const std::string ext = path.extension().string().substr(1);
        save_image(path, {120, 160}, ext == "jpg" ? "jpeg" : ext.c_str(), colour);
        const auto disc = ab::_photo_pixmap(path, 84);
        ASSERT_TRUE(disc.has_value()) << name;
        const QImage image = disc->toImage();
        // The tolerance of 4 allows for lossy compression and colour conversion.
        expect_near_colour(image.pixelColor(42, 42), colour, 4, name);
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << name;
    }
    orthavel::testkit::write_file(dir / "damaged.jpg", "\xff\xd8\xff\xe0 not really a picture");
    // A file that cannot be decoded and one that does not exist give the same empty result, so the
    // caller needs one test before it falls back to the initials.
    EXPECT_EQ(ab::_photo_pixmap(dir / "damaged.jpg", 84), std::nullopt);
    EXPECT_EQ(ab::_photo_pixmap(dir / "absent.png", 84), std::nullopt);
}

TEST(AboutPhoto, InitialsDiscTakesThePaletteColours) {
    for (const QPalette& palette : {QApplication::palette(), dark_palette()}) {
        // Drawn without letters first: this disc shows the background colour alone and is the
        // picture the lettered one is compared with.
        const QImage plain = ab::_initials_pixmap({}, 84, palette).toImage();
        ASSERT_EQ(plain.size(), QSize(84, 84));
        for (QPoint corner : {QPoint(0, 0), QPoint(83, 0), QPoint(0, 83), QPoint(83, 83)})
            EXPECT_EQ(plain.pixelColor(corner).alpha(), 0);
        // Without letters the disc is one colour inside.
        for (QPoint inside : {QPoint(42, 42), QPoint(20, 42), QPoint(42, 70)})
            expect_near_colour(plain.pixelColor(inside), palette.color(QPalette::AlternateBase), 0,
                               "disc");

        const QImage lettered = ab::_initials_pixmap(QStringLiteral("TT"), 84, palette).toImage();
        EXPECT_GT(differing_pixels(plain, lettered), 100);
        // The letters are the muted text colour laid over the disc.
        const QColor base = palette.color(QPalette::AlternateBase);
        const QColor text = palette.color(QPalette::WindowText);
        // Muted text is 62 per cent opaque, so over the disc it mixes 62 parts of text with 38 of
        // background. In the dark palette red is (232 * 62 + 60 * 38) / 100 = 166, and the whole
        // colour is (166, 169, 172).
        const QColor blend((text.red() * 62 + base.red() * 38) / 100,
                           (text.green() * 62 + base.green() * 38) / 100,
                           (text.blue() * 62 + base.blue() * 38) / 100);
        // Only pixels fully covered by a letter reach the mixed colour; the smoothed edges lie
        // between it and the disc. More than 50 such pixels show that the letters are there and in
        // the right colour.
        int letter_pixels = 0;
        for (int y = 0; y < 84; ++y)
            for (int x = 0; x < 84; ++x) {
                const QColor got = lettered.pixelColor(x, y);
                if (std::abs(got.red() - blend.red()) <= 3 &&
                    std::abs(got.green() - blend.green()) <= 3 &&
                    std::abs(got.blue() - blend.blue()) <= 3)
                    ++letter_pixels;
            }
        EXPECT_GT(letter_pixels, 50);
    }
}

TEST(AboutPhoto, InitialsAreTheFirstLettersOfTwoWordsInCapitals) {
    struct Case {
        const char* name;
        const char* initials;
    };
    // A third word is ignored, and tabs and the wide space U+2003 separate words as a plain space
    // does. The capital form of ß is SS, so two words can give three letters. A name that is empty
    // or blank gives no initials.
    const Case cases[] = {
        {"talvoria team", "TT"},
        {"Ada", "A"},
        {"ada byron lovelace", "AB"},
        {"ßen müller", "SSM"},
        {"  élodie\t\u00e7a ", "ÉÇ"},
        {"anna\u2003berg", "AB"},
        {"", ""},
        {" \t\n ", ""},
        {"игорь петров", "ИП"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ab::_initials_of(c.name), QString::fromUtf8(c.initials)) << c.name;
}

// ---------------------------------------------------------------------------------------
// Author block and contacts

QLabel* portrait_of(AboutDialog& dialog) {
    // The portrait is the first item of the author row, which is section 6 of the page.
    auto* row = section(dialog, 6)->layout();
    return row ? widget_at<QLabel>(row, 0) : nullptr;
}

TEST(AboutAuthor, WithoutAPortraitTheDiscShowsTheInitials) {
    auto dialog = make_dialog();
    auto* row = qobject_cast<QHBoxLayout*>(section(*dialog, 6)->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 16);
    QLabel* portrait = portrait_of(*dialog);
    ASSERT_NE(portrait, nullptr);
    EXPECT_EQ(portrait->maximumSize(), QSize(84, 84));
    EXPECT_EQ(row->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(portrait->toolTip(), q(brand::AUTHOR_NAME()));
    // The units folder may hold a portrait on some machines, so the initials are compared only if
    // the search finds no file.
    if (!ab::_photo_path()) {
        // Uses the portrait's own palette, so the expected disc has the colours that apply to that
        // label.
        const QImage want =
            ab::_initials_pixmap(ab::_initials_of(brand::AUTHOR_NAME()), 84, portrait->palette())
                .toImage();
        EXPECT_EQ(differing_pixels(image_of(portrait), want, 0), 0);
    }

    auto* column = qobject_cast<QVBoxLayout*>(row->itemAt(1)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->spacing(), 2);
    EXPECT_EQ(stretch_of(row, 1), 1);
    // Name, role, text, a gap of 10 pixels and the contact row; contacts_of relies on the contact
    // row being item 4.
    ASSERT_EQ(column->count(), 5);
    auto* name = widget_at<QLabel>(column, 0);
    auto* role = widget_at<QLabel>(column, 1);
    auto* bio = widget_at<QLabel>(column, 2);
    ASSERT_TRUE(name && role && bio);
    EXPECT_EQ(name->text(), q(brand::AUTHOR_NAME()));
    EXPECT_EQ(name->font().pointSize(), 14);
    EXPECT_EQ(name->font().weight(), QFont::DemiBold);
    EXPECT_FALSE(name->wordWrap());
    EXPECT_EQ(role->text(), en("about.author.role"));
    EXPECT_EQ(role->font().pointSize(), 10);
    EXPECT_EQ(role->palette().color(QPalette::WindowText).alpha(), 158);
    EXPECT_EQ(bio->text(), en("about.author.bio1"));
    EXPECT_EQ(bio->font().pointSize(), 10);
    EXPECT_TRUE(bio->wordWrap());
    // Full opacity: unlike the role above it, this text is not muted.
    EXPECT_EQ(bio->palette().color(QPalette::WindowText).alpha(), 255);
    ASSERT_NE(column->itemAt(3)->spacerItem(), nullptr);
    EXPECT_EQ(column->itemAt(3)->spacerItem()->sizeHint().height(), 10);
    EXPECT_NE(column->itemAt(4)->layout(), nullptr);
}

TEST(AboutAuthor, TheBundledPortraitIsShownAndADamagedOneGivesInitials) {
    const fs::path bundle = orthavel::testkit::make_temp_dir("bundle");
    // Set before any dialog is made, because the portrait has to be found while the window is
    // built.
    ScopedEnv set("ORTHAVEL_BUNDLE_DIR", bundle.string());
    const fs::path assets = bundle / "assets";
    save_image(assets / "author.png", {200, 200}, "png", QColor("#2080c0"));
    {
        auto dialog = make_dialog();
        const QImage shown = image_of(portrait_of(*dialog));
        expect_near_colour(shown.pixelColor(42, 42), QColor("#2080c0"), 1, "photograph");
        EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0);
    }
    // Found first but not an image: the search stops there and the initials stand in.
    orthavel::testkit::write_file(assets / "author.jpg", "this is no picture");
    // The good author.png is still in the folder, so a search that went on after the failed
    // decoding would show its blue disc instead of the initials.
    auto dialog = make_dialog();
    QLabel* portrait = portrait_of(*dialog);
    const QImage want =
        ab::_initials_pixmap(ab::_initials_of(brand::AUTHOR_NAME()), 84, portrait->palette())
            .toImage();
    EXPECT_EQ(differing_pixels(image_of(portrait), want, 0), 0);
    EXPECT_EQ(portrait->toolTip(), q(brand::AUTHOR_NAME()));
}

QLayout* contacts_of(AboutDialog& dialog) {
    // Goes from the author row to its text column and on to the contact row, and stops with null
    // if one of the layouts is missing.
    auto* row = section(dialog, 6)->layout();
    auto* column = row ? row->itemAt(1)->layout() : nullptr;
    return column ? column->itemAt(4)->layout() : nullptr;
}

TEST(AboutAuthor, ContactRowHoldsNineWidgetsWithTheirMarksTooltipsAndTargets) {
    auto dialog = make_dialog();
    QLayout* row = contacts_of(*dialog);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 7);
    ASSERT_EQ(row->count(), 9);

    auto* button = widget_at<QPushButton>(row, 0);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), QStringLiteral("linkedinButton"));
    EXPECT_EQ(button->toolTip(), QString());

    const QString telegram = q(brand::TELEGRAM_URL());
    const QString mail = QStringLiteral("mailto:") + q(brand::EMAIL());
    const QString repo = q(brand::PUBLIC_REPO_URL());
    const QString site = q(brand::SITE());
    struct Contact {
        QIcon icon;
        QString mark_tip, text, target;
    };
    // Each entry has the icon, the tooltip of the mark, the visible text and the link's target.
    // The mail entry alone has no tooltip on its mark.
    const Contact contacts[] = {
        {glyphs::send(15), telegram, QStringLiteral("@") + q(brand::TELEGRAM()), telegram},
        {glyphs::mail(15), QString(), q(brand::EMAIL()), mail},
        {glyphs::github(15), repo, en("about.github"), repo},
        {glyphs::site(15), site, en("about.site"), site},
    };
    for (int i = 0; i < 4; ++i) {
        // The button is item 0, and contact i takes items 1 + 2i and 2 + 2i, so the last pair is 7
        // and 8, nine widgets in all. Marks thus have odd indices, which the wrapping test uses.
        auto* mark = widget_at<QLabel>(row, 1 + 2 * i);
        auto* link = widget_at<QLabel>(row, 2 + 2 * i);
        ASSERT_TRUE(mark && link) << i;
        const Contact& c = contacts[i];
        EXPECT_EQ(mark->maximumSize(), QSize(15, 15));
        EXPECT_EQ(differing_pixels(image_of(mark), c.icon.pixmap(QSize(15, 15), 1.0).toImage(), 0),
                  0)
            << i;
        EXPECT_EQ(mark->toolTip(), c.mark_tip) << i;
        EXPECT_EQ(link->text(), QStringLiteral("<a href=\"") + c.target + QStringLiteral("\">") +
                                    c.text + QStringLiteral("</a>"));
        EXPECT_EQ(link->toolTip(), c.target);
        EXPECT_EQ(link->textFormat(), Qt::RichText);
        EXPECT_TRUE(link->openExternalLinks());
    }
    // The identity file names no site, and the globe and its link are there all the same.
    EXPECT_EQ(site, QString());
    EXPECT_FALSE(widget_at<QLabel>(row, 8)->isHidden());
    EXPECT_EQ(widget_at<QLabel>(row, 8)->text(),
              QStringLiteral("<a href=\"\">") + en("about.site") + QStringLiteral("</a>"));
    expect_drawn_in(image_of(widget_at<QLabel>(row, 1)),
                    QColor(QString::fromLatin1(glyphs::TELEGRAM)), "plane");
}

// Where each widget of the row stands on the page.
std::vector<QRect> contact_boxes(AboutDialog& dialog) {
    // The boxes are in dialog coordinates and in the order of the row. They mean something only
    // after the window has been shown and its events processed, as positions are not settled
    // before that.
    std::vector<QRect> boxes;
    QLayout* row = contacts_of(dialog);
    for (int i = 0; i < row->count(); ++i) {
        QWidget* widget = row->itemAt(i)->widget();
        boxes.emplace_back(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
    }
    return boxes;
}

// Every widget of the page ends inside the page's right margin: nothing is cut off.
void expect_nothing_cut(AboutDialog& dialog, const std::string& where) {
    auto* page = dialog.findChild<QWidget*>(QStringLiteral("aboutPage"));
    auto* scroll = dialog.findChild<QScrollArea*>();
    // The horizontal scroll bar is switched off, so whatever lies beyond the viewport could not be
    // reached at all.
    EXPECT_LE(page->width(), scroll->viewport()->width()) << where;
    // The page's width less its right margin of 26, turned into dialog coordinates so that it can
    // be compared with the widgets.
    const int right = page->mapTo(&dialog, QPoint(page->width() - 26, 0)).x();
    for (QWidget* w : page->findChildren<QWidget*>()) {
        // Hidden widgets have no meaningful position, and those inside another widget, such as the
        // texts of the facts frame, are left out because their parent is checked.
        if (!w->isVisible() || w->parentWidget() != page)
            continue;
        EXPECT_LE(w->mapTo(&dialog, QPoint(w->width(), 0)).x(), right + 1)
            << where << " " << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
}

TEST(AboutAuthor, NothingIsCutOffAndTheContactRowWrapsOnlyBeforeAMark) {
    // Declared first and so destroyed last: the look is put back after the dialogs of this test
    // are gone.
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    // A long error text, one word of it longer than any window.
    UpdateState long_error{.status = "Could not check for updates: the host said " +
                                     std::string(300, 'x') + " and closed the connection"};
    // The contact row fits on one line at 900 and has to wrap at the opening width of 660 and the
    // smallest width of 520.
    for (int width : {900, 660, 520}) {
        auto dialog = make_dialog(long_error);
        dialog->resize(width, 700);
        dialog->show();
        QApplication::processEvents();
        expect_nothing_cut(*dialog, std::to_string(width));
        const std::vector<QRect> boxes = contact_boxes(*dialog);
        for (int pair = 0; pair < 4; ++pair) {
            const QRect mark = boxes[1 + 2 * pair], link = boxes[2 + 2 * pair];
            EXPECT_NEAR(mark.center().y(), link.center().y(), 1) << "mark beside its link";
            // QRect::right() is the last pixel inside the box, so 1 is added to reach the true
            // edge, and then the row's spacing of 7.
            EXPECT_EQ(link.left(), mark.right() + 1 + 7);
        }
        int lines = 1;
        // Within a line each box lies further right than the one before, so a step back to the
        // left marks a new line. It may come only at an odd index, which keeps a mark and its link
        // together.
        for (std::size_t i = 1; i < boxes.size(); ++i)
            if (boxes[i].left() < boxes[i - 1].left()) {
                ++lines;
                EXPECT_TRUE(i % 2 == 1) << "a line starts with a mark";
                EXPECT_EQ(boxes[i].left(), boxes[0].left()) << "every line starts at the left";
            }
        if (width == 900) {
            EXPECT_EQ(lines, 1) << "one line where it fits";
        } else {
            EXPECT_GT(lines, 1);
        }
    }
}

TEST(AboutAuthor, EveryDictionaryFitsTheOpeningAndTheSmallestWidth) {
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    const std::vector<std::string> langs = i18n::available();
    // Fixed on purpose: a new dictionary makes this fail until the number is changed.
    ASSERT_EQ(langs.size(), 9u);
    for (const std::string& lang : langs) {
        // Made outside the inner loop, so it outlives the dialogs that use its translator.
        const i18n::I18n words(lang);
        for (int width : {660, 0}) {
            AboutDialog dialog(words.translator(), "0.1.0",
                               UpdateState{.status = words.t("about.update_unknown"),
                                           .notes = "- a\n",
                                           .more_text = "x",
                                           .more_url = "https://example.org",
                                           .available = true});
            // 0: as narrow as the window goes.
            dialog.resize(std::max(width, dialog.minimumWidth()), 700);
            // Longer words in another language may raise the smallest width above the English 520,
            // but not above 660, or the window could no longer open at its usual width.
            EXPECT_LE(dialog.minimumWidth(), 660) << lang;
            if (lang == "en") {
                EXPECT_EQ(dialog.minimumWidth(), 520);
            }
            dialog.show();
            QApplication::processEvents();
            expect_nothing_cut(dialog, lang + " " + std::to_string(dialog.width()));
        }
    }
}

TEST(AboutAuthor, ProfileButtonOpensTheProfileAndLinksOpenTheirTargets) {
    // Installed before any click, so the addresses land in the list and nothing is started.
    UrlCatcher catcher;
    auto dialog = make_dialog();
    dialog->show();
    QApplication::processEvents();
    QLayout* row = contacts_of(*dialog);
    ASSERT_NE(row, nullptr);
    auto* button = widget_at<QPushButton>(row, 0);
    EXPECT_EQ(button->text(), en("about.linkedin"));
    EXPECT_EQ(button->iconSize(), QSize(14, 14));
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button->styleSheet(),
              QStringLiteral("QPushButton { color: #0a66c2; border: 1px solid #0a66c2; "
                             "border-radius: 11px; padding: 3px 12px; background: transparent; "
                             "}QPushButton:hover { background: rgba(10, 102, 194, 0.08); }"));
    // Only the text and the border take the given colour. The hover background stays 10, 102, 194,
    // which is #0a66c2 in decimal, even when the style is asked for in red.
    EXPECT_TRUE(ab::_profile_style(QStringLiteral("#ff0000"))
                    .endsWith(QStringLiteral("}QPushButton:hover { background: rgba(10, 102, "
                                             "194, 0.08); }")));
    EXPECT_TRUE(ab::_profile_style(QStringLiteral("#ff0000"))
                    .startsWith(QStringLiteral("QPushButton { color: #ff0000; border: 1px solid "
                                               "#ff0000;")));
    // The mark: a LinkedIn-blue square with white letters.
    const QImage mark = button->icon().pixmap(QSize(28, 28), 1.0).toImage();
    // A point close to the corner, outside the letters, shows the square's own colour.
    expect_near_colour(mark.pixelColor(2, 2), QColor(QString::fromLatin1(ab::LINKEDIN)), 1, "mark");

    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    // Two clicks give two entries, so the button opens the profile each time and stays usable.
    EXPECT_EQ(catcher.urls, (std::vector<QString>{q(brand::LINKEDIN()), q(brand::LINKEDIN())}));
    EXPECT_TRUE(dialog->isVisible());

    catcher.urls.clear();
    // Item 4 is the link of the second contact, the mail address. The click goes close to the left
    // edge, where the text begins, because a point beyond the text would miss the link.
    auto* email = widget_at<QLabel>(row, 4);
    QTest::mouseClick(email, Qt::LeftButton, {}, QPoint(4, email->height() / 2));
    EXPECT_EQ(catcher.urls, std::vector<QString>{QStringLiteral("mailto:") + q(brand::EMAIL())});
}

// ---------------------------------------------------------------------------------------
// Palettes and screenshots

const UpdateState kFullState{
    .status = "Version 0.2.0 is available.",
    .notes = "- Models load in half the time\n- The history window finds words with accents\n"
             "- Subtitles keep the speaker's pauses\n- Fewer clicks to export\n",
    .more_text = "…and 3 more",
    .more_url = "https://github.com/talvoria-project/talvoria/releases/latest",
    .available = true};

// The whole page at its content height, as the user sees it.
QImage shoot(AboutDialog& dialog, const QString& name) {
    // fit_to_content may stop at the screen's limit, so the height is set again from the page's
    // content plus 24. The picture then shows the page from top to bottom even on a low screen.
    dialog.fit_to_content();
    dialog.resize(660, page_layout(dialog)->heightForWidth(660) + 24);
    dialog.show();
    QApplication::processEvents();
    const QImage shot = dialog.grab().toImage();
    // The folder is a string literal supplied by the build. The file is left there to be looked
    // at; the tests read their pixels from the returned image.
    const QString path = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(name);
    EXPECT_TRUE(shot.save(path));
    std::printf("about window screenshot: %s\n", qPrintable(path));
    return shot;
}

QPoint centre_in(AboutDialog& dialog, QWidget* widget, QPoint at) {
    // Turns a point inside the widget into dialog coordinates, which are the pixel positions in
    // the screenshot at a pixel ratio of 1.
    return widget->mapTo(&dialog, at);
}

TEST(AboutScreenshot, LightWindowWithAFullUpdateBlock) {
    ScopedLook look;
    orthavel::qt_style::apply_light(*qApp);
    auto dialog = make_dialog(kFullState);
    // A portrait on the machine would change the picture and the disc colour tested below, so the
    // test stops if one is found.
    ASSERT_FALSE(ab::_photo_path().has_value()) << "the screenshot shows the initials disc";
    const QImage shot = shoot(*dialog, QStringLiteral("about-light.png"));
    EXPECT_TRUE(dialog->update_notes->isVisible());
    EXPECT_TRUE(dialog->update_more->isVisible());
    EXPECT_TRUE(dialog->download_btn->isVisible());
    // The footer's buttons are all inside the window, at its right edge.
    const QRect download = QRect(dialog->download_btn->mapTo(dialog.get(), QPoint(0, 0)),
                                 dialog->download_btn->size());
    EXPECT_TRUE(dialog->rect().contains(download));
    QLabel* portrait = portrait_of(*dialog);
    // The point (42, 8) is inside the disc but above the letters, so it shows the plain background
    // colour.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, portrait, {42, 8})),
                       QApplication::palette().color(QPalette::AlternateBase), 2, "disc");
}

TEST(AboutScreenshot, DarkPaletteIsFollowedAndGlyphsKeepTheirColours) {
    ScopedLook look;
    // The sheet is cleared so that it cannot cover palette colours, and the palette is set after
    // the style so that it has the last word. The dialog comes after both, so the colours it works
    // out for itself, like the muted text, are the dark ones.
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_palette());
    auto dialog = make_dialog(kFullState);
    const QImage shot = shoot(*dialog, QStringLiteral("about-dark.png"));
    const QPalette dark = dark_palette();

    // Within the page's margins of 26 and 20, so nothing but the window background is drawn there.
    expect_near_colour(shot.pixelColor(4, 4), dark.color(QPalette::Window), 2, "window");
    auto* header = section(*dialog, 0)->layout();
    auto* badges = header->itemAt(1)->layout()->itemAt(2)->layout();
    QLabel* pill = widget_at<QLabel>(badges, 0);
    // Four pixels from the left is past the border of 1 and inside the padding of 9, so no digit
    // can cover the background. The next check takes row 0, which is the border itself.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, pill, {4, pill->height() / 2})),
                       dark.color(QPalette::AlternateBase), 2, "pill background");
    expect_near_colour(shot.pixelColor(centre_in(*dialog, pill, {pill->width() / 2, 0})),
                       dark.color(QPalette::Mid), 2, "pill border");
    auto* frame = qobject_cast<QFrame*>(section(*dialog, 4)->widget());
    // The middle of the top edge is a straight piece of the border; the rounding of 8 pixels
    // touches only the corners.
    expect_near_colour(shot.pixelColor(centre_in(*dialog, frame, {frame->width() / 2, 0})),
                       dark.color(QPalette::Mid), 2, "frame border");
    auto* tagline = widget_at<QLabel>(header->itemAt(1)->layout(), 1);
    EXPECT_EQ(tagline->palette().color(QPalette::WindowText), ab::_muted_colour(dark));
    expect_near_colour(shot.pixelColor(centre_in(*dialog, portrait_of(*dialog), {42, 8})),
                       dark.color(QPalette::AlternateBase), 2, "initials disc");

    // Drawn glyphs do not follow the palette.
    auto* features = section(*dialog, 3)->layout();
    expect_drawn_in(image_of(widget_at<QLabel>(features->itemAt(0)->layout(), 0)),
                    QColor(QString::fromLatin1(glyphs::INK)), "feature glyph");
    auto* cells = frame->layout();
    expect_drawn_in(image_of(widget_at<QLabel>(cells->itemAt(0)->layout(), 0)),
                    QColor(QString::fromLatin1(ab::ACCENT)), "fact glyph");
    // The number badge is fixed as well: white on accent, the same picture as under the light
    // look.
    const QImage badge = image_of(widget_at<QLabel>(cells->itemAt(2)->layout(), 0));
    EXPECT_EQ(differing_pixels(badge, badge_reference(QStringLiteral("33")), 0), 0);
}

} // namespace

#include "test_qt_about.moc"
