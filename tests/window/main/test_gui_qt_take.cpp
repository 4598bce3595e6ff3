// A dictation take in the main window, offscreen: the real engine with the synthetic model on
// the virtual microphone, recording files, SQLite and ffmpeg; and the names and texts a take
// gets by its source, combined takes included (no control starts one).
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "orthavel/window/widgets/qt_source.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/loudspeaker_loopback.h"
#include "support/model_window.h"
#include "support/piped_graph.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/take_window.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QString>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Drives dictation takes through a real window by mouse, keyboard and accessibility calls, then
// compares what the user sees with what is left in the output folder, the history and the console.
// A window test makes its settings, builds a window, starts a take, lets words or silence run into
// it, stops it and reads the results. Work goes on behind the window's back while a take starts,
// ends and is saved, so the tests wait on a condition before they read a widget or a file. The
// TakeTexts tests need no window: they call the functions that name files and word device texts
// directly.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
// GoogleTest owns both environments, sets them up in the order they were added and tears them down
// in reverse. The application is therefore there before the sound server starts and is still there
// when it goes, so these two definitions must keep their order.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// QString holds UTF-16 and toStdString gives UTF-8, so the Russian and the English texts can be
// compared with plain std::string values and printed when a check fails.
std::string u8(const QString& text) {
    return text.toStdString();
}

using testkit::names;

// A take through the window (the fixture of every take test).
class Take : public testkit::TakeWindowTest {};

} // namespace

// ---- The record pill through accessibility ------------------------------------------------

// A screen reader presses the pill as the mouse clicks it, and its checked state is the take.
TEST_F(Take, ThePillsAccessibleActionIsAClickAndItsStateIsTheTake) {
    auto win = ready(take_settings());
    // Qt's accessibility cache owns this interface, so the test must not delete it. It stays valid
    // as long as the button lives.
    QAccessibleInterface* pill = QAccessible::queryAccessibleInterface(win->btn_record);
    ASSERT_TRUE(pill);
    QAccessibleActionInterface* actions = pill->actionInterface();
    ASSERT_TRUE(actions);
    EXPECT_EQ(pill->role(), QAccessible::Button);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The pill reports itself checkable further down, yet it must offer a press and no toggle: the
    // take decides the checked state, not the action.
    EXPECT_FALSE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    EXPECT_EQ(pill->text(QAccessible::Name), win->btn_record->toolTip());
    // state() returns a snapshot, so it is asked for again on each call. A state kept from before
    // the start would never show the take.
    const auto taking = [&] { return pill->state().checked; };
    struct Way {
        const char* name;
        std::function<void()> start;
    };
    // The three ways share one loop so that each has to give the same take and the same checked
    // state. The lambdas hold references to the window and the interface, so the table must not
    // outlive them.
    const Way ways[] = {
        {"accessible press", [&] { actions->doAction(QAccessibleActionInterface::pressAction()); }},
        {"mouse", [&] { QTest::mouseClick(win->btn_record, Qt::LeftButton); }},
        {"keyboard",
         [&] {
             // A Qt button takes Space as a click when the key is released, and keyClick sends
             // both the press and the release. The focus is set first, as it would be for a user
             // at the keyboard.
             win->btn_record->setFocus();
             QTest::keyClick(win->btn_record, Qt::Key_Space);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        EXPECT_TRUE(pill->state().checkable);
        EXPECT_FALSE(taking());
        way.start();
        // A start may return before the take runs, so both the flag and the task are waited for.
        // The checked state is read after that.
        ASSERT_TRUE(settle([&] { return win->_recording_active && win->_mic_task; }, 10000));
        EXPECT_TRUE(taking());
        // The take has to be over before the next way is tried, because the loop begins by
        // expecting an unchecked pill.
        ASSERT_TRUE(stop(*win));
        EXPECT_FALSE(taking()) << "idle after the take";
    }
}

// A press through accessibility returns at once, also when the take first asks a question (text
// not saved yet): the box comes after the call, never inside it.
TEST_F(Take, ThePillsAccessiblePressReturnsBeforeTheQuestionItAsks) {
    auto win = ready(take_settings());
    win->text->setPlainText(QStringLiteral("unsaved words"));
    // The flag is set by hand, so the window counts these words as unsaved work whatever
    // setPlainText itself does to it.
    win->_text_dirty = true;
    QAccessibleInterface* pill = QAccessible::queryAccessibleInterface(win->btn_record);
    ASSERT_TRUE(pill && pill->actionInterface());
    bool returned = false;
    bool asked_after_return = false;
    // Installed before the press, so that a box opened inside the call would be caught too. The
    // handler copies `returned` at the moment the box appears, before it answers, which is how the
    // test tells a box inside the call from one after it.
    testkit::Boxes boxes([&](QMessageBox& box) {
        asked_after_return = returned;
        testkit::Boxes::press(en("confirm.replace_keep"))(box);
    });
    pill->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    returned = true;
    EXPECT_TRUE(boxes.seen.empty()) << "the question came inside the call";
    // The waiting lets the postponed press run. Without it the question would never come, as
    // nothing else here handles events between the call and the checks.
    ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }, 10000));
    EXPECT_TRUE(asked_after_return);
    EXPECT_EQ(boxes.seen[0].title, en("confirm.replace_title"));
    // Kept: no take, the words are still there.
    pump(100);
    // The answer was to keep the text, so the press must have ended there, with no take started
    // behind the box.
    EXPECT_FALSE(win->_recording_active);
    EXPECT_EQ(win->text->toPlainText(), QStringLiteral("unsaved words"));
}

// ---- Names and texts by source --------------------------------------------------------------

TEST(TakeTexts, PrefixDeviceTextsAndTheCombinedMark) {
    // One source with the answers expected for it. `row_default` is the device entry when neither
    // side has a chosen device, and `row_picked` the entry when the microphone is 3 and the system
    // output is "7". The last two fields are the shown text of a final that came from the system
    // and of one from the microphone.
    struct Case {
        std::string source;
        std::string prefix;
        std::string status_device;
        std::optional<std::string> row_default, row_picked;
        std::string final_from_system, final_from_mic;
    };
    const std::vector<Case> cases = {
        {"mic", "mic", "Mic A", std::nullopt, "3", "hello", "hello"},
        {"system", "system", "Out B", std::nullopt, "7", "hello", "hello"},
        {"both", "system", "Mic A + Out B", "None+None", "3+7", "[S] hello", "hello"},
        // Anything else counts as the microphone.
        {"other", "mic", "Mic A", std::nullopt, "3", "hello", "hello"},
    };
    for (const Case& c : cases) {
        // "both" shares the prefix "system", so a combined take and a system take compete for the
        // same file names.
        EXPECT_EQ(gui_qt::_take_prefix(c.source), c.prefix) << c.source;
        EXPECT_EQ(u8(gui_qt::_device_text_for(c.source, QStringLiteral("Mic A"),
                                              QStringLiteral("Out B"))),
                  c.status_device)
            << c.source;
        // With no device chosen, a single source gives no entry at all, while "both" gives
        // "None+None", because its entry keeps a place for each side.
        EXPECT_EQ(gui_qt::_entry_device(c.source, std::nullopt, std::nullopt), c.row_default)
            << c.source;
        // Both devices are passed every time, and the source decides which count: "mic" gives "3",
        // "system" gives "7" and "both" joins them as "3+7", microphone first.
        EXPECT_EQ(gui_qt::_entry_device(c.source, 3, std::string("7")), c.row_picked) << c.source;
        // The mark is for telling two speakers apart, so it appears only in a combined take and
        // only on the system side. "hello" heard from the system becomes "[S] hello" under "both"
        // and stays "hello" under "system".
        EXPECT_EQ(gui_qt::_shown_final("hello", "system", c.source, "S"), c.final_from_system)
            << c.source;
        EXPECT_EQ(gui_qt::_shown_final("hello", "mic", c.source, "S"), c.final_from_mic)
            << c.source;
    }
    // One side on its default.
    EXPECT_EQ(gui_qt::_entry_device("both", 3, std::nullopt), "3+None");
    // The system device is a string and may be a name instead of a number; it goes into the entry
    // unchanged.
    EXPECT_EQ(gui_qt::_entry_device("both", std::nullopt, std::string("Speakers")),
              "None+Speakers");
}

// Checks the form of a fresh stamp, then fixes one stamp and puts files in its way, to see which
// name _free_stamp gives next.
TEST(TakeTexts, StampsAreLocalTimeAndNeverShareAName) {
    const std::string now = gui_qt::_stamp_now();
    // Eight digits of date, an underscore and six digits of time make 15 characters, as in
    // 20250309_140307. The size is asserted because the next line reads index 8, which a shorter
    // string would not have.
    ASSERT_EQ(now.size(), 15u) << now;
    EXPECT_EQ(now[8], '_');
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (i != 8) {
            EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
        }
    }

    const fs::path dir = testkit::make_temp_dir("stamps");
    const std::string s = "20250309_140307";
    // Nothing is in the way yet, so the stamp comes back without a number. The first number added
    // on a clash is _2, not _1.
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s);
    // Each of a take's files, and a clean-up that has not reported, holds the name.
    for (const char* ending : {".wav", ".wav.part", ".txt"}) {
        // The file is removed at the end of each round, so that each ending has to block the name
        // by itself.
        const fs::path file = dir / ("system_" + s + ending);
        testkit::write_file(file, "");
        EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s + "_2") << ending;
        fs::remove(file);
    }
    // The folder is empty again here, so only the callback holds the name. It is asked about the
    // stamp without the prefix, says yes to the bare one and no to the next, and the result is the
    // stamp with _2.
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s,
                                  [&](const std::string& pending) { return pending == s; }),
              s + "_2");
    testkit::write_file(dir / ("mic_" + s + ".txt"), "");
    // The bare stamp is held by a .txt and _2 by a .wav, so the search has to go on to _3. One
    // file of any of these kinds is enough to take a number.
    testkit::write_file(dir / ("mic_" + s + "_2.wav"), "");
    EXPECT_EQ(gui_qt::_free_stamp(dir, "mic", s), s + "_3");
    // Another prefix's files are no concern of this one.
    EXPECT_EQ(gui_qt::_free_stamp(dir, "system", s), s);
    // A directory that does not exist yet holds nothing.
    EXPECT_EQ(gui_qt::_free_stamp(dir / "missing", "mic", s), s);
}

// Ties three parts together: the stamp from _free_stamp, the path from recording_path and the
// history's test for its own recordings. A change to the form of the name in one of them without
// the others shows up here.
TEST(TakeTexts, EveryRecordingNameATakeGetsIsOneTheHistoryRemoves) {
    const fs::path dir = testkit::make_temp_dir("names");
    const std::string s = "20250309_140307";
    for (const char* source : {"mic", "system", "both"}) {
        const std::string prefix = gui_qt::_take_prefix(source);
        // "system" and "both" write under the same prefix, so four files left from the round
        // before would push the stamps of "both" on to _5 and leave eight names to count.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Four takes within one second: each takes the next free stamp.
        for (int take = 1; take <= 4; ++take) {
            const std::string stamp = gui_qt::_free_stamp(dir, prefix, s);
            const fs::path wav = audio_sink::recording_path(dir, stamp, prefix);
            // The unfinished recording has the final path with a suffix added. The history has to
            // know that name as well, or it would not count a recording that was never finished as
            // its own.
            const std::string part = wav.string() + std::string(audio_sink::PART_SUFFIX);
            EXPECT_TRUE(storage::_is_own_recording(wav.string())) << wav;
            EXPECT_TRUE(storage::_is_own_recording(part)) << part;
            // This file makes the next round move on: the four takes get the bare stamp, then _2,
            // _3 and _4.
            testkit::write_file(wav, "");
        }
        // A stamp given twice would overwrite a file and leave fewer than four names.
        EXPECT_EQ(names(dir).size(), 4u) << source;
    }
}

// ---- A take from Record to its saved results --------------------------------------------------

TEST_F(Take, RecordToStopSavesTheTextTheRecordingAndTheRow) {
    // Opened before the window is built, so that the lines printed at the start of the take are
    // still in it when they are looked for at the end.
    testkit::ConsoleCapture console;
    auto win = ready(take_settings());
    ASSERT_EQ(win->warmup_state(), "ready");

    struct Seen {
        std::string kind;
        bool muted = false;
    };
    std::vector<Seen> events;
    bool mic_moved = false, ring_moved = false, system_moved = false;
    // The receiver for the connections below. It is declared after the flags and the event list,
    // so it is destroyed before them and its connections go with it; no late signal can then write
    // to a variable that is gone.
    QObject watcher;
    testkit::Player player(words({"привет", "мир"}));
    // The note an earlier job left: it is not about this take.
    win->statusBar()->showMessage(en("status.saved", {{"path", (out / "earlier.txt").string()}}));
    ASSERT_TRUE(record(*win));
    EXPECT_EQ(win->statusBar()->currentMessage(), QString());

    // The take's start, before anything is heard.
    EXPECT_EQ(u8(win->clock->text()), "00:00");
    EXPECT_EQ(u8(win->btn_record->text()), "00:00");
    // What could start a second job or change the model, language or device under the running take
    // is locked, and pause and stop are open. Each of these locks is a separate widget, so each is
    // checked.
    EXPECT_FALSE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_file->isEnabled());
    EXPECT_FALSE(win->act_open->isEnabled());
    EXPECT_TRUE(win->btn_pause->isEnabled());
    EXPECT_TRUE(win->btn_stop->isEnabled());
    EXPECT_FALSE(win->lang_box->isEnabled());
    EXPECT_FALSE(win->size_box->isEnabled());
    EXPECT_FALSE(win->mic_card->device_box->isEnabled());
    EXPECT_FALSE(win->system_card->device_box->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    // The device is outside text: it keeps its own direction inside the line.
    EXPECT_EQ(u8(win->status->text()),
              u8(en("status.listening_source",
                    {{"source", u8(en("source.mic"))},
                     {"device", i18n::isolate(u8(win->mic_card->deviceText()))}})));
    // A language switch during the take makes the line again, every part in the new language.
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    // A new catalogue alone does not change text already on the screen; this call makes it again.
    // The line must be put together from its parts once more, as the translated source name sits
    // inside a translated sentence.
    win->_retranslate();
    EXPECT_EQ(u8(win->status->text()),
              u8(ru("status.listening_source",
                    {{"source", u8(ru("source.mic"))},
                     {"device", i18n::isolate(u8(win->mic_card->deviceText()))}})));
    // Back to English, because the checks further down compare with en().
    win->tr_ = std::make_unique<i18n::I18n>("en");
    win->_retranslate();

    // Connected after the window: each runs right after the window's own handler.
    const auto* hub = win->_mic_task->signals_;
    // Qt runs the slots of a signal in the order they were connected, which is why the window's
    // text is already up to date here. The watcher lives on the test's own thread, so the lambda
    // may read widgets even if the signal is sent from another one.
    QObject::connect(hub, &qt_workers::MicSignals::recognized, &watcher,
                     [&](const QString& kind, const QString&) {
                         const QTextBlock last = win->text->document()->lastBlock();
                         // An empty block has no fragment to take a colour from. The invalid
                         // colour used then does not equal the muted one, so such an event counts
                         // as not muted.
                         const QColor colour =
                             last.begin().atEnd()
                                 ? QColor()
                                 : last.begin().fragment().charFormat().foreground().color();
                         const bool muted = colour == QColor(qt_style::token("muted"));
                         // The list is still empty only at the first event, so one picture is
                         // taken, and only of a partial.
                         if (kind != "final" && muted && events.empty())
                             screenshot(*win, QStringLiteral("main-window-take-partial.png"));
                         events.push_back({u8(kind), muted});
                     });
    QObject::connect(
        hub, &qt_workers::MicSignals::level_source, &watcher, [&](double, const QString&) {
            // The flags stay set once they are set, because a level may fall back to zero between
            // words and a single look at the end could miss it.
            mic_moved = mic_moved || win->mic_card->level_label->text() != QStringLiteral("0%");
            ring_moved = ring_moved || win->btn_record->level() > 0.0;
            // The microphone's levels must not reach the system card. Watching it at each level
            // event proves more than reading its label once at the end.
            system_moved =
                system_moved || win->system_card->level_label->text() != QStringLiteral("0%");
        });

    // The player is polled through settle instead of waited for in one block, so the window goes
    // on handling the take's signals while the words are played.
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    // The result is not checked here: if the time runs out, the checks below fail and say which
    // part is missing.
    settle(
        [&] {
            // A final alone is not enough, since the first word may be closed before the second is
            // heard. The wait also asks for the second word in the text.
            return !events.empty() && events.back().kind == "final" &&
                   win->text->toPlainText().contains(QStringLiteral("мир"));
        },
        5000);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "partial");
    EXPECT_TRUE(events.front().muted) << "a partial is shown muted";
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const Seen& e) { return e.kind == "final" && !e.muted; }));
    EXPECT_TRUE(mic_moved);
    EXPECT_TRUE(ring_moved);
    EXPECT_FALSE(system_moved);

    QTest::mouseClick(win->btn_stop, Qt::LeftButton);
    // Read straight after the click, with no waiting between: the window has to say so at once,
    // while the take is still coming to its end.
    EXPECT_EQ(u8(win->status->text()), u8(en("status.processing")));
    ASSERT_TRUE(settle([&] { return !win->_recording_active; }, 30000));
    EXPECT_TRUE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_pause->isEnabled());
    EXPECT_FALSE(win->btn_stop->isEnabled());
    EXPECT_TRUE(win->lang_box->isEnabled());
    EXPECT_EQ(u8(win->status->text()), u8(en("status.finished")));
    // The flag is already down while the text is still being written. If that write fails it has
    // to be up again, which the folder rows of VariantsOfTheEnd check.
    EXPECT_FALSE(win->_text_dirty);

    const QString view = win->text->toPlainText();
    // The first letter is left out, so the check holds whether or not the word is given a capital.
    EXPECT_TRUE(view.contains(QStringLiteral("ривет"))) << u8(view);
    ASSERT_TRUE(win->_audio_started);
    // One stamp names all the files of a take, so the text, the recording and its unfinished part
    // are all found from it.
    const std::string stamp = *win->_audio_started;
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    const fs::path part = out / ("mic_" + stamp + ".wav.part");
    // The end runs on the take's writer: the window says so until the file is there.
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saving", {{"path", i18n::isolate(txt.string())}})));
    ASSERT_TRUE(ended(*win));
    // The file is the text of the window with one newline at its end. An empty take therefore
    // leaves a file with just the newline, not an empty file.
    EXPECT_EQ(testkit::read_file(txt), u8(view) + "\n");
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved", {{"path", i18n::isolate(txt.string())}})));

    // The clean-up ended: the row names the cleaned recording, no part is left.
    EXPECT_TRUE(win->_pending_audio.empty());
    ASSERT_EQ(rows().size(), 1u);
    const storage::Row row = rows().front();
    EXPECT_EQ(testkit::row_text(row, "kind"), "mic");
    EXPECT_EQ(testkit::row_text(row, "text"), u8(view));
    // This is the language of the speech, not of the interface, which was switched back to English
    // during the take.
    EXPECT_EQ(testkit::row_text(row, "lang"), "ru");
    EXPECT_EQ(testkit::row_text(row, "model_size"), "small");
    const std::optional<int> device = win->_selected_device();
    EXPECT_EQ(testkit::row_text(row, "device"),
              device ? std::to_string(*device) : std::string("<none>"));
    EXPECT_GT(row.at("audio_s").get<double>(), 1.0);
    EXPECT_EQ(testkit::row_text(row, "output_path"), txt.string());
    EXPECT_EQ(testkit::row_text(row, "audio_path"), wav.string());
    EXPECT_FALSE(fs::exists(part));
    // The journal's path is made from the text file's path. With the text saved, the journal has
    // to be gone.
    EXPECT_FALSE(fs::exists(take_journal::journal_path(txt)));
    const testkit::WavData audio = testkit::read_wav(wav);
    EXPECT_EQ(audio.rate, 16000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_GT(audio.pcm.size(), 32000u);
    // Opens the database afresh and reads by the row's id, so it sees what was really stored and
    // not what the window remembers.
    const auto cues = storage::Storage(db_path()).cues(row.at("id").get<std::int64_t>());
    ASSERT_EQ(cues.size(), win->_last_cues.size());
    // With no cues on either side the sizes would match and the loop below would check nothing.
    ASSERT_FALSE(cues.empty());
    for (std::size_t i = 0; i < cues.size(); ++i)
        EXPECT_EQ(testkit::row_text(cues[i], "text"), win->_last_cues[i].text);

    const std::string said = console.out();
    EXPECT_NE(said.find("[запись] источник: mic\n"), std::string::npos) << said;
    // The count is in characters, not bytes: "привет" counts as 6, though it takes 12 bytes in
    // UTF-8. That is why the text is turned into UTF-32 before its size is taken.
    EXPECT_NE(said.find("[запись] закончилась, символов: " +
                        std::to_string(view.toStdU32String().size()) + "\n"),
              std::string::npos)
        << said;
    screenshot(*win, QStringLiteral("main-window-take-saved.png"));
}

// The device lists arrive after the window's first frame, from a worker; a take started before
// them starts at once, hands the saved device to its task (which resolves it) and says so once
// the lists are in.
TEST_F(Take, ATakeBeforeTheDeviceListsUsesTheSavedDevice) {
    const std::vector<devices::InputDeviceRow> rows = devices::list_input_devices();
    // A device that is not the default is needed. With the default one, a take that ignored the
    // setting would look just the same.
    const auto saved =
        std::find_if(rows.begin(), rows.end(), [](auto& r) { return !r.is_default; });
    ASSERT_NE(saved, rows.end()) << "the sound server offers one input only";
    config::Config cfg = take_settings();
    cfg.device = std::to_string(saved->index);
    // Never shown: no frame asks for the lists.
    auto win = make(std::move(cfg));
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    // The single entry shows that the lists have not arrived yet, so the take below really starts
    // without them.
    ASSERT_EQ(win->mic_card->device_box->count(), 1);

    ASSERT_TRUE(record(*win));
    // The task gets the setting as it was saved, as a string, since the window has no list yet to
    // look it up in.
    EXPECT_EQ(win->_mic_task->device_setting, std::to_string(saved->index));
    ASSERT_TRUE(settle([&] { return win->_devices_listed; }, 30000));
    // The arriving lists must select the saved device and not reset the choice to the first entry.
    // The line below the record button is then made again with the device's real name.
    EXPECT_EQ(win->mic_card->device_box->currentData().toString(), QString::number(saved->index));
    EXPECT_TRUE(win->mic_card->deviceText().contains(QString::fromStdString(saved->name)));
    EXPECT_EQ(u8(win->status->text()),
              u8(en("status.listening_source",
                    {{"source", u8(en("source.mic"))},
                     {"device", i18n::isolate(u8(win->mic_card->deviceText()))}})));
    ASSERT_TRUE(stop(*win));
}

TEST_F(Take, VariantsOfTheEnd) {
    // One way for a take to end. `set` changes the settings before the window is built, and
    // `check` runs after the take and its writer have ended, while the window is still open.
    struct Row {
        const char* what;
        std::function<void(config::Config&)> set;
        std::function<void(gui_qt::MainWindow&, const std::string& said,
                           const testkit::Boxes& boxes)>
            check;
        // Words played into the microphone during the take (none: silence).
        std::vector<std::string> spoken = {};
    };
    // Where a row that takes the folder away puts it (a file then stands in its place).
    const fs::path moved = dir() / "moved";
    // A transcript from an older take. Its name differs from the new one only in the stamp, so it
    // shows whether saving touches a neighbour.
    const fs::path earlier = out / "mic_20200101_000000.txt";
    // Compares the very end of the name, so ".wav" does not count a ".wav.part", and the two can
    // be asked for separately.
    const auto only = [&](const fs::path& in, const std::string& ending) {
        std::vector<std::string> found;
        for (const std::string& name : names(in))
            if (name.ends_with(ending))
                found.push_back(name);
        return found;
    };
    const std::vector<Row> table = {
        {"no recording file",
         [&](config::Config& cfg) {
             cfg.save_audio = false;
             testkit::write_file(earlier, "earlier\n");
         },
         [&](gui_qt::MainWindow& win, const std::string&, const testkit::Boxes&) {
             // The stamp is set for a take that records to a file. Without a recording there is
             // none, and the text file is stamped when the take ends.
             EXPECT_FALSE(win._audio_started);
             EXPECT_TRUE(only(out, ".wav").empty());
             EXPECT_TRUE(only(out, ".part").empty());
             EXPECT_EQ(testkit::read_file(earlier), "earlier\n");
             const auto texts = only(out, ".txt");
             // The older file from 2020 sorts before today's, so the new one is texts[1]. This
             // counts on names() returning the files in order.
             ASSERT_EQ(texts.size(), 2u);
             // Stamped at the end of the take, today.
             const std::string today = u8(QDate::currentDate().toString("yyyyMMdd"));
             EXPECT_TRUE(texts[1].starts_with("mic_" + today + "_")) << texts[1];
         }},
        {"nothing heard", [](config::Config&) {},
         [&](gui_qt::MainWindow& win, const std::string& said, const testkit::Boxes&) {
             // A silent take is still saved: a text file with only a newline and a history row
             // with an empty text and no cues. Only the status tells the user that nothing was
             // heard.
             const auto texts = only(out, ".txt");
             ASSERT_EQ(texts.size(), 1u);
             EXPECT_EQ(testkit::read_file(out / texts[0]), "\n");
             const auto all = rows();
             ASSERT_EQ(all.size(), 1u);
             EXPECT_EQ(testkit::row_text(all[0], "text"), "");
             EXPECT_TRUE(
                 storage::Storage(db_path()).cues(all[0].at("id").get<std::int64_t>()).empty());
             EXPECT_NE(said.find("[запись] закончилась, символов: 0\n"), std::string::npos);
             EXPECT_EQ(
                 u8(win.statusBar()->currentMessage()),
                 u8(en("status.saved", {{"path", i18n::isolate((out / texts[0]).string())}})));
             EXPECT_EQ(win._status_key, "status.nothing_heard");
         }},
        {"missing output directory",
         [&](config::Config& cfg) { cfg.output_dir = (out / "a" / "b").string(); },
         [&](gui_qt::MainWindow&, const std::string&, const testkit::Boxes&) {
             // Two levels of the path are missing, and both have to be made before the text can be
             // written.
             EXPECT_EQ(only(out / "a" / "b", ".txt").size(), 1u);
         }},
        {"folder taken away before the end, no recording",
         [&](config::Config& cfg) {
             cfg.save_audio = false;
             cfg.history = false;
         },
         [&](gui_qt::MainWindow& win, const std::string& said, const testkit::Boxes& boxes) {
             // Told in a box, with the reason in words and the system's after them.
             ASSERT_EQ(boxes.seen.size(), 1u);
             const testkit::SeenBox& box = boxes.seen[0];
             EXPECT_EQ(box.title, en("error.title"));
             EXPECT_EQ(box.format, Qt::PlainText);
             // The translated sentence is filled with "@@" for the path and cut there, which
             // leaves the words before the path. The check then follows the translation instead of
             // repeating its wording.
             const QString whole = en("error.save_failed", {{"path", "@@"}, {"reason", "-"}});
             const QString lead = whole.left(whole.indexOf(QStringLiteral("@@")));
             // U+2068 opens the isolated piece that keeps the path's own direction. The path is
             // compared only as far as "mic_", because the stamp is made at the end of the take
             // and the test does not know it.
             EXPECT_TRUE(box.text.startsWith(lead + QStringLiteral("\u2068") +
                                             QString::fromStdString((out / "mic_").string())))
                 << u8(box.text);
             EXPECT_TRUE(box.text.contains(en("write.not_writable"))) << u8(box.text);
             EXPECT_FALSE(box.text.contains(en("error.save_failed_history"))) << u8(box.text);
             EXPECT_TRUE(box.text.contains("\n\n")) << u8(box.text);
             const std::string note = u8(win.statusBar()->currentMessage());
             // The opening mark is put in by hand and no closing one, so that the expected text
             // stops in the middle of the path. The rest of the path is covered by the check of
             // the ending, where U+2069 closes the piece.
             EXPECT_TRUE(note.starts_with(
                 u8(en("status.save_failed", {{"path", "\u2068" + (out / "mic_").string()}}))))
                 << note;
             EXPECT_TRUE(note.ends_with(".txt\u2069")) << note;
             EXPECT_NE(said.find("не удалось сохранить текст (" + (out / "mic_").string()),
                       std::string::npos)
                 << said;
             EXPECT_TRUE(win.btn_record->isEnabled());
             EXPECT_TRUE(win.lang_box->isEnabled());
             EXPECT_TRUE(win._text_dirty) << "kept nowhere, so closing asks";
             // Not "done": the take heard nothing.
             EXPECT_EQ(win._status_key, "status.nothing_heard");
             // Nothing half-written anywhere.
             EXPECT_TRUE(only(moved, ".txt").empty());
             EXPECT_TRUE(only(moved, ".saving").empty());
         }},
        {"folder taken away before the end, words, no history",
         [&](config::Config& cfg) {
             cfg.save_audio = false;
             cfg.history = false;
         },
         [&](gui_qt::MainWindow& win, const std::string&, const testkit::Boxes& boxes) {
             EXPECT_EQ(boxes.seen.size(), 1u);
             EXPECT_TRUE(win.text->toPlainText().contains(QStringLiteral("мир")))
                 << u8(win.text->toPlainText());
             // Neither a file nor a history row holds the words, so the window must keep them and
             // count them as unsaved.
             EXPECT_TRUE(win._text_dirty);
             // Not "done": nothing holds the words but the window.
             EXPECT_EQ(win._status_key, "status.not_saved");
             EXPECT_EQ(u8(win.status->text()), u8(en("status.not_saved")));
             screenshot(win, QStringLiteral("main-window-take-not-saved.png"));
         },
         {"привет", "мир"}},
        {"folder taken away before the end, recording",
         // Renamed at the end, so that no clean-up waits for a file that is gone.
         [&](config::Config& cfg) { cfg.enhance_audio = false; },
         [&](gui_qt::MainWindow& win, const std::string&, const testkit::Boxes& boxes) {
             // The words still reach the history, and the box says so.
             ASSERT_EQ(boxes.seen.size(), 1u);
             // The box adds this sentence only if the history got the words. The row above with
             // the history switched off checks that it is absent there.
             EXPECT_TRUE(boxes.seen[0].text.contains(en("error.save_failed_history")))
                 << u8(boxes.seen[0].text);
             EXPECT_TRUE(win.btn_record->isEnabled());
             EXPECT_TRUE(win.btn_file->isEnabled());
             EXPECT_FALSE(win.btn_pause->isEnabled());
             EXPECT_FALSE(win.btn_stop->isEnabled());
             EXPECT_TRUE(win.lang_box->isEnabled());
             const auto all = rows();
             ASSERT_EQ(all.size(), 1u);
             // The text was never written, so the row must not name a file that does not exist.
             EXPECT_EQ(testkit::row_text(all[0], "output_path"), "<none>");
             EXPECT_TRUE(win._text_dirty) << "no text file: closing asks";
             // What was recorded before is there, under the folder's new name.
             EXPECT_EQ(only(moved, ".wav.part").size(), 1u);
             EXPECT_TRUE(only(moved, ".saving").empty());
         }},
        {"history off", [](config::Config& cfg) { cfg.history = false; },
         [&](gui_qt::MainWindow& win, const std::string&, const testkit::Boxes&) {
             EXPECT_EQ(only(out, ".txt").size(), 1u);
             EXPECT_TRUE(rows().empty());
             // A text file alone is enough for the text to count as saved, even with no history
             // row.
             EXPECT_FALSE(win._text_dirty);
         }},
        {"unknown clean-up of the text", [](config::Config& cfg) { cfg.postprocess = "bogus"; },
         [&](gui_qt::MainWindow& win, const std::string& said, const testkit::Boxes&) {
             // A clean-up that fails costs only the clean-up: the failure is printed, and the text
             // is still saved and the window ready for the next take.
             EXPECT_NE(said.find("[запись] постобработка не удалась"), std::string::npos) << said;
             EXPECT_EQ(only(out, ".txt").size(), 1u);
             EXPECT_TRUE(win.btn_record->isEnabled());
         }},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // The rows count files and history entries exactly, so each starts with no folder, no
        // moved folder and no database. remove_all also clears `out` when it is a plain file.
        fs::remove_all(out);
        fs::remove_all(moved);
        fs::remove(db_path());
        config::Config cfg = take_settings();
        // Runs after the clearing, because the first row puts its older transcript into the folder
        // here.
        row.set(cfg);
        testkit::ConsoleCapture console;
        // Boxes are answered with Escape and written down, so a row that expects one can read it
        // and none is left open to hold up the test.
        testkit::Boxes boxes(testkit::Boxes::escape());
        auto win = ready(cfg);
        std::optional<testkit::Player> player;
        if (!row.spoken.empty())
            player.emplace(words(row.spoken));
        ASSERT_TRUE(record(*win));
        // The beginning of the row's name switches this step on. A row renamed to begin in another
        // way would keep its folder and test something else.
        if (std::string_view(row.what).starts_with("folder taken away")) {
            // Once the take's files are open, its folder goes and a file takes its name.
            if (win->_audio_started) {
                const fs::path part = out / ("mic_" + *win->_audio_started + ".wav.part");
                ASSERT_TRUE(settle([&] { return fs::exists(part); }, 10000));
            }
            // An open file follows its folder when the folder is renamed, so the recording goes on
            // under the new name, while a new file at the old path can no longer be made.
            fs::rename(out, moved);
            // A folder that is merely missing would be made again, as the row "missing output
            // directory" shows. A plain file under its name makes the write fail.
            testkit::write_file(out, "x");
        }
        if (player) {
            ASSERT_TRUE(settle([&] { return player->wait(); }, 30000));
            // The end of the playing is not the end of the recognition; the last word gets a
            // little more time before the stop.
            pump(800);
        }
        // The stream opens, hears silence for a moment, and stops (or fails first).
        settle([&] { return !win->_recording_active; }, 800);
        // A take that failed by itself has already ended, and there is nothing left to stop.
        if (win->_recording_active) {
            ASSERT_TRUE(stop(*win));
        }
        ASSERT_TRUE(ended(*win));
        row.check(*win, console.out(), boxes);
        let_go(*win);
        win.reset();
        // Tasks may outlive the window. They must be finished before the next row deletes the
        // folder and the database they could still be using.
        qt_workers::wait_for_tasks();
        // The top of the loop would clear this file for a following row; after the last row, this
        // does it.
        if (fs::is_regular_file(out))
            fs::remove(out);
    }
}

// ---- Closing during a take ------------------------------------------------------------------

TEST_F(Take, ClosingAsksOnlyWithWorkAndYesStopsTheTake) {
    {
        // Nothing running, nothing unsaved: no question.
        auto win = ready(take_settings());
        // Should a question come after all, "No" would refuse the closing and the box would be
        // listed, so both checks below would fail.
        testkit::Boxes boxes(testkit::Boxes::press(QStringLiteral("&No")));
        EXPECT_TRUE(win->close());
        EXPECT_TRUE(boxes.seen.empty());
    }
    testkit::ConsoleCapture console;
    auto win = ready(take_settings());
    ASSERT_TRUE(record(*win));
    // A second owner of the task. The window may let go of it on closing, and its stop flag is
    // read after that.
    const std::shared_ptr<qt_workers::MicTask> task = win->_mic_task;
    {
        testkit::Boxes no(testkit::Boxes::press(QStringLiteral("&No")));
        // close() returns false when the window refuses the close event. The "&" in the button's
        // name is Qt's mark for the shortcut letter and belongs to the text that is looked for.
        EXPECT_FALSE(win->close());
        ASSERT_EQ(no.seen.size(), 1u);
        EXPECT_EQ(no.seen[0].title, en("confirm.exit_title"));
    }
    EXPECT_TRUE(win->_recording_active);
    // Refusing must leave the take untouched, so the stop flag is checked as well as the window's
    // own state: a flag raised too early would end the take a little later.
    EXPECT_FALSE(task->stop_event->load());
    pump(300);
    EXPECT_TRUE(win->_recording_active) << "the take goes on";

    testkit::Boxes yes(testkit::Boxes::press(QStringLiteral("&Yes")));
    EXPECT_TRUE(win->close());
    // The closing window raises the flag itself and shows the take as over at once, with no wait
    // in this test before the state is read.
    EXPECT_TRUE(task->stop_event->load());
    EXPECT_TRUE(win->_closing);
    EXPECT_FALSE(win->_recording_active);
    EXPECT_FALSE(win->isVisible());
}

// ---- Pause, a take without cleaning, a take asked for before the model -------------------------

TEST_F(Take, PauseTwiceGoesOnListeningAndThePauseIsNotRecognised) {
    auto win = ready(take_settings());
    ASSERT_TRUE(record(*win));
    pump(600);
    QTest::mouseClick(win->btn_pause, Qt::LeftButton);
    EXPECT_TRUE(win->_recording_paused);
    // The window's flag drives what is shown and the event is what the task gets to see. Both have
    // to change together, on the pause and on going on.
    EXPECT_TRUE(win->_mic_task->pause_event->load());
    EXPECT_EQ(u8(win->status->text()), u8(en("status.paused")));
    // Longer than two seconds, so a clock that counts through the pause must have left 00:00.
    pump(2200);
    // The clock counts through the pause.
    EXPECT_NE(u8(win->clock->text()), "00:00");
    QTest::mouseClick(win->btn_pause, Qt::LeftButton);
    EXPECT_FALSE(win->_recording_paused);
    EXPECT_FALSE(win->_mic_task->pause_event->load());
    EXPECT_EQ(u8(win->status->text()), u8(en("status.listening")));
    pump(600);
    ASSERT_TRUE(stop(*win));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    // About 1.2 s heard of about 3.4 s running.
    EXPECT_LT(all[0].at("audio_s").get<double>(), 2.2);
    // The heard parts are 600 ms before and 600 ms after the pause. Were the 2200 ms between them
    // counted too, the length would be about 3.4 s and break the upper bound; the lower one shows
    // that sound outside the pause was counted.
    EXPECT_GT(all[0].at("audio_s").get<double>(), 0.5);
}

TEST_F(Take, WithoutCleaningTheRecordingIsNamedAtOnceAndDecodesToTheText) {
    // An ffmpeg that only notes that it ran.
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    testkit::write_file(bin / "ffmpeg",
                        "#!/bin/sh\necho ran >> '" + (dir() / "ran").string() + "'\nexit 1\n");
    // Without the right to execute it, a search of PATH would pass over this file and could find a
    // real ffmpeg, and the test would then prove nothing.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // The folder with the script comes first, so it is found before an installed ffmpeg. It is set
    // before the window is built.
    const testkit::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    config::Config cfg = take_settings();
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    testkit::Player player(words({"да", "нет"}));
    ASSERT_TRUE(record(*win));
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    pump(800);
    ASSERT_TRUE(stop(*win));
    const fs::path wav = out / ("mic_" + *win->_audio_started + ".wav");
    // With the cleaning off nothing is left to wait for, and the recording must already have its
    // final name.
    EXPECT_TRUE(win->_pending_audio.empty());
    EXPECT_EQ(testkit::row_text(rows().front(), "audio_path"), wav.string());
    EXPECT_FALSE(fs::exists(dir() / "ran")) << "no converter runs";
    const testkit::WavData audio = testkit::read_wav(wav);
    EXPECT_EQ(audio.rate, 16000);
    EXPECT_EQ(audio.channels, 1);
    // Decodes the saved recording anew with the window's own model. An exact match shows that the
    // file holds both words whole, whatever the live text caught.
    const testkit::Decoded heard = testkit::decode_pcm(win->_model, audio.pcm);
    EXPECT_EQ(heard.text(), "да нет");
    EXPECT_EQ(u8(win->text->toPlainText()).find("нет") != std::string::npos, true)
        << u8(win->text->toPlainText());
}

TEST_F(Take, RecordBeforeTheModelWaitsForItAndAFileJobAskedMeanwhileWins) {
    // A second copy whose graph is piped: the window's load of it waits until fed.
    fs::remove_all(models_dir());
    // The folder is emptied first, so that the piped copy is the only model the window can load.
    fs::create_directories(models_dir());
    {
        const auto graph = install_piped(testkit::RU_SMALL);
        testkit::ConsoleCapture console;
        auto win = make(take_settings());
        win->show();
        // Waits until the load is under way. The unfed pipe holds it there, so Record is certain
        // to come before the model is ready.
        ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }, 10000));
        win->_record_from_the_button();
        EXPECT_FALSE(win->_recording_active);
        EXPECT_NE(console.out().find("[запись] модель ещё не загружена — жду её, потом начну\n"),
                  std::string::npos)
            << console.out();
        graph->feed();
        // Nobody presses Record again: the earlier press is remembered and starts the take when
        // the model arrives.
        ASSERT_TRUE(settle([&] { return win->_recording_active; }, 30000));
        ASSERT_TRUE(stop(*win));
    }
    fs::remove_all(models_dir());
    fs::create_directories(models_dir());
    // A new pipe for the second half, since the first has been fed. It is declared before the
    // window and so outlives it.
    const auto graph = install_piped(testkit::RU_SMALL);
    auto win = make(take_settings());
    win->show();
    ASSERT_TRUE(settle([&] { return win->_warm_task != nullptr; }, 10000));
    win->_record_from_the_button();
    const fs::path file = testkit::write_script_wav(dir() / "file.wav", words({"да"}));
    // Asked after Record, while both wait for the same load. The later request takes the place of
    // the waiting take.
    win->_recognise_file(file);
    graph->feed();
    // Waits for either of the two to start, so that the checks below show which one won instead of
    // running out of time.
    ASSERT_TRUE(
        settle([&] { return win->_file_task != nullptr || win->_recording_active; }, 30000));
    EXPECT_TRUE(win->_file_task);
    EXPECT_FALSE(win->_recording_active);
    ASSERT_TRUE(settle([&] { return !win->_file_task; }, 30000));
    // Time for a forgotten request to show itself: a take still waiting would start now that the
    // file is done.
    pump(300);
    EXPECT_FALSE(win->_recording_active) << "the take does not start after the file";
}

// ---- System audio ----------------------------------------------------------------------------

TEST_F(Take, SystemAudioThroughTheLoopbackRecordsUnderItsOwnName) {
    testkit::LoudspeakerLoopback loopback;
    transcribe::_set_loopback_for_tests(&loopback);
    // Clears the hook also when an ASSERT leaves the test early. It is declared after the loopback
    // and before the window, so the window goes first, then the hook is cleared, and only then is
    // the loopback destroyed.
    struct Reset {
        ~Reset() { transcribe::_set_loopback_for_tests(nullptr); }
    } reset;
    config::Config cfg = take_settings();
    cfg.source = "system";
    cfg.save_system_audio = true;
    gui_qt::Services services = quiet();
    // The window asks this before it offers the system source, so it has to agree that capture
    // works; the loopback itself only delivers the sound.
    services.system_audio = [] { return true; };
    auto win = make(cfg, services);
    win->show();
    ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
    ASSERT_EQ(win->_selected_source(), "system");
    testkit::Player player(words({"мир"}));
    ASSERT_TRUE(record(*win));
    EXPECT_EQ(win->_recording_source, "system");
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    pump(800);
    ASSERT_TRUE(stop(*win));
    ASSERT_TRUE(win->_audio_started);
    // The recording gets its final name when the clean-up ends. The result of the wait is not
    // checked, because a missing .wav fails in the next line.
    settle([&] { return win->_pending_audio.empty(); }, 30000);
    EXPECT_TRUE(fs::exists(out / ("system_" + *win->_audio_started + ".wav")));
    EXPECT_TRUE(fs::exists(out / ("system_" + *win->_audio_started + ".txt")));
    EXPECT_EQ(testkit::row_text(rows().front(), "kind"), "system");
}

TEST_F(Take, SystemAudioThatCannotBeCapturedFallsBackToTheMicrophone) {
    config::Config cfg = take_settings();
    cfg.source = "system";
    cfg.save_system_audio = true;
    {
        // Capture said to work, but no loopback behind it: the take fails into the offer.
        gui_qt::Services services = quiet();
        services.system_audio = [] { return true; };
        auto win = make(cfg, services);
        win->show();
        ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
        bool shot = false;
        // Accepting the box takes the offer to go on with the microphone.
        testkit::Boxes boxes([&](QMessageBox& box) {
            if (!shot)
                screenshot(box, QStringLiteral("system-audio-fallback.png"));
            shot = true;
            box.accept();
        });
        QTest::mouseClick(win->btn_record, Qt::LeftButton);
        // Not recording is also true before a take has started, so the wait asks for the box as
        // well.
        ASSERT_TRUE(settle([&] { return !win->_recording_active && !boxes.seen.empty(); }, 30000));
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("system.unavailable_title"));
        EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
        // The capture's own reason is the console's Russian: the box's sentence says it.
        EXPECT_EQ(u8(boxes.seen[0].text), u8(en("system.unavailable_text")));
        EXPECT_TRUE(win->mic_card->isChecked());
        EXPECT_FALSE(win->system_card->isChecked());
        // The change to the microphone is written to the settings too, so the next window does not
        // begin with a source that failed.
        EXPECT_EQ(saved().source, "mic");
        EXPECT_TRUE(win->btn_record->isEnabled());
        EXPECT_FALSE(win->btn_stop->isEnabled());
        // Nothing was heard: no text, no journal, no history row is left of the take.
        EXPECT_TRUE(names(out).empty()) << testing::PrintToString(names(out));
        EXPECT_TRUE(rows().empty());
        // No longer "listening": the take is over.
        EXPECT_EQ(win->_status_key, "status.take_failed");
        EXPECT_EQ(u8(win->status->text()), u8(en("status.take_failed")));
        screenshot(*win, QStringLiteral("main-window-take-failed.png"));
    }
    {
        // Capture unavailable: the box at Record, nothing recorded, the buttons as they were.
        auto win = make(cfg);
        win->show();
        ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
        // The user picks the system card.
        win->system_card->setChecked(true);
        ASSERT_EQ(win->_selected_source(), "system");
        testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
        QTest::mouseClick(win->btn_record, Qt::LeftButton);
        // There is no wait before this check: the question comes during the click and is answered
        // there, so no take is ever begun.
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("system.unavailable_title"));
        EXPECT_EQ(u8(boxes.seen[0].text),
                  u8(en("system.unavailable_text")) +
                      "\n\nSystem sound recording is unavailable: no PortAudio with WASAPI "
                      "loopback support.");
        EXPECT_FALSE(win->_recording_active);
        EXPECT_TRUE(win->btn_record->isEnabled());
        EXPECT_FALSE(win->btn_pause->isEnabled());
        EXPECT_TRUE(win->mic_card->isChecked());
        EXPECT_TRUE(names(out).empty());
    }
}

TEST_F(Take, AWarmUpFromTheSettingsEndingMidTakeLeavesTheTakesControls) {
    auto win = ready(take_settings());
    ASSERT_TRUE(record(*win));
    // Starts a load of the model while the take is running. The end of a load normally frees the
    // controls, which would let a second job start beside this take.
    win->_warm_from_settings();
    ASSERT_TRUE(settle([&] { return !win->_warm_task && win->_model; }, 30000));
    // Lets the handlers that follow the end of the load run, so that a control freed a moment late
    // is noticed too.
    pump(100);
    EXPECT_TRUE(win->_recording_active);
    EXPECT_FALSE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_file->isEnabled());
    EXPECT_TRUE(win->btn_pause->isEnabled());
    EXPECT_TRUE(win->btn_stop->isEnabled());
    ASSERT_TRUE(stop(*win));
    // The end of the take is what frees the button, not the end of the load.
    EXPECT_TRUE(win->btn_record->isEnabled());
}
