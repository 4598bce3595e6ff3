// The main window's language and size pickers, their lock and the job guard, the recording
// clock and the transcript counter, in-process and offscreen over real model directories.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/console_capture.h"
#include "support/gui.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// Runs before main, which is early enough for GoogleTest to set the application up ahead of the
// first test. The framework owns the object from then on.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

// The picker tests read the boxes through items(), once for the stored keys and once for the
// visible labels, because labels change with the interface language and keys must not.
class Pickers : public testkit::ModelWindowTest {
protected:
    static QStringList items(QComboBox* box, bool data) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << (data ? box->itemData(i).toString() : box->itemText(i));
        return out;
    }
    // Counts overlapping hits as well, since the search goes on one character after the last one.
    // For the load messages this equals the number printed.
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
};

// ---- Filling ---------------------------------------------------------------------------------

TEST_F(Pickers, BuildingTheWindowRunsNoPickAndSavesNothing) {
    install(testkit::RU_SMALL);
    install(testkit::EN_US_SMALL);
    config::Config cfg = settings("de", "small"); // no German model
    config::save_config(cfg, config_path());
    // Compared as raw text later, so that any write during construction shows, even one with equal
    // values.
    const std::string before = testkit::read_file(config_path());
    testkit::ConsoleCapture console;
    auto win = make(cfg);
    EXPECT_EQ(items(win->lang_box, true), QStringList({"ru", "en-us"}));
    // German has no model, so the first installed language is taken instead. The file still says
    // de: filling the boxes must not count as a pick by the user.
    EXPECT_EQ(win->lang_box->currentData().toString(), "ru");
    EXPECT_EQ(win->cfg.lang, "ru"); // in memory only
    EXPECT_EQ(testkit::read_file(config_path()), before);
    // The list offers large although only the small Russian model is installed, so the size box is
    // not limited to what is on disk.
    EXPECT_EQ(items(win->size_box, true), QStringList({"auto", "small", "large"}));
    EXPECT_EQ(items(win->size_box, false),
              QStringList({en("size.auto"), en("size.small"), en("size.large")}));
    // Read before the loop has run: the constructor itself must not start a load.
    EXPECT_FALSE(win->_warm_task);
    EXPECT_EQ(console.out().find("Загружаю"), std::string::npos) << console.out();
}

// A pick works in two steps: saving and dropping the held model happen inside the signal, the load
// follows from a timer. The checks before the first settle cover the first step.
TEST_F(Pickers, APickIsSavedAtOnceAndItsModelLoadsAMomentLater) {
    install(testkit::RU_SMALL);
    install(testkit::EN_US_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    testkit::ConsoleCapture console;
    // Started before the pick, so the measured time includes the whole delay and the lower bound
    // below cannot fail through late starting.
    QElapsedTimer since;
    since.start();
    win->lang_box->setCurrentIndex(win->lang_box->findData("en-us"));
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_EQ(saved().size, "small");
    // The old model is released at the pick, not when the new one arrives, so no job can get the
    // Russian model in between.
    EXPECT_FALSE(win->_model);
    EXPECT_FALSE(win->_model_lang);
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }));
    EXPECT_GE(since.elapsed(), 390);
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_EQ(win->_model_lang, "en-us/small");
    EXPECT_EQ(count(console.out(), "Загружаю модель в фоне: en-us/small"), 1) << console.out();
}

TEST_F(Pickers, TwoQuickPicksLoadOnce) {
    install(testkit::RU_SMALL);
    install(testkit::EN_US_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    testkit::ConsoleCapture console;
    win->lang_box->setCurrentIndex(win->lang_box->findData("en-us"));
    win->size_box->setCurrentIndex(win->size_box->findData("auto"));
    EXPECT_EQ(saved().size, "auto");
    // Both reloads read the pickers when they fire; the second joins the first's load.
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    // Leaves room for the second delayed reload to fire, in case it had not yet done so when the
    // model became ready.
    pump(600);
    // Two counts are needed: the first shows that one load ran in all, the second that it was for
    // the final choice and not for en-us/small, the state between the two picks.
    EXPECT_EQ(count(console.out(), "Загружаю модель в фоне: "), 1) << console.out();
    EXPECT_EQ(count(console.out(), "Загружаю модель в фоне: en-us/auto"), 1) << console.out();
}

TEST_F(Pickers, SizesFollowTheLanguage) {
    install(testkit::RU_SMALL);
    install(testkit::EL_GR_LARGE);
    {
        // A stored size the language lacks shows as automatic and stays stored.
        auto win = make(settings("el-gr", "small"));
        EXPECT_EQ(items(win->size_box, true), QStringList({"auto", "large"}));
        // The box falls back while cfg.size keeps "small", so the window works with the shown
        // choice. _selected_size() gives nullopt, the form the automatic size takes in code.
        EXPECT_EQ(win->size_box->currentData().toString(), "auto");
        EXPECT_EQ(win->cfg.size, "small");
        EXPECT_EQ(win->_selected_size(), std::nullopt);
        // A new interface language relabels the items; data and choice stay.
        win->tr_ = std::make_unique<i18n::I18n>("ru");
        win->_retranslate();
        EXPECT_EQ(items(win->size_box, false), QStringList({ru("size.auto"), ru("size.large")}));
        EXPECT_EQ(win->size_box->currentData().toString(), "auto");
    }
    {
        // A pick of that language stores the automatic size.
        auto win = make(settings("ru", "small"));
        win->lang_box->setCurrentIndex(win->lang_box->findData("el-gr"));
        // The size list is rebuilt within the language pick. "small" is not in it, so the pick
        // saves "auto" with the new language, unlike the window above, which merely opened with
        // that setting.
        EXPECT_EQ(items(win->size_box, true), QStringList({"auto", "large"}));
        EXPECT_EQ(saved().lang, "el-gr");
        EXPECT_EQ(saved().size, "auto");
    }
    {
        // No model at all, a language the registry lacks: the language picker is empty and
        // the size picker offers the automatic size alone.
        fs::remove_all(models_dir());
        auto win = make(settings("xx", "small"));
        EXPECT_EQ(win->lang_box->count(), 0);
        EXPECT_EQ(items(win->size_box, true), QStringList({"auto"}));
        EXPECT_EQ(win->_current_model_key(), "xx/auto");
    }
}

// Here the fallback to the first installed language does count as a change: unlike at construction
// it is saved, the held model is dropped and a load follows.
TEST_F(Pickers, RefillingAfterAModelWentAwayTakesTheFirstInstalledLanguageAndReloads) {
    // This local hides the ru() text helper for the rest of the test.
    const fs::path ru = install(testkit::RU_SMALL);
    install(testkit::EN_US_SMALL);
    auto win = make(settings());
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    fs::remove_all(ru);
    win->_fill_langs();
    EXPECT_EQ(win->lang_box->currentData().toString(), "en-us");
    EXPECT_EQ(saved().lang, "en-us");
    EXPECT_FALSE(win->_model);
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_EQ(win->_model_lang, "en-us/small");
}

// ---- Lock, guard, tip ------------------------------------------------------------------------

TEST_F(Pickers, TheLockFreezesPickersAndCardsAndClearFollowsTheText) {
    auto win = make(settings());
    win->text->setPlainText("some words");
    win->_lock_pickers(true);
    EXPECT_FALSE(win->lang_box->isEnabled());
    EXPECT_FALSE(win->size_box->isEnabled());
    // The card itself must stay enabled and just its controls be locked, because Qt disables the
    // children together with a disabled parent.
    for (qt_source::SourceCard* card : {win->mic_card, win->system_card}) {
        EXPECT_FALSE(card->toggle->isEnabled());
        EXPECT_FALSE(card->device_box->isEnabled());
        EXPECT_TRUE(card->isEnabled()); // the meter keeps painting
    }
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    win->_lock_pickers(false);
    EXPECT_TRUE(win->lang_box->isEnabled());
    EXPECT_TRUE(win->size_box->isEnabled());
    EXPECT_TRUE(win->mic_card->device_box->isEnabled());
    EXPECT_TRUE(win->btn_clear_text->isEnabled());
    // With blank text a lock and unlock must not simply bring the clear button back; unlocking has
    // to look at the text again.
    win->text->setPlainText(" ");
    win->_lock_pickers(true);
    win->_lock_pickers(false);
    EXPECT_FALSE(win->btn_clear_text->isEnabled()); // nothing to clear
}

TEST_F(Pickers, AJobStartsOnlyWhenTheWindowIsReadyAndIdle) {
    auto win = make(settings());
    // Built but not run: its mere presence in _file_task is what must block a new job.
    auto file_job = std::make_shared<qt_workers::FileTranscribeTask>(dir() / "a.wav", "ru", "small",
                                                                     qt_workers::new_event());
    struct Row {
        const char* name;
        std::function<void()> set, undo;
        bool allowed;
    };
    // Each row sets one obstacle on an otherwise idle window and takes it away again, so a refusal
    // can be traced to that obstacle alone. The idle row shows that the window would accept a job
    // without them.
    const std::vector<Row> rows = {
        {"idle", [] {}, [] {}, true},
        {"closing", [&] { win->_closing = true; }, [&] { win->_closing = false; }, false},
        {"being built", [&] { win->_ui_ready = false; }, [&] { win->_ui_ready = true; }, false},
        {"recording", [&] { win->_recording_active = true; },
         [&] { win->_recording_active = false; }, false},
        {"file job", [&] { win->_file_task = file_job; }, [&] { win->_file_task.reset(); }, false},
    };
    for (const Row& row : rows) {
        row.set();
        EXPECT_EQ(win->_can_start_job(), row.allowed) << row.name;
        row.undo();
    }
}

TEST_F(Pickers, TheFirstRunTipHoldsTheCaptionUntilALoadReports) {
    install(testkit::RU_SMALL);
    config::Config first = settings();
    first.first_run = true;
    auto win = make(first);
    // Seen before the loop runs, so the tip comes from building the window and not from a load
    // report.
    EXPECT_FALSE(win->elapsed->isHidden());
    EXPECT_EQ(win->elapsed->text(), en("status.model_tip"));
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    EXPECT_TRUE(win->elapsed->isHidden());
    // With a model held the tip does not come back.
    win->_update_model_tip();
    EXPECT_TRUE(win->elapsed->isHidden());
    // Same settings without the first-run flag: the caption stays hidden from the start, although
    // this window holds no model yet either.
    auto later = make(settings());
    EXPECT_TRUE(later->elapsed->isHidden());
}

// ---- No model yet ----------------------------------------------------------------------------

// With no model the language box has nothing to list: it says what to do, in every interface
// language, and opening it, by mouse or keyboard, opens the settings on their models tab; a
// model installed there is listed once they close, and the box then opens as any other.
// A window that opens with no model shows the whole sentence in its empty language box: the box
// is measured in the font the window's sheet gives it, which a box not yet shown has not taken.
TEST_F(Pickers, AFreshWindowWithNoModelShowsTheWholeSentenceInTheLanguageBox) {
    auto win = make(settings(), quiet());
    win->show();
    pump(50);
    ASSERT_EQ(win->lang_box->count(), 0);
    const QString sentence = win->lang_box->placeholderText();
    // An empty sentence has no width and would make the comparison below pass without proving
    // anything.
    ASSERT_FALSE(sentence.isEmpty());
    QStyleOptionComboBox option;
    option.initFrom(win->lang_box);
    option.editable = false;
    // The style is asked for the part of the box left for text, without arrow and frame. Comparing
    // the full box width would accept a sentence whose end is cut off.
    const QRect field = win->lang_box->style()->subControlRect(
        QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, win->lang_box);
    EXPECT_GE(field.width(), win->lang_box->fontMetrics().horizontalAdvance(sentence))
        << "box " << win->lang_box->width() << " px, field " << field.width() << " px";
}

TEST_F(Pickers, WithNoModelTheLanguageBoxLeadsToTheModelsTab) {
    std::vector<qt_settings::Page> pages;
    // Captured by reference, so switching it later changes what the replaced dialog does without
    // building a new window.
    bool install_there = false;
    gui_qt::Services services = quiet();
    services.dialogs.settings = [&](config::Config&, i18n::Translator, QWidget*,
                                    std::function<void()>, qt_settings::MicTest,
                                    qt_settings::Page page) {
        pages.push_back(page);
        if (install_there)
            install(testkit::EN_US_SMALL);
        // The result is false in both modes, so the box must be refilled after the dialog closes
        // even when no settings were accepted.
        return false;
    };
    auto win = make(settings(), services);
    win->show();
    ASSERT_EQ(win->lang_box->count(), 0);
    EXPECT_EQ(win->lang_box->currentIndex(), -1);
    for (const std::string& lang : i18n::available()) {
        const i18n::I18n tr(lang);
        win->tr_ = std::make_unique<i18n::I18n>(lang);
        win->_retranslate();
        // The sentence names the way to the tab by the menu and tab titles of the same language,
        // so the expected text is put together from that language's own entries.
        const std::string place = tr.t("menu.settings") + " → " + tr.t("tab.models");
        EXPECT_EQ(win->lang_box->placeholderText().toStdString(),
                  tr.t("models.none_yet", {{"place", place}}))
            << lang;
        if (lang == "en" || lang == "ru" || lang == "de" || lang == "zh") {
            pump(50);
            screenshot(*win, QString::fromStdString("main-window-no-model-" + lang + ".png"));
        }
    }
    // Back to English, because the tab titles at the end are compared with en().
    win->tr_ = std::make_unique<i18n::I18n>("en");
    win->_retranslate();

    const std::vector<std::pair<const char*, std::function<void()>>> openings = {
        {"click", [&] { QTest::mouseClick(win->lang_box, Qt::LeftButton); }},
        {"F4", [&] { QTest::keyClick(win->lang_box, Qt::Key_F4); }},
    };
    for (const auto& [how, open] : openings) {
        SCOPED_TRACE(how);
        const size_t before = pages.size();
        win->lang_box->setFocus();
        open();
        // Exactly one more page: a click or key that opened the settings twice would go past this
        // number and fail.
        ASSERT_TRUE(settle([&] { return pages.size() == before + 1; }, 5000));
        EXPECT_EQ(pages.back(), qt_settings::Page::models);
        EXPECT_EQ(win->lang_box->count(), 0);
    }

    install_there = true;
    QTest::mouseClick(win->lang_box, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return win->lang_box->count() == 1; }, 5000));
    EXPECT_EQ(win->lang_box->currentData().toString(), "en-us");
    const size_t opened = pages.size();
    // With a model listed the box must show its own list, so the number of opened settings pages
    // stays as it was.
    win->lang_box->showPopup();
    pump(50);
    EXPECT_EQ(pages.size(), opened);
    win->lang_box->hidePopup();

    // The real dialog opens on the tab it is asked for.
    config::Config cfg = settings();
    qt_settings::SettingsDialog dialog(cfg, win->_translator(), win.get());
    const std::vector<std::pair<qt_settings::Page, const char*>> tabs = {
        {qt_settings::Page::models, "tab.models"},
        {qt_settings::Page::output, "tab.output"},
        {qt_settings::Page::device, "tab.device"}};
    for (const auto& [page, title] : tabs) {
        dialog.show_page(page);
        EXPECT_EQ(dialog.tabs->tabText(dialog.tabs->currentIndex()), en(title));
    }
}

// ---- Clock and counters ----------------------------------------------------------------------

// The colour of the label's glyphs: the pixel farthest from the label's own background.
QColor ink(QWidget& label) {
    const QImage image = label.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The corner pixel stands for the background, which holds as long as no glyph reaches it.
    const QColor ground = image.pixelColor(0, 0);
    QColor best = ground;
    // Starts below zero so that the first pixel is accepted. A label with nothing drawn on it then
    // returns its background colour.
    int farthest = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Sum of the three channel differences. Smoothed glyph edges are mixtures of ink and
            // background and lie nearer to the background, so the largest sum belongs to the full
            // ink colour.
            const int d = std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                          std::abs(c.blue() - ground.blue());
            if (d > farthest) {
                farthest = d;
                best = c;
            }
        }
    return best;
}

TEST_F(Pickers, TheClockRunsInTheRecordingColourAndKeepsTheLastLength) {
    auto win = make(settings());
    win->show();
    const QColor danger(qt_style::token("danger"));
    const QColor muted(qt_style::token("muted"));
    // Started before the recording clock, so the time measured here is at least as long as the
    // clock's own and can serve as its upper limit.
    QElapsedTimer since_start;
    since_start.start();
    win->_start_rec_timer();
    EXPECT_EQ(win->clock->text(), "00:00");
    EXPECT_EQ(win->btn_record->text(), "00:00");
    testkit::expect_near_colour(ink(*win->clock), danger, 40, "recording");
    ASSERT_TRUE(win->_rec_timer->isActive());
    EXPECT_EQ(win->_rec_timer->interval(), 1000);
    // The timer moves the clock on its own. A loaded machine may skip a second, so whichever
    // tick comes first is taken: it shows the whole seconds run so far, on both readouts.
    ASSERT_TRUE(settle([&] { return win->clock->text() != "00:00"; }, 10000));
    const QString first = win->clock->text();
    // Read after the clock's text for the same reason: the shown seconds may lag behind this value
    // but not exceed it.
    const qint64 seen = since_start.elapsed() / 1000;
    // Skips the three characters "00:", so "00:01" gives 1.
    const int seconds = first.mid(3).toInt();
    EXPECT_TRUE(first.startsWith("00:") && seconds >= 1 && seconds <= seen)
        << first.toStdString() << " after " << seen << " s";
    EXPECT_EQ(win->btn_record->text(), first);

    // Each tick reads the time since the start: a take begun 2.5 s ago shows 00:02.
    win->_rec_started_at = gui_qt::_wall_now() - 2.5;
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "00:02");
    EXPECT_EQ(win->btn_record->text(), "00:02");
    // A pause stops the microphone, not the clock.
    win->_recording_paused = true;
    // Moves the start further back to 12.5 s ago; the fraction is cut and the clock shows 00:12
    // although the take is marked as paused.
    win->_rec_started_at -= 10;
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "00:12");
    win->_recording_paused = false;

    win->_stop_rec_timer();
    EXPECT_FALSE(win->_rec_timer->isActive());
    EXPECT_EQ(win->clock->text(), "00:12");
    EXPECT_EQ(win->btn_record->text(), en("btn.start_record"));
    testkit::expect_near_colour(ink(*win->clock), muted, 40, "stopped");
    // Longer than the timer's interval, so a timer still running would have ticked. The direct
    // call after it covers a tick that was already queued when the clock was stopped.
    pump(1200);
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "00:12");
    EXPECT_EQ(win->btn_record->text(), en("btn.start_record"));

    win->_start_rec_timer();
    // 3725 s is one hour, two minutes and five seconds; from one hour on the clock shows hours,
    // without a leading zero.
    win->_rec_started_at = gui_qt::_wall_now() - 3725;
    win->_on_rec_tick();
    EXPECT_EQ(win->clock->text(), "1:02:05");
    EXPECT_EQ(win->btn_record->text(), "1:02:05");
    win->_stop_rec_timer();
}

TEST_F(Pickers, TheCounterCountsCodePointsAndRunsOfNonBlanks) {
    auto win = make(settings());
    struct Row {
        const char* text;
        long long chars, words;
    };
    // "one two  three" has 3 + 1 + 3 + 2 + 5 = 14 characters, so both spaces count, yet they
    // separate words only once. The emoji takes two UTF-16 units in a QString but must count as
    // one. The empty row follows a filled one, so the counter has to go back to zero.
    const std::vector<Row> rows = {
        {"one two  three", 14, 3}, {"", 0, 0},
        {"  \n \n", 5, 0},         {"a\u00a0b", 3, 2}, // a no-break space separates
        {"\U0001F600", 1, 1},                          // one emoji, one character
        {"привет, мир!", 12, 2},   {"line\nnext\tword", 14, 3},
    };
    for (const Row& row : rows) {
        // The label is read straight after this, without running the loop, so the counter has to
        // be updated within the text change itself.
        win->text->setPlainText(QString::fromUtf8(row.text));
        EXPECT_EQ(win->chars->text(),
                  en("chars.count", {{"chars", row.chars}, {"words", row.words}}))
            << row.text;
    }
}

} // namespace
