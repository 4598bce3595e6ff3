// The main window in-process, offscreen: construction, menus, texts, the setup card, the
// source cards and device lists, the status line, the control icons and transcript rendering.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/glyphs.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/held_history.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;
using gui_qt::Services;

namespace {

// The constant exists only so that its initialiser registers the environment before main starts
// the tests. GoogleTest owns the object. Environments are set up in the order of registration, so
// the application is there before the sound server, and they are torn down in reverse.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// The language is fixed because the tests compare the window's texts with en(), and the system's
// locale must not decide them.
config::Config english() {
    config::Config cfg;
    cfg.ui_lang = "en";
    return cfg;
}

// Replaces only the question of whether system audio can be recorded, so the cards do not depend
// on the machine. The other services keep their defaults.
Services with_system_audio(bool offered) {
    Services s;
    s.system_audio = [offered] { return offered; };
    return s;
}

class Window : public testkit::WindowTest {
protected:
    // Builds a window that is not yet shown. Without arguments it gets the English settings and no
    // system audio; an empty optional makes the window load the settings file instead. The
    // defaults are evaluated anew on each call, so no two windows share a config.
    std::unique_ptr<MainWindow> make(std::optional<config::Config> cfg = english(),
                                     Services services = with_system_audio(false)) {
        auto win = std::make_unique<MainWindow>(std::move(cfg), std::move(services));
        // A fixed starting size. The layout test further down relies on the height of 760 when it
        // works out how much the transcript grows.
        win->resize(1000, 760);
        return win;
    }
    // Shows the window and waits for the device lists its first frame asks for.
    static bool shown_with_devices(MainWindow& win) {
        win.show();
        // Entry 0 is the default device and is there from the start, so a second entry is the sign
        // that the list has arrived. On a machine without an input device this would time out and
        // return false.
        return settle([&] { return win.device_box->count() > 1; });
    }
    // The setting as the settings file holds it now.
    std::string saved_source() const {
        // Reads the file and not the window's own copy, so a choice kept only in memory does not
        // pass for a saved one. No saved source gives "".
        return config::load_config(config_path()).source.value_or("");
    }
};

// The synthetic model and its engine handle, shared with the recognition tests.
struct Speech : testkit::RecognitionTest {
    using RecognitionTest::install_model;
    using RecognitionTest::loaded_model;
    using RecognitionTest::say;
    using RecognitionTest::SetUpTestSuite;
};

class WithModel : public Window {
protected:
    // GoogleTest calls this once per suite name before its first test: once for WithModel, and
    // again for LiveRendering, which is an alias of this class.
    static void SetUpTestSuite() { Speech::SetUpTestSuite(); }
};

// QIcon has no comparison of its own, so icons are rendered at 16 by 16 and compared as pixels.
QImage picture(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage();
}

// The foreground of every character of a block, as #rrggbb, "" for the view's own colour.
std::vector<std::string> colours(const QTextBlock& block) {
    std::vector<std::string> out;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        // The property is checked first because a format without a foreground still returns a
        // default brush, and its black would look like a colour set on purpose.
        const std::string colour = format.hasProperty(QTextFormat::ForegroundBrush)
                                       ? format.foreground().color().name().toStdString()
                                       : "";
        // One entry per character and not per fragment, so a line made of a plain and a muted run
        // is recognised as mixed.
        for (int i = 0; i < it.fragment().length(); ++i)
            out.push_back(colour);
    }
    return out;
}

// Per line of the view: "" when no character is coloured, "muted" when all are in the muted
// colour, "mixed" otherwise.
std::vector<std::string> line_looks(const QPlainTextEdit& view) {
    // Passing the token through QColor brings it to the same #rrggbb spelling that colours()
    // returns.
    const std::string muted = QColor(qt_style::token("muted")).name().toStdString();
    std::vector<std::string> out;
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
        const auto cs = colours(b);
        // For an empty line this is true, as all_of holds for an empty range. Such a line
        // therefore counts as uncoloured.
        const bool none = std::all_of(cs.begin(), cs.end(), [](auto& c) { return c.empty(); });
        const bool all =
            !cs.empty() && std::all_of(cs.begin(), cs.end(), [&](auto& c) { return c == muted; });
        out.push_back(none ? "" : all ? "muted" : "mixed");
    }
    return out;
}

bool caret_at_end(const QPlainTextEdit& view) {
    // Qt counts the closing paragraph separator as a character, so the last caret position is one
    // less than the count. An empty document has a count of 1 and its caret at 0.
    return view.textCursor().position() == view.document()->characterCount() - 1 &&
           !view.textCursor().hasSelection();
}

} // namespace

// ---- Construction --------------------------------------------------------------------------

TEST_F(Window, ConstructionLoadsTheSettingsOnlyWhenNoneAreGiven) {
    // Raw text with only two keys. A window that wrote its settings on starting would fill in the
    // others and change the file, which the byte comparison at the end of the test would show.
    testkit::write_file(config_path(), R"({"hotkey_stop": "Ctrl+Alt+Q", "ui_lang": "en"})");
    const auto loaded = make(std::nullopt);
    EXPECT_EQ(loaded->cfg.hotkey_stop, "Ctrl+Alt+Q");

    config::Config given = english();
    given.hotkey_stop = "F9";
    const auto window = make(given);
    // The whole config is compared, so not a single value from the file may be mixed into the one
    // passed in.
    EXPECT_EQ(window->cfg, given);
    EXPECT_EQ(testkit::read_file(config_path()),
              R"({"hotkey_stop": "Ctrl+Alt+Q", "ui_lang": "en"})");
}

TEST_F(Window, ConstructionLeavesTheWindowReadyAndIdle) {
    const auto win = make();
    EXPECT_TRUE(win->_ui_ready);
    EXPECT_FALSE(win->_closing);
    EXPECT_EQ(win->_model, nullptr);
    EXPECT_EQ(win->_warm_token, 0);
    EXPECT_TRUE(win->_pending_audio.empty());
    EXPECT_EQ(win->_status_key, "app.ready");
    EXPECT_EQ(win->status->text(), en("app.ready"));
    EXPECT_EQ(win->minimumSize(), QSize(780, 680));
    win->resize(500, 400);
    // A resize below the minimum is clamped by Qt, so the minimum size is in force and not merely
    // stored.
    EXPECT_GE(win->width(), 780);
    EXPECT_GE(win->height(), 680);
    // Folding state is written only when the user folds or unfolds.
    EXPECT_FALSE(QSettings().contains("ui/setup_expanded"));
    EXPECT_TRUE(win->progress->isHidden());
    EXPECT_TRUE(win->btn_record->isEnabled());
    EXPECT_TRUE(win->btn_file->isEnabled());
    EXPECT_FALSE(win->btn_pause->isEnabled());
    EXPECT_FALSE(win->btn_stop->isEnabled());
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    EXPECT_EQ(win->clock->text(), "00:00");
    // The hotkey line stands in the empty view until the next retranslation.
    EXPECT_EQ(win->text->placeholderText(), win->_hotkey_report());
    EXPECT_NE(win->text->placeholderText(), en("app.empty_hint"));
    win->_retranslate();
    EXPECT_EQ(win->text->placeholderText(), en("app.empty_hint"));
}

TEST_F(Window, MenusHoldTheirActionsInOrderWithFourShortcuts) {
    const auto win = make();
    const QList<QAction*> menus = win->menuBar()->actions();
    ASSERT_EQ(menus.size(), 3);
    // Comparing the pointers menu by menu checks the order and also that no further entry has
    // slipped in.
    const std::vector<std::vector<QAction*>> expected = {{win->act_open, win->act_history,
                                                          win->act_copy, win->act_insert,
                                                          win->act_copy_times, win->act_exit},
                                                         {win->act_prefs, win->act_out_dir},
                                                         {win->act_about, win->act_report}};
    const char* const titles[] = {"menu.file", "menu.settings", "menu.help"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(menus[i]->menu(), nullptr);
        EXPECT_EQ(menus[i]->text(), en(titles[i]));
        const QList<QAction*> actions = menus[i]->menu()->actions();
        EXPECT_EQ(std::vector<QAction*>(actions.begin(), actions.end()), expected[i]) << i;
        for (QAction* a : actions) {
            // Separators would be actions in these lists as well, and a submenu would hide entries
            // from the comparison above.
            EXPECT_FALSE(a->isSeparator());
            EXPECT_FALSE(a->isCheckable());
            EXPECT_EQ(a->menu(), nullptr);
        }
    }
    const std::vector<std::pair<QAction*, QString>> shortcuts = {{win->act_prefs, "Ctrl+,"},
                                                                 {win->act_copy, "Ctrl+C"},
                                                                 {win->act_history, "Ctrl+H"},
                                                                 {win->act_insert, "Ctrl+Return"}};
    // Counted over all the menus, so a fifth shortcut fails even though the list of pairs only
    // names four.
    int with_shortcut = 0;
    for (const auto& menu : expected)
        for (QAction* a : menu)
            with_shortcut += a->shortcut().isEmpty() ? 0 : 1;
    EXPECT_EQ(with_shortcut, 4);
    for (const auto& [action, keys] : shortcuts)
        EXPECT_EQ(action->shortcut(), QKeySequence(keys)) << keys.toStdString();
    // No typing into other programs here: the entry is there, disabled.
    EXPECT_FALSE(win->act_insert->isEnabled());
    EXPECT_FALSE(win->menuBar()->isNativeMenuBar());
}

// The colour of an entry's text: its pixel farthest from the menu's background.
QColor entry_ink(const QImage& menu, const QRect& entry) {
    // Taken two pixels inside the corner, in the margin before the text and clear of the outermost
    // edge.
    const QColor ground = menu.pixelColor(entry.topLeft() + QPoint(2, 2));
    QColor best = ground;
    // Starts below any possible distance, so the first pixel is taken even when the entry is one
    // flat colour.
    int farthest = -1;
    for (int y = entry.top(); y <= entry.bottom(); ++y)
        for (int x = entry.left(); x <= entry.right(); ++x) {
            const QColor c = menu.pixelColor(x, y);
            const int d = std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                          std::abs(c.blue() - ground.blue());
            if (d > farthest) {
                farthest = d;
                best = c;
            }
        }
    return best;
}

// An entry that cannot be used looks so: here the insert entry is disabled, and the window's
// sheet draws it in the disabled colour while its neighbours keep the text colour.
TEST_F(Window, ADisabledMenuEntryIsDrawnDisabled) {
    // Each script draws strokes of a different thickness, so the colour has to come through in
    // Latin, Cyrillic and Chinese letters.
    for (const char* lang : {"en", "ru", "zh"}) {
        SCOPED_TRACE(lang);
        config::Config cfg;
        cfg.ui_lang = lang;
        const auto win = make(cfg);
        win->show();
        QMenu* file = win->menuBar()->actions()[0]->menu();
        ASSERT_NE(file, nullptr);
        // popup() returns at once, whereas exec() would hold the test until the menu closed.
        file->popup(win->mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(settle([&] { return file->isVisible(); }));
        pump(50);
        // Grabbing the menu itself puts the picture in the menu's own coordinates, the ones
        // actionGeometry() uses.
        const QImage shot = file->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // If insertion were available here, the colour check below would be looking at the wrong
        // state.
        ASSERT_FALSE(win->act_insert->isEnabled());
        testkit::expect_near_colour(entry_ink(shot, file->actionGeometry(win->act_insert)),
                                    QColor(qt_style::token("disabled_text")), 40, "insert");
        // A usable entry from each end of the menu is checked too, or a sheet that paints the
        // whole menu in the disabled colour would pass.
        for (QAction* usable : {win->act_open, win->act_exit})
            testkit::expect_near_colour(entry_ink(shot, file->actionGeometry(usable)),
                                        QColor(qt_style::token("text")), 40,
                                        usable->text().toStdString());
        screenshot(*file, QStringLiteral("main-window-file-menu-%1.png").arg(lang));
        file->hide();
    }
}

TEST_F(Window, EveryTextTooltipAndAccessibleNameIsItsEnglishText) {
    const auto win = make();
    const QString record_tip = en("btn.record_tooltip");
    // Each row holds a label, the text found and the text wanted. EXPECT goes on after a mismatch
    // and prints the label, so one run shows every wrong text. The accessible name of the setup
    // button has no arrow, which a screen reader would otherwise read out.
    const std::vector<std::tuple<const char*, QString, QString>> table = {
        {"title", win->windowTitle(), en("app.title")},
        {"open", win->act_open->text(), en("menu.open_file")},
        {"history", win->act_history->text(), en("menu.history")},
        {"copy", win->act_copy->text(), en("menu.copy")},
        {"insert", win->act_insert->text(), en("menu.insert")},
        {"copy times", win->act_copy_times->text(), en("menu.copy_times")},
        {"exit", win->act_exit->text(), en("menu.exit")},
        {"prefs", win->act_prefs->text(), en("menu.preferences")},
        {"out dir", win->act_out_dir->text(), en("menu.open_output")},
        {"about", win->act_about->text(), en("menu.about")},
        {"report", win->act_report->text(), en("menu.report")},
        {"setup", win->btn_setup->text(), en("section.setup") + QStringLiteral("  \u25BE")},
        {"setup name", win->btn_setup->accessibleName(), en("section.setup")},
        {"lang", win->lbl_lang->text(), en("label.lang_short")},
        {"size", win->lbl_size->text(), en("label.model_short")},
        {"sources", win->lbl_device->text(), en("section.sources")},
        {"mic title", win->mic_card->toggle->text(), en("source.mic")},
        {"system title", win->system_card->toggle->text(), en("source.system")},
        {"mic level", win->mic_card->level_caption->text(), en("label.level")},
        {"system level", win->system_card->level_caption->text(), en("label.level")},
        {"mic default", win->device_box->itemText(0), en("label.default_device")},
        {"system default", win->system_card->device_box->itemText(0), en("label.default_device")},
        {"record", win->btn_record->text(), en("btn.start_record")},
        {"record tip", win->btn_record->toolTip(), record_tip},
        {"record name", win->btn_record->accessibleName(), record_tip},
        {"pause", win->btn_pause->text(), en("btn.pause")},
        {"pause tip", win->btn_pause->toolTip(), en("btn.pause_tooltip")},
        {"pause name", win->btn_pause->accessibleName(), en("btn.pause_tooltip")},
        {"stop", win->btn_stop->text(), en("btn.stop")},
        {"stop tip", win->btn_stop->toolTip(), en("btn.stop_tooltip")},
        {"stop name", win->btn_stop->accessibleName(), en("btn.stop_tooltip")},
        {"file", win->btn_file->text(), en("btn.file")},
        {"transcript", win->lbl_transcript->text(), en("transcript.title")},
        {"clear", win->btn_clear_text->text(), en("btn.clear")},
        {"clear tip", win->btn_clear_text->toolTip(), en("btn.clear")},
        {"clear name", win->btn_clear_text->accessibleName(), en("btn.clear")},
        {"copy short", win->btn_copy_text->text(), en("btn.copy_short")},
        {"copy tip", win->btn_copy_text->toolTip(), en("btn.copy")},
        {"copy name", win->btn_copy_text->accessibleName(), en("btn.copy")},
        {"chars", win->chars->text(), en("chars.count", {{"chars", 0}, {"words", 0}})},
        {"status", win->status->text(), en("app.ready")},
        {"model tip", win->elapsed->text(), en("status.model_tip")},
        {"info tip", win->lbl_info->toolTip(), en("status.model_tip")},
        {"site tip", win->lbl_site->toolTip(), en("menu.about")},
    };
    for (const auto& [what, got, want] : table)
        EXPECT_EQ(got, want) << what;
    // A first run shows the model tip under the status line.
    EXPECT_FALSE(win->elapsed->isHidden());
    std::vector<QString> sizes;
    for (int i = 0; i < win->size_box->count(); ++i)
        sizes.push_back(win->size_box->itemText(i));
    EXPECT_EQ(sizes, (std::vector<QString>{en("size.auto"), en("size.small"), en("size.large")}));
    // The data behind an entry is the stable value and the shown text is its translation, so the
    // choice is checked by its data.
    EXPECT_EQ(win->size_box->currentData().toString(), "small");
    // Outside text is shown as it is, never as markup.
    for (QLabel* label :
         {win->status, win->elapsed, win->lbl_setup_summary, win->chars, win->clock})
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The one label with markup: its content is the fixed link below and not text from outside.
    EXPECT_EQ(win->lbl_site->textFormat(), Qt::RichText);
    EXPECT_TRUE(win->lbl_site->openExternalLinks());
    EXPECT_EQ(win->lbl_site->text(), "<a href=\"https://github.com/talvoria-project/talvoria\">"
                                     "https://github.com/talvoria-project/talvoria</a>");
}

TEST_F(WithModel, ScreenshotOfTheFreshWindow) {
    Speech::install_model(models::DOWNLOAD_MODEL_DIR());
    const auto win = make();
    // The installed model is the only source of languages here, so the box has exactly one entry,
    // the language of that model.
    ASSERT_EQ(win->lang_box->count(), 1);
    EXPECT_EQ(win->lang_box->currentData().toString(), "ru");
    win->show();
    pump(50);
    // The picture is saved and read back, so the pixel checks run on the very image that is kept
    // for viewing.
    const QString path = screenshot(*win, "main-window-en.png");
    const QImage saved(path);
    ASSERT_EQ(saved.size(), win->size());
    // The window background and the accent pill are where the layout puts them.
    testkit::expect_near_colour(saved.pixelColor(win->width() - 4, win->height() / 2),
                                QColor(qt_style::token("bg")), 2, "background");
    // Twelve pixels from the right edge, in the padding beside the label, so that the sample hits
    // the fill and not a letter. mapTo turns the button's coordinates into those of the window
    // picture.
    const QPoint pill =
        win->btn_record->mapTo(win.get(), QPoint(win->btn_record->width() - 12, 28));
    testkit::expect_near_colour(saved.pixelColor(pill), QColor(qt_style::token("accent")), 2,
                                "pill");
    // Only the transcript card takes extra height: measured once the warm-up has shortened
    // the footer, the device lists have come and the layout has settled, so that nothing else
    // moves in between.
    ASSERT_TRUE(settle([&] {
        return win->warmup_state() == "ready" && !win->elapsed->isVisible() && win->_devices_listed;
    }));
    pump(50);
    const int card = win->text->height();
    const int setup = win->_setup_panel->height();
    win->resize(1000, 900);
    pump(50);
    EXPECT_EQ(win->_setup_panel->height(), setup);
    // The window grew from 760 to 900, and all 140 pixels have to arrive here. A stretch factor
    // given to another part would take a share of them.
    EXPECT_EQ(win->text->height(), card + 140);
    EXPECT_EQ(win->mic_card->width(), win->system_card->width());
}

// ---- Setup card ------------------------------------------------------------------------------

TEST_F(Window, ANoteInTheStatusBarMovesNothingAboveIt) {
    const auto win = make();
    win->show();
    pump(50);
    // There before the first note, which would otherwise bring it and push the window up.
    auto* bar = win->findChild<QStatusBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    // The geometry is taken before the note, and compared again while it is shown and after it has
    // gone.
    const QRect central = win->centralWidget()->geometry();
    const int height = bar->height();
    // The empty bar must already be taller than a line of text, or the first note would make it
    // grow.
    EXPECT_GT(height, bar->fontMetrics().height());
    win->statusBar()->showMessage(
        en("status.saved", {{"path", "/home/u/mic_20250101_120000.txt"}}));
    pump(50);
    EXPECT_EQ(win->centralWidget()->geometry(), central);
    EXPECT_EQ(bar->height(), height);
    win->statusBar()->clearMessage();
    pump(50);
    EXPECT_EQ(win->centralWidget()->geometry(), central);
    EXPECT_EQ(bar->height(), height);
}

TEST_F(Window, FoldingIsStoredAndReadByTheNextWindow) {
    {
        const auto win = make();
        EXPECT_TRUE(win->btn_setup->isChecked());
        EXPECT_TRUE(win->lbl_setup_summary->isHidden());
        // Fold, unfold, fold again: both values are seen in the settings, and the window is left
        // folded for the next one to read.
        win->btn_setup->click();
        EXPECT_EQ(QSettings().value("ui/setup_expanded"), QVariant(false));
        win->btn_setup->click();
        EXPECT_EQ(QSettings().value("ui/setup_expanded"), QVariant(true));
        win->btn_setup->click();
    }
    // The first window is destroyed at the end of the block above, so this one can know about the
    // folding only through QSettings.
    const auto win = make();
    EXPECT_FALSE(win->btn_setup->isChecked());
    EXPECT_TRUE(win->_setup_body->isHidden());
    EXPECT_FALSE(win->lbl_setup_summary->isHidden());
    EXPECT_EQ(win->_setup_panel->property("collapsed"), QVariant(true));
    // The arrow U+25B8 points to the right when folded, where the open card shows U+25BE pointing
    // down.
    EXPECT_EQ(win->btn_setup->text(), en("section.setup") + QStringLiteral("  \u25B8"));
    // No installed model: the summary says so where the language would be.
    ASSERT_EQ(win->lang_box->currentText(), QString());
    const QString dot = QStringLiteral(" \u00B7 ");
    EXPECT_EQ(win->lbl_setup_summary->text(),
              en("section.setup_no_model") + dot + en("size.small") + dot + en("source.mic"));
    win->show();
    pump(50);
    screenshot(*win, "main-window-folded.png");
    // A language change re-renders the header and writes nothing.
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    win->_retranslate();
    EXPECT_EQ(win->btn_setup->text(), ru("section.setup") + QStringLiteral("  \u25B8"));
    EXPECT_EQ(win->lbl_setup_summary->text(),
              ru("section.setup_no_model") + dot + ru("size.small") + dot + ru("source.mic"));
    pump(50);
    screenshot(*win, "main-window-folded-ru.png");
    EXPECT_EQ(QSettings().value("ui/setup_expanded"), QVariant(false));
}

// ---- Sources -------------------------------------------------------------------------------

TEST_F(Window, SavedSourceAndSystemAudioDecideTheCards) {
    struct Row {
        std::string saved;
        bool offered;
        bool mic_on;
        std::string in_memory;
    };
    // The saved choice survives only where the cards can show it. "system" with system audio
    // stays, and "system" without it falls back to the microphone. "both" and the unknown
    // "speakers" become "mic" whether or not system audio is offered.
    const std::vector<Row> rows = {
        {"mic", false, true, "mic"},       {"mic", true, true, "mic"},
        {"system", true, false, "system"}, {"system", false, true, "mic"},
        {"both", true, true, "mic"},       {"both", false, true, "mic"},
        {"speakers", true, true, "mic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.saved + (row.offered ? " offered" : " not offered"));
        config::Config cfg = english();
        cfg.source = row.saved;
        const auto win = make(cfg, with_system_audio(row.offered));
        EXPECT_EQ(win->mic_card->isChecked(), row.mic_on);
        // Exactly one card is on in every row, so the second card is the opposite of the first.
        EXPECT_EQ(win->system_card->isChecked(), !row.mic_on);
        EXPECT_EQ(win->mic_card->isActive(), row.mic_on);
        EXPECT_EQ(win->system_card->isActive(), !row.mic_on);
        EXPECT_EQ(win->_selected_source(), row.mic_on ? "mic" : "system");
        // The correction reaches the config in memory, while the check of the file below shows
        // that it is not written.
        EXPECT_EQ(win->cfg.source, row.in_memory);
        const QString tip = en(row.mic_on ? "btn.record_tooltip" : "btn.record_system_tooltip");
        EXPECT_EQ(win->btn_record->toolTip(), tip);
        // Putting the cards right is not a choice of the user: nothing is saved or reported.
        EXPECT_FALSE(fs::exists(config_path()));
        EXPECT_EQ(win->_status_key, "app.ready");
    }
}

TEST_F(Window, TogglingACardSavesTheSourceAndReportsIt) {
    const auto win = make(english(), with_system_audio(true));
    win->system_card->toggle->click();
    EXPECT_FALSE(win->mic_card->isChecked());
    EXPECT_TRUE(win->system_card->isChecked());
    EXPECT_TRUE(win->system_card->isActive());
    EXPECT_FALSE(win->mic_card->isActive());
    // The click writes the file at once; nothing has to be closed or confirmed.
    EXPECT_EQ(saved_source(), "system");
    EXPECT_EQ(win->status->text(), en("status.source", {{"source", en("source.system")}}));
    EXPECT_EQ(win->btn_record->toolTip(), en("btn.record_system_tooltip"));
    EXPECT_EQ(win->btn_record->accessibleName(), en("btn.record_system_tooltip"));
    EXPECT_TRUE(win->lbl_setup_summary->text().endsWith(en("source.system")));

    // Switching off the card that is on puts it on again; the file is written all the same.
    fs::remove(config_path());
    win->_clear_status();
    win->system_card->toggle->click();
    EXPECT_TRUE(win->system_card->isChecked());
    EXPECT_FALSE(win->mic_card->isChecked());
    EXPECT_EQ(saved_source(), "system");
    EXPECT_EQ(win->_status_key, "status.source");

    // During a take the choice is saved but not announced.
    win->_recording_active = true;
    win->_set_status("status.listening");
    win->mic_card->toggle->click();
    EXPECT_EQ(saved_source(), "mic");
    EXPECT_EQ(win->_status_key, "status.listening");
    win->_recording_active = false;
}

TEST_F(Window, SystemCardChosenWithoutSystemAudioIsStillSaved) {
    const auto win = make(english(), with_system_audio(false));
    win->system_card->toggle->click();
    EXPECT_TRUE(win->system_card->isChecked());
    EXPECT_EQ(saved_source(), "system");
    // The next window puts the choice back on the microphone.
    const auto next = make(std::nullopt, with_system_audio(false));
    EXPECT_TRUE(next->mic_card->isChecked());
}

TEST_F(Window, DeviceListsComeFromTheSoundServer) {
    // The expected rows come from the same function and the same sound server, so the test does
    // not depend on how the devices are called or how many there are.
    const std::vector<devices::InputDeviceRow> rows = devices::list_input_devices();
    ASSERT_FALSE(rows.empty());
    // Searched from the end, so if several rows were marked as default, the last of them is the
    // one the window should choose.
    const auto starred =
        std::find_if(rows.rbegin(), rows.rend(), [](auto& r) { return r.is_default; });
    ASSERT_NE(starred, rows.rend()) << "the sound server offers no default input";

    // Built, the window holds only the default entry; the lists come after its first frame.
    const auto win = make();
    ASSERT_EQ(win->device_box->count(), 1);
    EXPECT_EQ(win->device_box->itemText(0), en("label.default_device"));
    ASSERT_TRUE(shown_with_devices(*win));
    // One more than the devices, because entry 0 is the default entry and device i sits at i + 1.
    ASSERT_EQ(win->device_box->count(), static_cast<int>(rows.size()) + 1);
    EXPECT_EQ(win->device_box->itemText(0), en("label.default_device"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // An index of 3 and a name of X give "3: X", followed by a star if the row is the default.
        const QString name = QString::number(rows[i].index) + ": " +
                             QString::fromStdString(rows[i].name) +
                             (rows[i].is_default ? QStringLiteral(" \u2605") : QString());
        EXPECT_EQ(win->device_box->itemText(static_cast<int>(i) + 1), name);
    }
    // With no saved device the starred row is chosen, and resolves to its own index.
    EXPECT_EQ(win->device_box->currentData().toString(), QString::number(starred->index));
    EXPECT_EQ(win->_selected_device(), starred->index);
    // The system list is left on its default entry, which stands for no particular device.
    EXPECT_EQ(win->_selected_system_device(), std::nullopt);

    // A refill names entry 0 again, also in another language.
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    win->_fill_devices();
    EXPECT_EQ(win->device_box->itemText(0), ru("label.default_device"));
    EXPECT_EQ(win->system_card->device_box->itemText(0), ru("label.default_device"));
    // The refill must keep the selected device although all the entries were made anew.
    EXPECT_EQ(win->_selected_device(), starred->index);

    // A saved name fragment matches no entry: the list stays on entry 0.
    config::Config by_name = english();
    // The first three characters of a real name: close to an entry, yet not an index the list
    // could select.
    by_name.device = rows.front().name.substr(0, 3);
    const auto named = make(by_name);
    ASSERT_TRUE(shown_with_devices(*named));
    EXPECT_EQ(named->device_box->currentIndex(), 0);
    EXPECT_EQ(named->_selected_device(), std::nullopt);
    // The unmatched setting is kept as it was, so showing the list does not throw away what the
    // user saved.
    EXPECT_EQ(named->cfg.device, by_name.device);

    // A saved index selects its row.
    config::Config by_index = english();
    by_index.device = std::to_string(rows.front().index);
    const auto indexed = make(by_index);
    ASSERT_TRUE(shown_with_devices(*indexed));
    // The first device stands at position 1, behind the default entry.
    EXPECT_EQ(indexed->device_box->currentIndex(), 1);
    EXPECT_EQ(indexed->_selected_device(), rows.front().index);
}

// ---- Texts ---------------------------------------------------------------------------------

// The process that probes the devices hangs: the window's loop goes on turning while it waits
// on a worker, the hang is said once on the console, and the lists still come, probed here.
TEST_F(Window, AProbeProcessThatHangsNeverHoldsTheWindow) {
    const fs::path bin = testkit::make_temp_dir("bin");
    // The script sleeps for 60 s, longer than the 30 s the test waits, so it cannot end and pass
    // for an answer. exec replaces the shell, so ending the process ends the sleep itself and
    // leaves no child behind.
    testkit::write_file(bin / "hanging", "#!/bin/sh\nexec /bin/sleep 60\n");
    fs::permissions(bin / "hanging", fs::perms::owner_all);
    apart::_set_program_for_tests(bin / "hanging");
    // Resets the program even when an ASSERT leaves the test early. Being declared before the
    // window, it is destroyed after it, so the window never lives with the program already
    // switched back.
    struct Back {
        ~Back() { apart::_set_program_for_tests({}); }
    } back;
    testkit::ConsoleCapture console;
    const auto win = make();
    // Started after the window is built, so only the turns of the loop from the show onwards are
    // measured.
    const testkit::StallWatch watch;
    win->show();
    ASSERT_TRUE(settle([&] { return win->device_box->count() > 1; }, 30000));
    std::printf("longest turn of the loop while the probe hung: %lld ms\n",
                static_cast<long long>(watch.longest_ms()));
    // The probe is given 5000 ms before it is abandoned. A window that waited for it would stall
    // for about that long, far beyond this limit.
    EXPECT_LT(watch.longest_ms(), 1000) << "the window waited for the probe";
    // The whole console output is compared, so a second copy of the message would fail as well.
    EXPECT_EQ(console.err(), "[отдельный процесс] задача «devices» не выполнена: нет ответа за "
                             "5000 мс; она выполняется в этом процессе\n");
    EXPECT_EQ(win->device_box->count(), static_cast<int>(devices::list_input_devices().size()) + 1);
}

TEST_F(Window, LanguageChangeReRendersTheStoredStatus) {
    const auto win = make(english(), with_system_audio(true));
    win->system_card->toggle->click();
    const QString info_tip = win->lbl_info->toolTip();
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    win->_retranslate();
    // The whole line follows the switch, the source's name too: one language in one line.
    EXPECT_EQ(win->status->text(), ru("status.source", {{"source", ru("source.system")}}));
    // Guards the check above: if both dictionaries had the same name for the source, the
    // comparison would prove nothing.
    EXPECT_NE(win->status->text(), ru("status.source", {{"source", en("source.system")}}));
    EXPECT_EQ(win->windowTitle(), ru("app.title"));
    EXPECT_EQ(win->btn_record->toolTip(), ru("btn.record_system_tooltip"));
    EXPECT_EQ(win->text->placeholderText(), ru("app.empty_hint"));
    EXPECT_EQ(win->menuBar()->actions()[1]->text(), ru("menu.settings"));
    // The footer's tooltips keep the language of the start.
    EXPECT_EQ(win->lbl_info->toolTip(), info_tip);
    EXPECT_EQ(win->lbl_site->toolTip(), en("menu.about"));
    EXPECT_EQ(win->layoutDirection(), Qt::LeftToRight);
    win->show();
    pump(50);
    screenshot(*win, "main-window-ru.png");

    // A key no dictionary holds shows as itself; a cleared status stays empty.
    win->_set_status("status.no_such_key");
    EXPECT_EQ(win->status->text(), "status.no_such_key");
    win->_retranslate();
    EXPECT_EQ(win->status->text(), "status.no_such_key");
    win->_clear_status();
    win->tr_ = std::make_unique<i18n::I18n>("en");
    win->_retranslate();
    // With no key stored, a language change has nothing to bring back, and the empty line must not
    // turn into a default text.
    EXPECT_EQ(win->status->text(), "");
    EXPECT_EQ(win->_status_key, std::nullopt);
}

TEST_F(Window, StatusKeepsItsOwnCopyOfTheValues) {
    const auto win = make();
    i18n::Values values{{"source", "A"}};
    win->_set_status("status.source", values);
    // Changed after the call: had the window kept a reference to the caller's map, the next
    // rendering would show B.
    values.insert_or_assign("source", "B");
    win->_retranslate();
    EXPECT_EQ(win->status->text(), en("status.source", {{"source", "A"}}));
}

TEST_F(Window, PauseAndStopFollowTheRecordingState) {
    const auto win = make();
    const QString muted = qt_style::token("muted");
    const QString accent = qt_style::token("accent");
    struct Row {
        bool active;
        bool paused;
        const char* text;
        const char* tip;
        QIcon pause;
        QIcon stop;
    };
    // The rows follow one take: idle, recording, paused, recording again. The last repeats the
    // second to show that leaving the pause brings back the text, tooltip and icon. When idle both
    // icons are muted, and during a pause the button shows the play sign.
    const std::vector<Row> rows = {
        {false, false, "btn.pause", "btn.pause_tooltip", glyphs::pause(16, muted),
         glyphs::stop(16, muted)},
        {true, false, "btn.pause", "btn.pause_tooltip", glyphs::pause(16, accent),
         glyphs::stop(16, accent)},
        {true, true, "btn.resume", "btn.resume_tooltip", glyphs::play(16, accent),
         glyphs::stop(16, accent)},
        {true, false, "btn.pause", "btn.pause_tooltip", glyphs::pause(16, accent),
         glyphs::stop(16, accent)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + (row.active ? " active" : " idle"));
        win->_recording_active = row.active;
        win->_recording_paused = row.paused;
        // The method reads the two flags set above, so the button only follows them once it is
        // called.
        win->_update_pause_button();
        EXPECT_EQ(win->btn_pause->text(), en(row.text));
        EXPECT_EQ(win->btn_pause->toolTip(), en(row.tip));
        EXPECT_EQ(win->btn_pause->accessibleName(), win->btn_pause->toolTip());
        // Zero differing pixels ties the button to one exact shape and colour.
        EXPECT_EQ(testkit::differing_pixels(picture(win->btn_pause->icon()), picture(row.pause)),
                  0);
        EXPECT_EQ(testkit::differing_pixels(picture(win->btn_stop->icon()), picture(row.stop)), 0);
        EXPECT_EQ(win->btn_stop->text(), en("btn.stop"));
    }
    // The icons differ between the states, or the table above would prove nothing.
    EXPECT_GT(testkit::differing_pixels(picture(rows[0].pause), picture(rows[1].pause)), 0);
    EXPECT_GT(testkit::differing_pixels(picture(rows[1].pause), picture(rows[2].pause)), 0);
    win->_recording_active = false;
    win->_recording_paused = false;
}

TEST_F(Window, RecordingClockAndBusyState) {
    const auto win = make();
    // No take: a tick changes nothing.
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "00:00");
    win->_start_rec_timer();
    EXPECT_TRUE(win->_rec_timer->isActive());
    EXPECT_EQ(win->clock->text(), "00:00");
    EXPECT_EQ(win->btn_record->text(), "00:00");
    EXPECT_EQ(win->clock->property("recording"), QVariant(true));
    // Moves the start back instead of waiting. 3725 s is 1 h, 2 min and 5 s, so the next tick
    // shows 1:02:05, with the hours appearing only now that there are some.
    win->_rec_started_at -= 3725;
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "1:02:05");
    EXPECT_EQ(win->btn_record->text(), "1:02:05");
    // A language change during a take shows the running clock on the pill at once.
    win->_recording_active = true;
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    win->_retranslate();
    EXPECT_EQ(win->btn_record->text(), "1:02:05");
    win->_recording_active = false;
    win->_stop_rec_timer();
    EXPECT_FALSE(win->_rec_timer->isActive());
    EXPECT_EQ(win->_rec_started_at, 0.0);
    EXPECT_EQ(win->btn_record->text(), ru("btn.start_record"));
    // The clock keeps the length of the finished take, while the record button goes back to its
    // label.
    EXPECT_EQ(win->clock->text(), "1:02:05");
    EXPECT_EQ(win->clock->property("recording"), QVariant(false));

    // Copy and clear are enabled only when there is text, so without this line they would be off
    // for another reason and the busy state would not be tested on them.
    win->transcript.add_final("text");
    win->_render();
    // Being busy switches off four controls together, and ending it must bring back all four.
    win->_set_busy(true);
    for (QWidget* w : std::initializer_list<QWidget*>{win->btn_record, win->btn_file,
                                                      win->btn_copy_text, win->btn_clear_text})
        EXPECT_FALSE(w->isEnabled());
    win->_set_busy(false);
    for (QWidget* w : std::initializer_list<QWidget*>{win->btn_record, win->btn_file,
                                                      win->btn_copy_text, win->btn_clear_text})
        EXPECT_TRUE(w->isEnabled());
    // During a take only copying stays possible.
    win->_recording_active = true;
    win->_sync_copy_enabled();
    EXPECT_TRUE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    win->_recording_active = false;
}

TEST_F(Window, AboutEntryNamesANewerRelease) {
    config::Config cfg = english();
    // After the first run the model tip is no longer shown, which the next check confirms.
    cfg.first_run = false;
    const auto win = make(cfg);
    EXPECT_TRUE(win->elapsed->isHidden());
    EXPECT_EQ(win->act_about->text(), en("menu.about"));
    updater::Release release;
    release.version = "9.1.0";
    // The release is put in directly, so no update check has to reach the network.
    win->_update = release;
    win->_retranslate();
    EXPECT_EQ(win->act_about->text(), en("menu.about_update", {{"version", "9.1.0"}}));
    EXPECT_NE(win->act_about->text(), en("menu.about"));
}

// ---- Rendering -----------------------------------------------------------------------------

TEST_F(Window, RenderingMutesOnlyTheUnclosedLastLine) {
    const auto win = make();
    // Rendering an empty transcript must work too: no text, the caret at 0 and nothing to copy.
    win->_render();
    EXPECT_EQ(win->text->toPlainText(), "");
    EXPECT_EQ(win->text->textCursor().position(), 0);
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_EQ(win->chars->text(), en("chars.count", {{"chars", 0}, {"words", 0}}));

    // Two closed lines and an open one. Only the open line may still change, and the muted colour
    // marks it as such.
    win->transcript.add_final("one two");
    win->transcript.add_final("три");
    win->transcript.add_partial("four");
    win->_render();
    EXPECT_EQ(win->text->toPlainText(), "one two\nтри\nfour");
    EXPECT_EQ(line_looks(*win->text), (std::vector<std::string>{"", "", "muted"}));
    EXPECT_TRUE(caret_at_end(*win->text));
    EXPECT_TRUE(win->btn_copy_text->isEnabled());
    EXPECT_TRUE(win->btn_clear_text->isEnabled());
    // 7 + 3 + 4 characters and the two line feeds make 16. The Cyrillic word counts as 3 although
    // it takes 6 bytes in UTF-8, so the count is by characters. The words are one, two, три and
    // four.
    EXPECT_EQ(win->chars->text(), en("chars.count", {{"chars", 16}, {"words", 4}}));
    win->show();
    pump(50);
    screenshot(*win, "main-window-partial.png");

    // The partial closes with the caret behind the muted tail: nothing stays grey.
    ASSERT_TRUE(caret_at_end(*win->text));
    // The final text equals the partial, so the plain text does not change at all. A rendering
    // that only compared texts would skip the update and leave the line muted.
    win->transcript.add_final("four");
    win->_render();
    EXPECT_EQ(win->text->toPlainText(), "one two\nтри\nfour");
    EXPECT_EQ(line_looks(*win->text), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(caret_at_end(*win->text));

    // A partial holding a line feed: only its part after the feed is muted.
    win->transcript.add_partial("five\nsix");
    win->_render();
    EXPECT_EQ(win->text->toPlainText(), "one two\nтри\nfour\nfive\nsix");
    EXPECT_EQ(line_looks(*win->text), (std::vector<std::string>{"", "", "", "", "muted"}));

    // The saved text is shown whole in the ordinary colour.
    win->transcript.set_authoritative("One two.\nТри. Four five six.");
    win->_render();
    EXPECT_EQ(win->text->toPlainText(), "One two.\nТри. Four five six.");
    EXPECT_EQ(line_looks(*win->text), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(caret_at_end(*win->text));

    // Blank text counts as empty for the header buttons.
    win->transcript.reset();
    // Written straight into the view, past the transcript, so the buttons have to follow the text
    // in the view itself.
    win->text->setPlainText(" \n\t ");
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    win->_show_hint();
    EXPECT_EQ(win->text->toPlainText(), "");
    // Showing the hint leaves the view in step with its source, with no rendering owed.
    EXPECT_FALSE(win->_text_dirty);
}

// A real take from the virtual microphone through the synthetic model drives the view.
using LiveRendering = WithModel;

TEST_F(LiveRendering, RecognitionEventsRenderAsTheyArrive) {
    const auto win = make();
    win->show();
    // The words are played into the virtual microphone while the task listens, so events arrive in
    // real time and in several pieces.
    testkit::Player player(Speech::say({"привет", "мир"}, 0.3, 0.8, 0.6));
    auto task = std::make_shared<qt_workers::MicTask>(Speech::loaded_model(), std::nullopt,
                                                      qt_workers::new_event());
    int partial_renders = 0;
    int final_renders = 0;
    bool finished = false;
    // Passing the window as the context object makes Qt drop the connection when it is destroyed
    // and deliver the signal in the window's thread, where touching the view is allowed.
    QObject::connect(task->signals_, &qt_workers::MicSignals::recognized, win.get(),
                     [&](const QString& kind, const QString& words) {
                         if (kind == "final")
                             win->transcript.add_final(words.toStdString());
                         else
                             win->transcript.add_partial(words.toStdString());
                         win->_render();
                         // The second value tells whether the last line is still open, and that
                         // decides the colour expected for it.
                         const auto [body, partial] = win->transcript.render();
                         EXPECT_EQ(win->text->toPlainText().toStdString(), body);
                         const auto looks = line_looks(*win->text);
                         // Written as i + 1 < size because size() - 1 would wrap round for an
                         // empty view. Every line but the last must have the ordinary colour.
                         for (std::size_t i = 0; i + 1 < looks.size(); ++i)
                             EXPECT_EQ(looks[i], "") << i;
                         if (!looks.empty()) {
                             // A view with no lines has no back(), hence the condition. The last
                             // line is muted exactly while a partial is open.
                             EXPECT_EQ(looks.back(), partial ? "muted" : "");
                         }
                         EXPECT_TRUE(caret_at_end(*win->text));
                         (partial ? partial_renders : final_renders) += 1;
                     });
    QObject::connect(task->signals_, &qt_workers::MicSignals::finished, win.get(),
                     [&](const transcribe::Capture&) { finished = true; });
    qt_workers::start(task, win.get());
    // Both conditions count: the last word must be on the screen and the playback over, so that
    // the stop below cannot cut off sound still being played.
    ASSERT_TRUE(
        settle([&] { return win->text->toPlainText().contains("мир") && player.wait(); }, 20000));
    task->request_stop();
    // The stop is only a request. What was still open gets closed on the way to the finished
    // signal, so the final checks wait for it.
    ASSERT_TRUE(settle([&] { return finished; }));
    pump(50);
    // Without these counts the checks in the handler could pass simply because no event of that
    // kind ever arrived.
    EXPECT_GT(partial_renders, 0);
    EXPECT_GT(final_renders, 0);
    // Everything heard is closed now: the same words, none of them grey.
    EXPECT_EQ(win->text->toPlainText().simplified(), "привет мир");
    const auto looks = line_looks(*win->text);
    EXPECT_TRUE(std::all_of(looks.begin(), looks.end(), [](auto& l) { return l.empty(); }));
}
