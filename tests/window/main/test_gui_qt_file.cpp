// The main window's file transcription through the real engine and ffmpeg, and the copy and
// clear of its transcript, offscreen.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "support/console_capture.h"
#include "support/gui.h"
#include "support/model_window.h"
#include "support/sound_server.h"
#include "support/wav.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// Drives the main window offscreen in two groups of cases. The first fills the transcript by hand
// and checks what copy and clear do to the view, the cues, the clipboard and the status line. The
// second installs a synthetic speech model, waits until the window has it ready, and runs file
// jobs over generated recordings. Such a job lives in `_file_task` until it ends, so the cases
// wait for that pointer to become empty and then compare the view, the text files and the history
// rows.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
// Test environments are set up in the order of registration and torn down in reverse, so the
// application is there before the sound server starts and until after it has stopped.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Turns Qt text into UTF-8, which a failed comparison prints in readable form, Russian included.
std::string u8(const QString& text) {
    return text.toStdString();
}

// Cases that need no speech model: the transcript and its cues are put in place by hand.
class Transcript : public testkit::WindowTest {
protected:
    std::unique_ptr<MainWindow> make() {
        config::Config cfg;
        cfg.ui_lang = "en";
        cfg.first_run = false;
        gui_qt::Services services;
        // Answers for the system's sound with a fixed no, so that the window doesn't depend on the
        // machine it is tested on.
        services.system_audio = [] { return false; };
        auto win = std::make_unique<MainWindow>(std::move(cfg), std::move(services));
        win->resize(1000, 760);
        return win;
    }
    // The view as a finished result leaves it.
    static void show_result(MainWindow& win, const std::string& text) {
        // Goes through the transcript and then draws it, so the window's own state and the view
        // agree. Setting the text widget alone, as some cases do, changes just the view.
        win.transcript.set_authoritative(text);
        win._render();
    }
    static std::string clipboard() { return u8(QApplication::clipboard()->text()); }
};

// What the clear question showed, and the answer it got.
struct ClearBox {
    // `default_button` stays empty when the box has no default, so a missing default fails the
    // comparison instead of crashing the test.
    QString title, text, default_button;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// `seen` is held by reference and must outlive the returned object; `answer` is copied. The box is
// read before it is answered, because the answer may close it.
testkit::ModalAnswer answer_clear(ClearBox& seen, std::function<void(QMessageBox&)> answer) {
    return testkit::ModalAnswer([&seen, answer](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        if (box->defaultButton())
            seen.default_button = box->defaultButton()->text();
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text();
        answer(*box);
    });
}

// Builds an answer that clicks the button with this caption.
std::function<void(QMessageBox&)> press(const QString& caption) {
    return [caption](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == caption)
                return button->click();
        // A wrong caption must still close the box: left open, it would keep the window's modal
        // loop, and with it the test, from going on.
        ADD_FAILURE() << "no button " << u8(caption);
        box.reject();
    };
}

} // namespace

// ---- Copy and clear -------------------------------------------------------------------------

TEST_F(Transcript, CopyTakesTheViewWithoutTheWhiteSpaceAround) {
    auto win = make();
    win->text->setPlainText(QStringLiteral("\n\n  first line\n\nsecond  \n \n"));
    // Trimming concerns the two ends alone: the blank line between "first line" and "second" has
    // to survive in the clipboard.
    EXPECT_TRUE(win->btn_copy_text->isEnabled());
    win->btn_copy_text->click();
    EXPECT_EQ(clipboard(), "first line\n\nsecond");
    EXPECT_EQ(u8(win->status->text()), u8(en("status.copied")));

    // Blank lines only: the buttons are off, the menu entry answers, the clipboard stays.
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    win->text->setPlainText(QStringLiteral(" \n\t\n"));
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    // The menu entry can be triggered although the button is off, so it needs its own answer for
    // an empty view.
    win->act_copy->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
    EXPECT_EQ(clipboard(), "kept");
}

TEST_F(Transcript, CopyWithTimesTakesTheLastCuesNotTheView) {
    auto win = make();
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    // There is text in the view but no cue, which shows that this copy doesn't fall back to the
    // view.
    show_result(*win, "text without cues");
    win->act_copy_times->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
    EXPECT_EQ(clipboard(), "kept");

    // One line for each cue, with its start alone: 3.2 s becomes 00:03, and 3725 s, which is 1 h 2
    // min 5 s, becomes 1:02:05. Hours appear when they are needed.
    win->_last_cues = {{3.2, 4.0, "a", {}}, {3725.0, 3726.5, "b", {}}};
    // An emptied view (a cancelled file job) still copies the previous result's cues.
    win->text->clear();
    win->act_copy_times->trigger();
    EXPECT_EQ(clipboard(), "[00:03] a\n[1:02:05] b");
    EXPECT_EQ(u8(win->status->text()), u8(en("status.copied_times")));
}

TEST_F(Transcript, ClearAsksWithCancelAsTheDefaultAndKeepsEverythingUnlessConfirmed) {
    auto win = make();
    // Four ways to leave the question without confirming. Return belongs here because it presses
    // the default button, which has to be Cancel.
    const std::vector<std::pair<const char*, std::function<void(QMessageBox&)>>> refusals = {
        {"cancel", press(en("btn.cancel"))},
        {"escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"closed", [](QMessageBox& box) { box.close(); }},
        {"return",
         [](QMessageBox& box) {
             // A real key press goes to the widget with the focus; the box itself takes it when
             // none has the focus.
             QTest::keyClick(box.focusWidget() ? box.focusWidget() : &box, Qt::Key_Return);
         }},
    };
    for (const auto& [name, refuse] : refusals) {
        // Set up anew in each round, so that a refusal that did clear something fails under its
        // own name and doesn't spoil the next.
        show_result(*win, "words of a take");
        win->_last_cues = {{1.0, 2.0, "words", {}}};
        win->clock->setText(QStringLiteral("01:07"));
        win->_set_status("status.finished");
        ClearBox seen;
        const auto answer = answer_clear(seen, refuse);
        // The click returns after the question is closed, so the answer has to be in place before
        // it.
        win->btn_clear_text->click();
        ASSERT_TRUE(answer.answered()) << name;
        EXPECT_EQ(seen.title, en("clear.confirm_title")) << name;
        EXPECT_EQ(seen.text, en("clear.confirm_text")) << name;
        EXPECT_EQ(seen.icon, QMessageBox::Warning) << name;
        EXPECT_EQ(seen.buttons, (QStringList{en("btn.clear"), en("btn.cancel")})) << name;
        EXPECT_EQ(seen.default_button, en("btn.cancel")) << name;
        EXPECT_EQ(u8(win->text->toPlainText()), "words of a take") << name;
        EXPECT_EQ(win->_last_cues.size(), 1u) << name;
        EXPECT_EQ(u8(win->clock->text()), "01:07") << name;
        EXPECT_EQ(win->status->text(), en("status.finished")) << name;
    }

    ClearBox seen;
    const auto answer = answer_clear(seen, press(en("btn.clear")));
    // Raised by hand so that the check below can see it fall; the text, cues and clock are those
    // the last refusal left standing.
    win->_text_dirty = true;
    win->btn_clear_text->click();
    ASSERT_TRUE(answer.answered());
    EXPECT_TRUE(win->text->toPlainText().isEmpty());
    EXPECT_TRUE(win->_last_cues.empty());
    EXPECT_FALSE(win->_text_dirty);
    EXPECT_EQ(u8(win->clock->text()), "00:00");
    EXPECT_EQ(u8(win->btn_record->text()), u8(en("btn.start_record")));
    EXPECT_EQ(u8(win->status->text()), u8(en("status.cleared")));
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    // Asking for the copy with times again shows that the cues are gone for the user too, and not
    // just the text.
    win->act_copy_times->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
}

TEST_F(Transcript, ClearingAnEmptyViewAsksNothing) {
    auto win = make();
    // White space alone counts as empty, the same rule that switches the copy and clear buttons
    // off.
    win->text->setPlainText(QStringLiteral("  \n"));
    win->_set_status("status.finished");
    const testkit::ModalAnswer answer([](QWidget* modal) { modal->close(); }, 300);
    win->_clear_transcript();
    // Read at once: the start-up's model check writes the status line later.
    EXPECT_EQ(u8(win->status->text()), u8(en("status.finished")));
    // Lets the event loop run on before the answer is read, so that a question opened late would
    // be caught as well.
    testkit::WindowTest::pump(400);
    EXPECT_FALSE(answer.answered());
}

// ---- File transcription ---------------------------------------------------------------------

namespace {

// The synthetic model installed for ru, a window whose model is in memory, files in a
// directory of the test's own.
class FileJob : public testkit::ModelWindowTest {
protected:
    // `out` is named but not created: a job that saves has to make the folder, and a failed one is
    // checked for not having done so.
    void SetUp() override {
        ModelWindowTest::SetUp();
        install(testkit::RU_SMALL);
        out = dir() / "out";
        audio = dir() / "audio";
        fs::create_directories(audio);
    }
    // Workers are waited for before the base class tears down, since a job may still be using the
    // test's files.
    void TearDown() override {
        qt_workers::wait_for_tasks();
        ModelWindowTest::TearDown();
    }

    // Puts the job's output into the test's folder whatever `cfg` says, and returns once the model
    // is loaded. A failed wait is recorded, but the window is returned all the same.
    std::unique_ptr<MainWindow> ready(config::Config cfg) {
        cfg.output_dir = out.string();
        auto win = make(std::move(cfg));
        win->show();
        EXPECT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
        return win;
    }
    std::unique_ptr<MainWindow> ready() { return ready(settings("ru", "small")); }

    // A tone script as a WAV beside the other audio; its path.
    fs::path spoken(const std::string& name, const std::vector<std::string>& words) {
        // `name` may contain a folder, which has to exist already; the words are turned into tones
        // that the synthetic model recognises.
        return testkit::write_script_wav(audio / name,
                                         testkit::shared_speech_model().say(words, 0.3));
    }

    // Runs a file job to its end; whether it ended.
    static bool transcribe(MainWindow& win, const fs::path& path) {
        // True says that the job is over, not that it succeeded: a failed or stopped job empties
        // `_file_task` as well, so callers check the result themselves.
        win._recognise_file(path);
        return settle([&] { return !win._file_task; }, 60000);
    }

    fs::path out;
    fs::path audio;
};

} // namespace

TEST_F(FileJob, AnMp3IsTranscribedWithItsProgressToATextFileAndARow) {
    // Two dots in the name: just the last suffix gives way, so `talk.part1.mp3` has to become
    // `talk.part1.txt`.
    const fs::path wav = spoken("talk.wav", {"привет", "мир", "да"});
    const fs::path mp3 = audio / "talk.part1.mp3";
    testkit::to_mp3(wav, mp3);
    auto win = ready();

    // What the window showed at one progress report. It is copied at that moment because the bar
    // is hidden and the buttons are on again once the job ends.
    struct Step {
        int minimum, maximum, value;
        QString caption;
        bool record_enabled;
    };
    std::vector<Step> steps;
    // Context object of the connection: when it is destroyed the slot is disconnected, so nothing
    // writes into `steps` after that.
    QObject watcher;
    win->_recognise_file(mp3);
    ASSERT_TRUE(win->_file_task);
    EXPECT_EQ(u8(win->status->text()), u8(en("status.processing")));
    QObject::connect(win->_file_task->signals_, &qt_workers::FileTranscribeSignals::progress,
                     &watcher, [&](qint64, qint64) {
                         if (steps.empty())
                             screenshot(*win, QStringLiteral("main-window-file-job.png"));
                         steps.push_back({win->progress->minimum(), win->progress->maximum(),
                                          win->progress->value(), win->elapsed->text(),
                                          win->btn_record->isEnabled()});
                     });
    ASSERT_TRUE(settle([&] { return !win->_file_task; }, 60000));

    // At least two reports, so that the user sees the bar move and not just jump to its end.
    ASSERT_GE(steps.size(), 2u);
    for (const Step& step : steps) {
        EXPECT_EQ(step.minimum, 0);
        EXPECT_EQ(step.maximum, 100);
        EXPECT_FALSE(step.record_enabled);
    }
    EXPECT_EQ(steps.back().value, 100);
    // The expected length comes from the same tone script the recording was made of, so the last
    // caption has to show the full time on both sides.
    const double total =
        testkit::script_seconds(testkit::shared_speech_model().say({"привет", "мир", "да"}, 0.3));
    EXPECT_EQ(steps.back().caption, en("status.file_progress", {{"done", timefmt::clock(total)},
                                                                {"total", timefmt::clock(total)}}));
    EXPECT_FALSE(win->progress->isVisible());
    EXPECT_TRUE(win->btn_record->isEnabled());

    const fs::path txt = out / "talk.part1.txt";
    const QString view = win->text->toPlainText();
    EXPECT_TRUE(view.contains(QStringLiteral("мир"))) << u8(view);
    // The file holds exactly what the view shows, plus one line break at its end.
    EXPECT_EQ(testkit::read_file(txt), u8(view) + "\n");
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved", {{"path", i18n::isolate(txt.string())}})));
    EXPECT_EQ(u8(win->status->text()), u8(en("status.finished")));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(testkit::row_text(all[0], "kind"), "file");
    EXPECT_EQ(testkit::row_text(all[0], "source"), mp3.string());
    EXPECT_EQ(testkit::row_text(all[0], "output_path"), txt.string());
    EXPECT_EQ(testkit::row_text(all[0], "lang"), "ru");
    EXPECT_EQ(testkit::row_text(all[0], "model_size"), "small");
    const auto cues = storage::Storage(db_path()).cues(all[0].at("id").get<std::int64_t>());
    ASSERT_FALSE(cues.empty());
    // The cues stored with the row and those kept for the copy with times come from the same
    // result, so their numbers must agree.
    EXPECT_EQ(cues.size(), win->_last_cues.size());

    // The same stem again, from another file (a WAV): the first text stays, the second takes
    // the next free name.
    const fs::path a_mp3 = audio / "a.mp3";
    // Made from `a-src.wav`, so that the name `a.wav` stays free for the second source with the
    // same stem.
    testkit::to_mp3(spoken("a-src.wav", {"да"}), a_mp3);
    ASSERT_TRUE(transcribe(*win, a_mp3));
    const std::string first = testkit::read_file(out / "a.txt");
    const fs::path a_wav = spoken("a.wav", {"нет"});
    ASSERT_TRUE(transcribe(*win, a_wav));
    EXPECT_EQ(testkit::read_file(out / "a.txt"), first);
    EXPECT_EQ(testkit::read_file(out / "a_2.txt"), u8(win->text->toPlainText()) + "\n");
    // The first letter is left out of the search because the saved text may begin with a capital.
    EXPECT_TRUE(win->text->toPlainText().contains(QStringLiteral("ет")));
}

TEST(FileNames, AFileJobsTextTakesTheFirstFreeName) {
    const fs::path dir = testkit::make_temp_dir("names");
    // The first name has no number, so the second one tried is `_2` and there is never a `_1`.
    EXPECT_EQ(gui_qt::_text_path_for(dir, "talk", 1), dir / "talk.txt");
    EXPECT_EQ(gui_qt::_text_path_for(dir, "talk", 3), dir / "talk_3.txt");
    EXPECT_EQ(gui_qt::_free_text_path(dir, "talk"), dir / "talk.txt");
    testkit::write_file(dir / "talk.txt", "one");
    EXPECT_EQ(gui_qt::_free_text_path(dir, "talk"), dir / "talk_2.txt");
    // A gap is filled before the names after it; a folder of that name is taken as well.
    fs::create_directories(dir / "talk_2.txt");
    // Now `talk.txt` and `talk_4.txt` are files and `talk_2.txt` is a folder, so the search tries
    // 1 and 2 in vain and stops at 3.
    testkit::write_file(dir / "talk_4.txt", "four");
    EXPECT_EQ(gui_qt::_free_text_path(dir, "talk"), dir / "talk_3.txt");
    // Another stem that only starts alike is another name.
    EXPECT_EQ(gui_qt::_free_text_path(dir, "talk_2"), dir / "talk_2_2.txt");
}

// Two files of one name in different folders never share a text: the second takes the next
// free name, and each row keeps pointing at its own text. The same file again replaces its
// own earlier text, as the history says whose it is.
TEST_F(FileJob, AnotherSourcesTextIsNeverOverwritten) {
    fs::create_directories(audio / "a");
    fs::create_directories(audio / "b");
    const fs::path a = spoken("a/phrase.wav", {"да"});
    const fs::path b = spoken("b/phrase.wav", {"нет"});
    auto win = ready();
    ASSERT_TRUE(transcribe(*win, a));
    const std::string said_a = testkit::read_file(out / "phrase.txt");
    ASSERT_TRUE(transcribe(*win, b));
    const std::string said_b = testkit::read_file(out / "phrase_2.txt");
    EXPECT_EQ(testkit::read_file(out / "phrase.txt"), said_a);
    EXPECT_NE(said_a, said_b);
    // The output paths of all rows made from one source, with repeats kept, so that a second run
    // of the same file shows as a second entry.
    const auto of = [&](const fs::path& source) {
        std::vector<std::string> outputs;
        for (const storage::Row& row : rows())
            if (testkit::row_text(row, "source") == source.string())
                outputs.push_back(testkit::row_text(row, "output_path"));
        return outputs;
    };
    EXPECT_EQ(of(a), std::vector<std::string>{(out / "phrase.txt").string()});
    EXPECT_EQ(of(b), std::vector<std::string>{(out / "phrase_2.txt").string()});

    // The user's own change to a's text goes when a is transcribed again; b's stays.
    testkit::write_file(out / "phrase.txt", "edited since\n");
    ASSERT_TRUE(transcribe(*win, a));
    // The message left by b's job names `phrase_2.txt`, so waiting for `phrase.txt` makes sure
    // that this message belongs to the new job.
    ASSERT_TRUE(settle([&] {
        return u8(win->statusBar()->currentMessage()) ==
               u8(en("status.saved", {{"path", i18n::isolate((out / "phrase.txt").string())}}));
    })) << u8(win->statusBar()->currentMessage());
    EXPECT_EQ(testkit::read_file(out / "phrase.txt"), said_a);
    EXPECT_EQ(testkit::read_file(out / "phrase_2.txt"), said_b);
    EXPECT_FALSE(fs::exists(out / "phrase_3.txt"));
    // Running a again adds a row and doesn't replace the old one; both point at the one text,
    // which now holds the newer result.
    EXPECT_EQ(of(a), (std::vector<std::string>{(out / "phrase.txt").string(),
                                               (out / "phrase.txt").string()}));

    // Without a history nothing tells whose a text is: a new name, nothing replaced.
    win->cfg.history = false;
    // With `phrase.txt` and `phrase_2.txt` on disk the next free name is `phrase_3.txt`, although
    // b has a text of its own already.
    ASSERT_TRUE(transcribe(*win, b));
    EXPECT_EQ(testkit::read_file(out / "phrase_3.txt"), said_b);
    EXPECT_EQ(testkit::read_file(out / "phrase_2.txt"), said_b);
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved", {{"path", i18n::isolate((out / "phrase_3.txt").string())}})));
}

TEST_F(FileJob, AutoRunsAPassForEachInstalledLanguageWithoutTheWindowsModel) {
    // The job looks in every place models live in, not in the window's model directory.
    const fs::path shared = models::DEFAULT_MODEL_DIR();
    // The models are copied outside the test's own directory. The destructor removes them even
    // when an assertion leaves the case early, so later cases don't find two languages installed.
    struct Remove {
        std::vector<fs::path> dirs;
        ~Remove() {
            for (const fs::path& d : dirs)
                fs::remove_all(d);
        }
    } installed;
    for (const char* archive : {testkit::RU_SMALL, testkit::EN_US_SMALL})
        installed.dirs.push_back(
            testkit::copy_speech_model(testkit::shared_speech_model(), shared, archive).dir);
    auto win = ready();
    testkit::Boxes boxes(testkit::Boxes::escape());
    {
        // Keeps the window from reacting while the entry is added and chosen: the case is about
        // the job that reads the box, not about a change of language.
        const QSignalBlocker quiet(win->lang_box);
        win->lang_box->addItem(QStringLiteral("auto"), QStringLiteral("auto"));
        win->lang_box->setCurrentIndex(win->lang_box->count() - 1);
    }
    testkit::ConsoleCapture console;
    win->_recognise_file(spoken("both.wav", {"да", "нет"}));
    ASSERT_TRUE(win->_file_task);
    // The window has a Russian model in memory, but a job that tries several languages must not be
    // tied to it.
    EXPECT_EQ(win->_file_task->model, nullptr);
    std::vector<qint64> done;
    QObject watcher;
    QObject::connect(win->_file_task->signals_, &qt_workers::FileTranscribeSignals::progress,
                     &watcher, [&](qint64 d, qint64) { done.push_back(d); });
    ASSERT_TRUE(settle([&] { return !win->_file_task; }, 60000));
    // The progress starts again with each pass, so a value below the one before marks a new pass.
    // Reports of 1, 2, 1, 2 hold one drop and count as two passes; no report at all counts as
    // none.
    int passes = done.empty() ? 0 : 1;
    for (std::size_t i = 1; i < done.size(); ++i)
        passes += done[i] < done[i - 1] ? 1 : 0;
    EXPECT_TRUE(boxes.seen.empty()) << u8(boxes.seen.front().text);
    EXPECT_EQ(passes, 2) << "one pass per installed language";
    EXPECT_NE(console.out().find("Определён язык: "), std::string::npos) << console.out();
    // Two passes still end in one result: the better language is saved once, not one row for each.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(FileJob, FailuresShowTheBoxAndSaveNothing) {
    const fs::path junk = audio / "junk.mp3";
    testkit::write_file(junk, "this is no audio at all");
    const fs::path good = audio / "good.mp3";
    // Converted here, while ffmpeg can still be found; the second round takes it away before the
    // job runs.
    testkit::to_mp3(spoken("good-src.wav", {"да"}), good);
    struct Row {
        const char* what;
        fs::path file;
        bool without_ffmpeg;
    };
    const fs::path earlier = spoken("earlier.wav", {"да"});
    // The two rounds fail in different places: the first has ffmpeg but no audio in the file, the
    // second has a good file and nothing to decode it with.
    for (const Row& row : {Row{"junk", junk, false}, Row{"no ffmpeg", good, true}}) {
        SCOPED_TRACE(row.what);
        fs::remove_all(out);
        fs::remove(db_path());
        auto win = ready();
        // A job before it, whose note would otherwise speak for the failed one.
        ASSERT_TRUE(transcribe(*win, earlier));
        // With an empty path the message is reduced to the words before it, which are enough to
        // show that the earlier job left its note.
        ASSERT_TRUE(
            win->statusBar()->currentMessage().startsWith(en("status.saved", {{"path", ""}})));
        // The history stays open in the window: its rows are counted, not its file removed.
        fs::remove_all(out);
        const std::size_t rows_before = rows().size();
        // Empty in the first round. In the second it points PATH at a folder that was never
        // created, and it ends with the round, so the next window starts with the old path.
        std::optional<testkit::ScopedEnv> path;
        if (row.without_ffmpeg)
            path.emplace("PATH", (dir() / "empty-bin").string());
        testkit::Boxes boxes(testkit::Boxes::escape());
        ASSERT_TRUE(transcribe(*win, row.file));
        // The box may open after `_file_task` is emptied, hence the short wait. Its result isn't
        // used, as the count below reports a missing box.
        settle([&] { return !boxes.seen.empty(); }, 3000);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("error.title"));
        EXPECT_FALSE(boxes.seen[0].text.isEmpty());
        // The folder was removed after the earlier job, so finding it again would mean that the
        // failed job had begun to save.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(rows().size(), rows_before);
        EXPECT_TRUE(win->btn_file->isEnabled());
        EXPECT_FALSE(win->progress->isVisible());
        EXPECT_EQ(win->_status_key, "status.file_failed");
        EXPECT_EQ(win->status->text(), en("status.file_failed"));
        // The note about the earlier file must go, or it would read as if the failed job had been
        // saved.
        EXPECT_EQ(win->statusBar()->currentMessage(), QString());
    }
}

TEST_F(FileJob, TheStatusAfterAFailedJobInEnglishAndRussian) {
    const fs::path junk = audio / "junk.mp3";
    testkit::write_file(junk, "this is no audio at all");
    for (const std::string lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        config::Config cfg = settings("ru", "small");
        cfg.ui_lang = lang;
        auto win = ready(cfg);
        testkit::Boxes boxes(testkit::Boxes::escape());
        ASSERT_TRUE(transcribe(*win, junk));
        settle([&] { return !boxes.seen.empty(); }, 3000);
        // `en()` gives English text, so the Russian round needs a translator of its own.
        const i18n::I18n tr(lang);
        EXPECT_EQ(u8(win->status->text()), tr.t("status.file_failed"));
        screenshot(*win, QString::fromStdString("main-window-file-failed-" + lang + ".png"));
    }
}

TEST_F(FileJob, AStopMidFileSavesNothingAndKeepsTheLastCues) {
    auto win = ready();
    ASSERT_TRUE(transcribe(*win, spoken("first.wav", {"да"})));
    // A copy, because the check at the end compares it with what the window still holds after the
    // stopped job.
    const auto cues = win->_last_cues;
    ASSERT_FALSE(cues.empty());
    const std::size_t before = rows().size();

    // Long enough that the stop lands in the middle.
    std::vector<testkit::Segment> script;
    // Forty times the same word, with 0.5 passed to `say` where the other recordings use 0.3.
    for (int i = 0; i < 40; ++i)
        for (const auto& seg : testkit::shared_speech_model().say({"нет"}, 0.5))
            script.push_back(seg);
    const fs::path long_file = testkit::write_script_wav(audio / "long.wav", script);
    // Empties the view first, so that any words in it at the end could come just from the stopped
    // job.
    win->transcript.reset();
    win->_render();
    win->_recognise_file(long_file);
    ASSERT_TRUE(win->_file_task);
    QObject watcher;
    // Stopping from the progress report makes sure that the job is already at work. Further
    // reports call `_stop()` again, which has to do no harm.
    QObject::connect(win->_file_task->signals_, &qt_workers::FileTranscribeSignals::progress,
                     &watcher, [&](qint64, qint64) { win->_stop(); });
    ASSERT_TRUE(settle([&] { return !win->_file_task; }, 60000));
    EXPECT_EQ(u8(win->status->text()), u8(en("status.file_cancelled")));
    EXPECT_FALSE(fs::exists(out / "long.txt"));
    EXPECT_EQ(rows().size(), before);
    // The cues of the last finished job stay, so the copy with times still works after a stop.
    EXPECT_EQ(win->_last_cues.size(), cues.size());
    EXPECT_TRUE(win->text->toPlainText().isEmpty());
    EXPECT_TRUE(win->btn_record->isEnabled());
}

// Stop and Esc end a file job while it runs: nothing is written, nothing stored.
TEST_F(FileJob, StopAndEscEndAFileJob) {
    std::vector<testkit::Segment> script;
    for (int i = 0; i < 40; ++i)
        for (const auto& seg : testkit::shared_speech_model().say({"нет"}, 0.5))
            script.push_back(seg);
    const fs::path long_file = testkit::write_script_wav(audio / "long.wav", script);
    auto win = ready();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    EXPECT_FALSE(win->btn_stop->isEnabled()) << "nothing to stop yet";
    // One way for the user to stop a job, run with the same window and file as the other, so the
    // second also shows that a job can start again after a stop.
    struct Way {
        const char* name;
        std::function<void()> stop;
    };
    const std::vector<Way> ways = {
        {"the Stop button", [&] { QTest::mouseClick(win->btn_stop, Qt::LeftButton); }},
        {"Esc",
         [&] {
             // A key of the window reaches it while it is the active one.
             win->activateWindow();
             EXPECT_TRUE(QTest::qWaitForWindowActive(win.get()));
             QTest::keyClick(win.get(), Qt::Key_Escape);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        win->_recognise_file(long_file);
        ASSERT_TRUE(win->_file_task);
        bool enabled = false;
        QString tip;
        QObject watcher;
        QObject::connect(win->_file_task->signals_, &qt_workers::FileTranscribeSignals::progress,
                         &watcher, [&](qint64, qint64) {
                             // The tooltip doubles as a latch: it is empty until the first report
                             // fills it, so the button is read and the job stopped just once.
                             if (tip.isEmpty()) {
                                 // Read before the stop, as the button is off again once the job
                                 // has ended.
                                 enabled = win->btn_stop->isEnabled();
                                 tip = win->btn_stop->toolTip();
                                 screenshot(*win, QStringLiteral("main-window-file-job-stop.png"));
                                 way.stop();
                             }
                         });
        ASSERT_TRUE(settle([&] { return !win->_file_task; }, 60000));
        EXPECT_TRUE(enabled);
        EXPECT_EQ(u8(tip), u8(en("btn.stop_file_tooltip")));
        EXPECT_EQ(u8(win->status->text()), u8(en("status.file_cancelled")));
        EXPECT_FALSE(fs::exists(out / "long.txt"));
        // The rounds share one history, so a row left by either would show here.
        EXPECT_TRUE(rows().empty());
        EXPECT_FALSE(win->btn_stop->isEnabled());
        // The tooltip changes for a file job and has to change back, since the same button also
        // stops a recording.
        EXPECT_EQ(u8(win->btn_stop->toolTip()), u8(en("btn.stop_tooltip")));
        EXPECT_TRUE(win->btn_file->isEnabled());
        EXPECT_FALSE(win->progress->isVisible());
    }
    // Esc with no file job stops nothing and says nothing.
    win->_set_status("status.finished");
    // The status was set by hand just before, so an Esc that reported a cancelled job would
    // overwrite it.
    QTest::keyClick(win.get(), Qt::Key_Escape);
    EXPECT_EQ(u8(win->status->text()), u8(en("status.finished")));
}

TEST_F(FileJob, ACancelledFileDialogChangesNothing) {
    auto win = ready();
    // A finished job comes first: with an empty window, losing the view or the cues would go
    // unnoticed.
    ASSERT_TRUE(transcribe(*win, spoken("kept.wav", {"да"})));
    const QString view = win->text->toPlainText();
    const QString status = win->status->text();
    const auto cues = win->_last_cues.size();
    QString title;
    // Keeps the title before closing, since the dialog can't be asked afterwards. Esc is what a
    // user would press to leave it.
    const testkit::ModalAnswer cancel([&](QWidget* modal) {
        title = modal->windowTitle();
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    QTest::mouseClick(win->btn_file, Qt::LeftButton);
    EXPECT_TRUE(cancel.answered());
    EXPECT_EQ(title, en("menu.open_file"));
    EXPECT_EQ(win->text->toPlainText(), view);
    EXPECT_EQ(win->status->text(), status);
    EXPECT_EQ(win->_last_cues.size(), cues);
    // No job may begin without a chosen file; an empty path passed on would show up here or in the
    // status.
    EXPECT_FALSE(win->_file_task);
}
