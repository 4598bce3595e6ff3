// A take through the window when the machine lets it down: a folder that cannot take the
// take's files, a recording that cannot grow, a sound server that dies, a transcript about to
// be replaced, the system asking the program to end, and what an interrupted take left.
// Offscreen, with the real engine and the synthetic model on the virtual microphone.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/timefmt.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/held_history.h"
#include "support/model_window.h"
#include "support/sound_server.h"
#include "support/take_window.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QString>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::names;

namespace {

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
testkit::SoundServer* const g_sound = static_cast<testkit::SoundServer*>(
    ::testing::AddGlobalTestEnvironment(new testkit::SoundServer));

std::string u8(const QString& text) {
    return text.toStdString();
}

class TakeFaults : public testkit::TakeWindowTest {
protected:
    // The names in `dir` that end with `ending`.
    static std::vector<std::string> ending(const fs::path& dir, const std::string& tail) {
        std::vector<std::string> found;
        for (const std::string& name : names(dir))
            if (name.ends_with(tail))
                found.push_back(name);
        return found;
    }
    // No file in `dir` (and below) is empty.
    static void expect_no_empty_files(const fs::path& dir) {
        std::error_code error;
        for (const auto& item : fs::recursive_directory_iterator(dir, error))
            if (item.is_regular_file()) {
                EXPECT_GT(fs::file_size(item.path()), 0u) << item.path();
            }
    }
    // Waits until the transcript shows every word.
    static bool heard(gui_qt::MainWindow& win, const std::vector<std::string>& said) {
        return settle(
            [&] {
                const QString view = win.text->toPlainText().toLower();
                for (const std::string& word : said)
                    if (!view.contains(QString::fromStdString(word)))
                        return false;
                return true;
            },
            30000);
    }
    // A take whose words reach the window but whose text file cannot be written: its folder
    // is taken away before the end and a file stands in its place. The window keeps the text
    // as unsaved.
    void take_with_a_failed_save(gui_qt::MainWindow& win, const fs::path& moved) {
        testkit::Player player(words({"да", "нет"}));
        ASSERT_TRUE(record(win));
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(heard(win, {"да", "нет"}));
        fs::rename(out, moved);
        testkit::write_file(out, "x");
        testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
        ASSERT_TRUE(stop(win));
        ASSERT_EQ(boxes.seen.size(), 1u);
        ASSERT_TRUE(win._text_dirty);
    }
};

// Limits the size every file of this process may grow to, for the length of a scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &_before);
        // Past the limit a write fails with EFBIG instead of ending the process.
        _signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _before;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { release(); }
    void release() {
        if (_released)
            return;
        _released = true;
        setrlimit(RLIMIT_FSIZE, &_before);
        std::signal(SIGXFSZ, _signal);
    }

private:
    rlimit _before{};
    void (*_signal)(int) = SIG_DFL;
    bool _released = false;
};

} // namespace

// ---- A folder that cannot take the take's files -----------------------------------------------

TEST_F(TakeFaults, RecordInAFolderThatCannotTakeFilesSaysSoBeforeAnythingIsHeard) {
    const fs::path blocker = dir() / "a-file";
    testkit::write_file(blocker, "x");
    struct Case {
        std::string lang;
        bool recording;
    };
    for (const Case& c : {Case{"en", true}, Case{"ru", false}}) {
        SCOPED_TRACE(c.lang);
        const i18n::I18n tr(c.lang);
        config::Config cfg = take_settings();
        cfg.ui_lang = c.lang;
        cfg.save_audio = c.recording;
        cfg.output_dir = (blocker / "sub").string();
        testkit::ConsoleCapture console;
        auto win = ready(cfg);
        testkit::Boxes boxes([&](QMessageBox& box) {
            screenshot(box, QString::fromStdString("take-folder-refused-" + c.lang + ".png"));
            box.accept();
        });
        QTest::mouseClick(win->btn_record, Qt::LeftButton);
        ASSERT_EQ(boxes.seen.size(), 1u);
        const testkit::SeenBox& box = boxes.seen[0];
        EXPECT_EQ(u8(box.title), tr.t("error.title"));
        EXPECT_EQ(box.format, Qt::PlainText);
        const std::string said =
            tr.t("error.output_unwritable", {{"path", i18n::isolate((blocker / "sub").string())},
                                             {"reason", tr.t("write.not_writable")}});
        EXPECT_TRUE(u8(box.text).starts_with(said + "\n\n")) << u8(box.text);
        EXPECT_GT(u8(box.text).size(), said.size() + 2) << "the system's reason follows";
        // No take began: nothing to stop, nothing written, nothing kept.
        EXPECT_FALSE(win->_recording_active);
        EXPECT_FALSE(win->_mic_task);
        EXPECT_TRUE(win->btn_record->isEnabled());
        EXPECT_FALSE(win->btn_stop->isEnabled());
        EXPECT_TRUE(win->lang_box->isEnabled());
        EXPECT_FALSE(win->_audio_started);
        EXPECT_TRUE(rows().empty());
        EXPECT_NE(console.out().find("[запись] папка для записей не принимает файлы"),
                  std::string::npos)
            << console.out();
    }
}

// ---- A recording that cannot grow
// -----------------------------------------------------------------

TEST_F(TakeFaults, ARecordingThatStopsIsToldAtOnceAndAgainAtTheEnd) {
    config::Config cfg = take_settings();
    // Renamed at the end: a converter would run under the same limit.
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    QObject watcher;
    std::vector<QString> told;
    testkit::Player player(words({"да", "нет", "low", "high"}));
    // About 1.9 s of sound fit under the limit; the words go on for 4 s.
    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(record(*win));
    QObject::connect(
        win->_mic_task->signals_, &qt_workers::MicSignals::recording_failed, &watcher,
        [&](const QString&, int, const QString&, double) { told.push_back(win->status->text()); });
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(heard(*win, {"high"}));
    limit.release();
    ASSERT_EQ(told.size(), 1u) << "told once, when it happened";
    const std::string detail = std::error_code(EFBIG, std::generic_category()).message();
    EXPECT_EQ(u8(told[0]), u8(en("status.recording_stopped", {{"reason", u8(en("write.failed"))},
                                                              {"detail", i18n::isolate(detail)}})));
    ASSERT_TRUE(stop(*win));

    const std::string stamp = *win->_audio_started;
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    const testkit::WavData sound = testkit::read_wav(wav);
    EXPECT_LT(sound.pcm.size(), 64u * 1024u);
    EXPECT_GT(sound.pcm.size(), 32000u);
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved_recording_cut",
                    {{"path", i18n::isolate(txt.string())},
                     {"time", timefmt::clock(static_cast<double>(sound.pcm.size()) / 32000.0)},
                     {"reason", u8(en("write.failed"))}})));
    // Recognition went on after the recording stopped: the last word is in the text.
    EXPECT_NE(testkit::read_file(txt).find("igh"), std::string::npos) << testkit::read_file(txt);
    EXPECT_FALSE(win->_text_dirty);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(testkit::row_text(all[0], "audio_path"), wav.string());
    EXPECT_EQ(names(out),
              (std::vector<std::string>{txt.filename().string(), wav.filename().string()}));
    pump(200);
    screenshot(*win, QStringLiteral("take-recording-cut.png"));
}

TEST_F(TakeFaults, SoundTheInputDroppedIsToldAtTheTakesEnd) {
    for (const std::string lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        fs::remove_all(out);
        config::Config cfg = take_settings();
        cfg.ui_lang = lang;
        cfg.save_audio = false;
        auto win = ready(cfg);
        const i18n::I18n tr(lang);
        // A take whose microphone could not be read in time for 2.4 s of it.
        auto task =
            std::make_shared<qt_workers::MicTask>(nullptr, std::nullopt, qt_workers::new_event());
        win->_mic_task = task;
        win->_recording_active = true;
        transcribe::Capture capture;
        capture.add_segment("да нет");
        capture.audio_s = 6.0;
        capture.lost_s = 2.4;
        win->_on_mic_done(capture);
        ASSERT_TRUE(ended(*win));
        // Written as the language writes a number.
        ASSERT_EQ(ending(out, ".txt").size(), 1u);
        const fs::path txt = out / ending(out, ".txt")[0];
        EXPECT_EQ(u8(win->statusBar()->currentMessage()),
                  tr.t("status.saved_sound_lost", {{"path", i18n::isolate(txt.string())},
                                                   {"seconds", lang == "ru" ? "2,4" : "2.4"}}));
        screenshot(*win, QString::fromStdString("take-sound-lost-" + lang + ".png"));
    }
}

// ---- A history another program holds ----------------------------------------------------------

TEST_F(TakeFaults, ARowAHeldHistoryRefusesIsSaidToWaitAndIsWrittenOnceItLetsGo) {
    struct Case {
        const char* what;
        bool text_fails;
        std::string lang;
    };
    for (const Case& c :
         {Case{"the text saved", false, "en"}, Case{"the text not saved either", true, "ru"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::remove_all(dir() / "moved");
        fs::remove(db_path());
        config::Config cfg = take_settings();
        cfg.enhance_audio = false;
        cfg.ui_lang = c.lang;
        const i18n::I18n tr(c.lang);
        const auto said = [&](const std::string& key, const i18n::Values& values = {}) {
            return QString::fromStdString(tr.t(key, values));
        };
        auto win = ready(cfg);
        testkit::Player player(words({"да", "нет"}));
        ASSERT_TRUE(record(*win));
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(heard(*win, {"да", "нет"}));
        storage::Storage{db_path()};
        testkit::HeldHistory held(db_path());
        ASSERT_TRUE(held.held);
        if (c.text_fails) {
            fs::rename(out, dir() / "moved");
            testkit::write_file(out, "x");
        }
        const std::string stamp = *win->_audio_started;
        const fs::path txt = out / ("mic_" + stamp + ".txt");
        const std::string db = db_path().string();
        const QString waiting =
            c.text_fails ? said("history.row_waiting_unsaved", {{"path", db}})
                         : said("history.row_waiting", {{"file", txt.string()}, {"path", db}});
        std::vector<testkit::SeenBox> seen;
        {
            testkit::Boxes boxes([&](QMessageBox& box) {
                const QString name = box.text().startsWith(waiting)
                                         ? QStringLiteral("take-history-waiting-")
                                         : QStringLiteral("take-save-failed-history-held-");
                screenshot(box, name + QString::fromStdString(c.lang) + ".png");
                box.accept();
            });
            QTest::mouseClick(win->btn_stop, Qt::LeftButton);
            // The store waits its time out for the lock, then the window says the row waits.
            ASSERT_TRUE(
                settle([&] { return boxes.seen.size() == (c.text_fails ? 2u : 1u); }, 40000));
            seen = boxes.seen;
        }
        if (c.text_fails) {
            // The save's box speaks of the history only as it is: not holding the text.
            ASSERT_EQ(seen.size(), 2u);
            const bool first_waits = seen[0].text.startsWith(waiting);
            const QString save = first_waits ? seen[1].text : seen[0].text;
            const QString wait = first_waits ? seen[0].text : seen[1].text;
            EXPECT_TRUE(save.startsWith(
                said("error.save_failed", {{"path", "@"}, {"reason", "@"}}).section('@', 0, 0)))
                << u8(save);
            EXPECT_FALSE(save.contains(said("error.save_failed_history"))) << u8(save);
            EXPECT_TRUE(wait.startsWith(waiting)) << u8(wait);
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(seen[0].text.startsWith(waiting)) << u8(seen[0].text);
            EXPECT_EQ(testkit::read_file(txt), u8(win->text->toPlainText()) + "\n");
        }
        EXPECT_TRUE(take_writer::ends_pending());
        // Let go: the end tries again and writes the row, once.
        held.release();
        ASSERT_TRUE(settle([&] { return rows().size() == 1; }, 40000));
        EXPECT_EQ(testkit::row_text(rows()[0], "text"), u8(win->text->toPlainText()));
        if (!c.text_fails) {
            ASSERT_TRUE(ended(*win));
            EXPECT_EQ(u8(win->statusBar()->currentMessage()),
                      tr.t("status.row_added", {{"path", i18n::isolate(txt.string())}}));
            EXPECT_FALSE(fs::exists(take_journal::journal_path(txt)));
        }
        pump(300);
        EXPECT_EQ(rows().size(), 1u) << "written twice";
        let_go(*win);
        win.reset();
        if (fs::is_regular_file(out))
            fs::remove(out);
    }
}

// ---- A transcript kept nowhere ------------------------------------------------------------------

TEST_F(TakeFaults, RecordAndOpenAskBeforeReplacingATranscriptKeptNowhere) {
    auto win = ready(take_settings());
    const fs::path moved = dir() / "moved";
    take_with_a_failed_save(*win, moved);
    // The folder is back: a new take could be saved.
    fs::remove(out);
    fs::rename(moved, out);
    const QString kept = win->text->toPlainText();
    ASSERT_FALSE(kept.isEmpty());

    const auto expect_question = [&](const testkit::SeenBox& box, const i18n::I18n& tr) {
        EXPECT_EQ(u8(box.title), tr.t("confirm.replace_title"));
        EXPECT_EQ(u8(box.text), tr.t("confirm.replace_text"));
        EXPECT_EQ(u8(box.default_button), tr.t("confirm.replace_keep"));
        EXPECT_EQ(box.buttons.size(), 2);
        EXPECT_TRUE(box.buttons.contains(QString::fromStdString(tr.t("confirm.replace_discard"))));
    };
    const i18n::I18n en_tr("en"), ru_tr("ru");
    // Escape, Enter and the menu's Open all keep the text; no file is asked for.
    bool file_dialog = false;
    testkit::AnswerOf<QFileDialog> files([&](QFileDialog& dialog) {
        file_dialog = true;
        dialog.reject();
    });
    struct Way {
        const char* what;
        std::function<void()> press;
        std::function<void(QMessageBox&)> answer;
    };
    const std::vector<Way> ways = {
        {"Record, then Escape", [&] { QTest::mouseClick(win->btn_record, Qt::LeftButton); },
         testkit::Boxes::escape()},
        {"the file button, then Enter", [&] { QTest::mouseClick(win->btn_file, Qt::LeftButton); },
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }},
        {"File, Open, then closing the box", [&] { win->act_open->trigger(); },
         testkit::Boxes::close()},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        testkit::Boxes boxes(way.answer);
        way.press();
        ASSERT_EQ(boxes.seen.size(), 1u);
        expect_question(boxes.seen[0], en_tr);
        EXPECT_EQ(win->text->toPlainText(), kept);
        EXPECT_TRUE(win->_text_dirty);
        EXPECT_FALSE(win->_recording_active);
        EXPECT_FALSE(win->_file_task);
    }
    pump(100);
    EXPECT_FALSE(file_dialog);

    // In the interface language; discarding goes on with the new take.
    win->tr_ = std::make_unique<i18n::I18n>("ru");
    win->_retranslate();
    {
        testkit::Boxes boxes([&](QMessageBox& box) {
            screenshot(box, QStringLiteral("take-replace-question-ru.png"));
            testkit::Boxes::press(QString::fromStdString(ru_tr.t("confirm.replace_discard")))(box);
        });
        QTest::mouseClick(win->btn_record, Qt::LeftButton);
        ASSERT_EQ(boxes.seen.size(), 1u);
        expect_question(boxes.seen[0], ru_tr);
    }
    EXPECT_TRUE(win->_recording_active);
    EXPECT_FALSE(win->text->toPlainText().contains(QStringLiteral("Да")));
    ASSERT_TRUE(stop(*win));
    // Saved now: no question before the next take.
    testkit::Boxes none([](QMessageBox& box) { box.reject(); });
    ASSERT_TRUE(record(*win));
    EXPECT_TRUE(none.seen.empty());
    ASSERT_TRUE(stop(*win));
}

// ---- The system asks the program to end
// -----------------------------------------------------------

TEST_F(TakeFaults, EndRequestsOfTheSystemKeepTheTakeAndTheTextThenClose) {
    struct Case {
        const char* what;
        int signal;
        // Brings the window into the case's state; the request comes at `ask`.
        std::function<void(gui_qt::MainWindow&, const std::function<void()>& ask)> before;
        std::function<void(gui_qt::MainWindow&, const QString& view)> check;
    };
    const fs::path moved = dir() / "moved";
    const auto take_files = [&](gui_qt::MainWindow& win, const QString& view) {
        const std::string stamp = *win._audio_started;
        const fs::path txt = out / ("mic_" + stamp + ".txt");
        EXPECT_EQ(testkit::read_file(txt), u8(view) + "\n");
        EXPECT_TRUE(view.contains(QStringLiteral("ривет"))) << u8(view);
        EXPECT_TRUE(fs::exists(out / ("mic_" + stamp + ".wav")));
        EXPECT_EQ(names(out),
                  (std::vector<std::string>{"mic_" + stamp + ".txt", "mic_" + stamp + ".wav"}));
        const auto all = rows();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(testkit::row_text(all[0], "text"), u8(view));
        EXPECT_EQ(testkit::row_text(all[0], "output_path"), txt.string());
        EXPECT_EQ(testkit::row_text(all[0], "audio_path"),
                  (out / ("mic_" + stamp + ".wav")).string());
    };
    const std::vector<Case> cases = {
        {"SIGTERM during a take", SIGTERM,
         [&](gui_qt::MainWindow& win, const std::function<void()>& ask) {
             testkit::Player player(words({"привет", "мир"}));
             ASSERT_TRUE(record(win));
             ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
             ASSERT_TRUE(heard(win, {"ривет", "мир"}));
             ask();
         },
         take_files},
        {"SIGINT while the exit question is open during a take", SIGINT,
         [&](gui_qt::MainWindow& win, const std::function<void()>& ask) {
             testkit::Player player(words({"привет", "мир"}));
             ASSERT_TRUE(record(win));
             ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
             ASSERT_TRUE(heard(win, {"ривет", "мир"}));
             // The request comes while the question waits for an answer.
             testkit::Boxes question([&](QMessageBox&) { ask(); });
             win.close();
             EXPECT_EQ(question.seen.size(), 1u);
         },
         take_files},
        {"SIGHUP with a transcript kept nowhere", SIGHUP,
         [&](gui_qt::MainWindow& win, const std::function<void()>& ask) {
             take_with_a_failed_save(win, moved);
             ask();
         },
         [&](gui_qt::MainWindow&, const QString& view) {
             // The folder for transcripts is a file now: the data folder keeps the text.
             const fs::path data = models::DEFAULT_OUTPUT_DIR();
             std::vector<std::string> kept;
             for (const std::string& name : names(data))
                 if (name.starts_with("mic_") && name.ends_with(".txt") &&
                     testkit::read_file(data / name) == u8(view) + "\n")
                     kept.push_back(name);
             EXPECT_EQ(kept.size(), 1u) << u8(view);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::remove_all(moved);
        fs::remove(db_path());
        testkit::ConsoleCapture console;
        auto win = ready(take_settings());
        gui_qt::QuitSignals quit;
        ASSERT_TRUE(quit.active());
        QObject::connect(&quit, &gui_qt::QuitSignals::received, win.get(),
                         [&](int signal) { win->_on_quit_request(signal); });
        c.before(*win, [&] { ::raise(c.signal); });
        // Once asked, nothing more is asked: the window closes by itself.
        testkit::Boxes later([](QMessageBox& box) { box.reject(); });
        ASSERT_TRUE(settle([&] { return !win->isVisible(); }, 15000)) << console.out();
        // As the program's end waits for them (an end that could not save its text is let go).
        qt_workers::wait_for_tasks();
        let_go(*win);
        ASSERT_TRUE(take_writer::wait_for_ends(std::chrono::seconds(30)));
        EXPECT_TRUE(later.seen.empty()) << u8(later.seen.front().title);
        EXPECT_TRUE(win->_closing);
        EXPECT_NE(console.out().find("[окно] система просит завершить программу (сигнал " +
                                     std::to_string(c.signal) + ")"),
                  std::string::npos)
            << console.out();
        c.check(*win, win->text->toPlainText());
        win.reset();
        if (fs::is_regular_file(out))
            fs::remove(out);
    }
}

// ---- What an interrupted take left ------------------------------------------------------------

TEST_F(TakeFaults, WhatAnInterruptedTakeLeftIsCompletedAndToldOnce) {
    // The files of a take as a killed program leaves them: copied while the take runs.
    const fs::path left = dir() / "left";
    std::string stamp;
    {
        auto win = ready(take_settings());
        testkit::Player player(words({"привет", "мир"}));
        ASSERT_TRUE(record(*win));
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(settle([&] {
            return !take_journal::read_phrases(*win->_journal).empty() &&
                   win->text->toPlainText().contains(QStringLiteral("мир"));
        }));
        pump(500);
        stamp = *win->_audio_started;
        fs::create_directories(left);
        for (const char* ending : {".txt.part", ".wav.part"})
            fs::copy_file(out / ("mic_" + stamp + ending), left / ("mic_" + stamp + ending));
        ASSERT_TRUE(stop(*win));
    }
    fs::remove(db_path());
    for (const std::string lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        const fs::path place = dir() / ("place-" + lang);
        fs::copy(left, place);
        // A file named like a journal that holds other bytes: left as it is, told once.
        const fs::path stray = place / "mic_20250101_093000.txt.part";
        testkit::write_file(stray, std::string("\x01\xff\xfe binary", 10));
        config::Config cfg = take_settings();
        cfg.ui_lang = lang;
        cfg.output_dir = place.string();
        const i18n::I18n tr(lang);
        auto win = ready(cfg);
        testkit::Boxes boxes([&](QMessageBox& box) {
            screenshot(box, QString::fromStdString("take-recovered-" + lang + ".png"));
            box.accept();
        });
        const std::size_t rows_before = rows().size();
        win->_recover_interrupted();
        ASSERT_TRUE(settle([&] { return !boxes.seen.empty(); }, 20000));
        const testkit::SeenBox& box = boxes.seen[0];
        const fs::path txt = place / ("mic_" + stamp + ".txt");
        const fs::path wav = place / ("mic_" + stamp + ".wav");
        EXPECT_EQ(u8(box.title), tr.t("recover.title"));
        EXPECT_EQ(box.format, Qt::PlainText);
        EXPECT_TRUE(u8(box.text).starts_with(tr.t("recover.intro"))) << u8(box.text);
        for (const std::string& line :
             {tr.t("recover.text", {{"path", i18n::isolate(txt.string())}}),
              tr.t("recover.audio", {{"path", i18n::isolate(wav.string())}}),
              tr.t("recover.history")})
            EXPECT_NE(u8(box.text).find(line), std::string::npos) << line << "\n" << u8(box.text);
        EXPECT_NE(
            u8(box.text).find(tr.t("recover.not_ours", {{"path", i18n::isolate(stray.string())}})),
            std::string::npos)
            << u8(box.text);
        EXPECT_EQ(testkit::read_file(stray), std::string("\x01\xff\xfe binary", 10));
        // The words that were on disk when the take was cut.
        const std::string text = testkit::read_file(txt);
        EXPECT_NE(text.find("ривет"), std::string::npos) << text;
        EXPECT_EQ(testkit::read_wav(wav).rate, 16000);
        ASSERT_TRUE(settle([&] { return !fs::exists(take_journal::journal_path(txt)); }));
        EXPECT_EQ(names(place),
                  (std::vector<std::string>{stray.filename().string(), txt.filename().string(),
                                            wav.filename().string()}));
        const auto all = rows();
        ASSERT_EQ(all.size(), rows_before + 1);
        const auto row = std::find_if(all.begin(), all.end(), [&](const storage::Row& r) {
            return testkit::row_text(r, "audio_path") == wav.string();
        });
        ASSERT_NE(row, all.end());
        EXPECT_EQ(testkit::row_text(*row, "kind"), "mic");
        EXPECT_EQ(testkit::row_text(*row, "output_path"), txt.string());
        // Once: a second look finds nothing to tell.
        win->_recover_interrupted();
        pump(500);
        qt_workers::wait_for_tasks();
        pump(100);
        EXPECT_EQ(boxes.seen.size(), 1u);
    }
}

// ---- The sound the take listens to goes away -------------------------------------------------

// The microphone's source is taken away while the take runs, the server still there: the box
// says the microphone stopped, not that the server is gone, and what was heard is kept.
TEST_F(TakeFaults, ASourceRemovedDuringATakeSaysTheMicrophoneStoppedSendingSound) {
    auto win = ready(take_settings());
    testkit::Player player(words({"привет"}));
    ASSERT_TRUE(record(*win));
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(heard(*win, {"ривет"}));
    testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
    const testkit::RunResult unloaded =
        testkit::run({"pactl", "unload-module", "module-null-sink"});
    ASSERT_EQ(unloaded.status, 0) << unloaded.err;
    ASSERT_TRUE(settle([&] { return !win->_recording_active && !boxes.seen.empty(); }, 30000));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.startsWith(en("error.sound_source_removed")))
        << u8(boxes.seen[0].text);
    EXPECT_EQ(testkit::run({"pactl", "info"}).status, 0) << "the server still runs";
    EXPECT_TRUE(win->text->toPlainText().contains(QStringLiteral("ривет")));
    EXPECT_FALSE(win->_text_dirty) << "what was heard is saved";
}

// ---- A sound server that dies (last: the server does not come back) --------------------------

// Record once the sound server has gone, the microphone chosen from the list made while it
// ran: the box says the server does not answer, not that the microphone is gone.
TEST_F(TakeFaults, RecordWithTheSoundServerGoneSaysTheServerDoesNotAnswer) {
    std::optional<int> chosen;
    for (const devices::InputDeviceRow& row : devices::list_input_devices())
        if (row.is_default)
            chosen = row.index;
    ASSERT_TRUE(chosen);
    portaudio_lib::rest_if_idle();
    config::Config cfg = take_settings();
    cfg.device = std::to_string(*chosen);
    auto win = ready(cfg);
    ASSERT_TRUE(settle([&] { return win->_devices_listed; }, 10000));
    ASSERT_EQ(::kill(g_sound->pid(), SIGKILL), 0);
    ASSERT_TRUE(settle([] { return testkit::run({"pactl", "info"}).status != 0; }, 10000));
    testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
    QTest::mouseClick(win->btn_record, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !win->_recording_active && !boxes.seen.empty(); }, 30000));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.startsWith(en("error.sound_no_server")))
        << u8(boxes.seen[0].text);
    EXPECT_TRUE(win->btn_record->isEnabled());
}

TEST_F(TakeFaults, ATakeWhoseSoundServerDiesIsSavedLikeAStoppedOne) {
    testkit::ConsoleCapture console;
    auto win = ready(take_settings());
    testkit::Player player(words({"привет", "мир"}));
    ASSERT_TRUE(record(*win));
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(heard(*win, {"ривет", "мир"}));
    pump(500);
    const std::string stamp = *win->_audio_started;
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    // What is on disk when the error is shown.
    bool text_at_box = false;
    std::size_t rows_at_box = 0;
    testkit::Boxes boxes([&](QMessageBox& box) {
        text_at_box = fs::exists(txt);
        try {
            rows_at_box = rows().size();
        } catch (const std::exception&) {
            // A history still held holds no row of this take.
        }
        screenshot(*win, QStringLiteral("take-failed.png"));
        box.accept();
    });
    ASSERT_GT(g_sound->pid(), 0);
    {
        // The history is held while the server dies: the row waits, and so must the box.
        testkit::HeldHistory held(db_path());
        ASSERT_TRUE(held.held);
        ASSERT_EQ(::kill(g_sound->pid(), SIGKILL), 0);
        ASSERT_TRUE(settle([&] { return fs::exists(txt) || !boxes.seen.empty(); }, 30000))
            << console.out();
        held.release();
    }
    ASSERT_TRUE(settle([&] { return !win->_recording_active && !boxes.seen.empty(); }, 30000))
        << console.out();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, en("error.title"));
    // The server is gone, not the microphone.
    EXPECT_TRUE(boxes.seen[0].text.startsWith(en("error.sound_no_server")))
        << u8(boxes.seen[0].text);
    EXPECT_TRUE(text_at_box) << "the text is saved before the error is shown";
    EXPECT_EQ(rows_at_box, 1u) << "the row is written before the error is shown";
    EXPECT_EQ(u8(win->status->text()), u8(en("status.take_failed")));
    EXPECT_TRUE(win->btn_record->isEnabled());
    EXPECT_FALSE(win->btn_stop->isEnabled());
    EXPECT_FALSE(win->_text_dirty);

    const QString view = win->text->toPlainText();
    EXPECT_TRUE(view.contains(QStringLiteral("ривет"))) << u8(view);
    EXPECT_TRUE(view.contains(QStringLiteral("мир"))) << u8(view);
    EXPECT_EQ(testkit::read_file(txt), u8(view) + "\n");
    ASSERT_TRUE(settle([&] { return win->_pending_audio.empty(); }, 60000));
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    EXPECT_GT(testkit::read_wav(wav).pcm.size(), 32000u);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(testkit::row_text(all[0], "text"), u8(view));
    EXPECT_EQ(testkit::row_text(all[0], "output_path"), txt.string());
    EXPECT_EQ(testkit::row_text(all[0], "audio_path"), wav.string());
    EXPECT_EQ(names(out),
              (std::vector<std::string>{txt.filename().string(), wav.filename().string()}));
    EXPECT_NE(console.out().find("[запись] сбой (mic): "), std::string::npos) << console.out();
}
