// The clean-up of finished recordings at a take's end, on the take's writer thread: the real
// ffmpeg (or a stand-in on the search path that fails or hangs), a real history database, the
// window's own clean-up and its stop.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/held_history.h"
#include "support/wav.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

// Puts real recordings through the end of a take and checks what is left on disk and in the
// history. The fixture writes a `.wav.part` and describes its take; a case passes that take, with
// the clean-up taken from a MainWindow, to a TakeWriter, or lets the window start the end through
// `_on_mic_done`. A shell script placed first on the search path can replace ffmpeg, to fail or to
// linger. The end runs beside the test, so files, row and `done` count as final once
// `wait_for_ends` has returned true.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

class Cleanup : public testkit::WindowTest {
protected:
    // The take carries both names of one recording: `part` is where the sound lies now,
    // `info.recording` is where it has to end up. Both share the stamp of the take.
    void SetUp() override {
        WindowTest::SetUp();
        part = dir() / "mic_20260101_120000.wav.part";
        target = dir() / "mic_20260101_120000.wav";
        // 48 kHz stereo in, so that the cleaned file shows ffmpeg's work.
        const std::string tone = testkit::pcm_from_script({{1.0, 440.0}}, 48000);
        // Each 2-byte sample is written twice, once for either channel: one second at 48000 Hz
        // grows from 96000 to 192000 bytes.
        std::string stereo;
        for (std::size_t i = 0; i + 1 < tone.size(); i += 2)
            stereo += tone.substr(i, 2) + tone.substr(i, 2);
        testkit::write_wav(part, stereo, 48000, 2);
        // Read back from the file, header included, so that a later comparison covers the whole
        // recording and not just its samples.
        original = testkit::read_file(part);
        take.info.kind = "mic";
        take.info.prefix = "mic";
        take.info.stamp = "20260101_120000";
        take.info.text_file = dir() / "mic_20260101_120000.txt";
        take.info.recording = target;
        take.info.history = db_path();
        take.text = "Words.";
        take.entry.kind = "mic";
        take.entry.created_at = "2026-01-01T12:00:00";
        take.part = part;
    }
    void TearDown() override {
        // The ends come first: the callback set in `end_with` writes into this fixture, and the
        // ends work in its directory, so none may still run when the base class tears down.
        EXPECT_TRUE(take_writer::wait_for_ends(30000ms));
        qt_workers::wait_for_tasks();
        WindowTest::TearDown();
    }

    static std::string text(const fs::path& p) { return p.string(); }

    // The recording the take's row names now; empty when there is no row.
    std::string row_audio() const {
        const auto rows = storage::Storage(db_path()).list(10);
        if (rows.size() != 1)
            return rows.empty() ? "" : "<" + std::to_string(rows.size()) + " rows>";
        const auto& audio = rows[0].at("audio_path");
        return audio.is_null() ? "<none>" : audio.get<std::string>();
    }

    // A stand-in "ffmpeg" first on the search path, running `body` as a shell script.
    void fake_ffmpeg(const std::string& body) {
        const fs::path bin = dir() / "bin";
        fs::create_directories(bin);
        testkit::write_file(bin / "ffmpeg", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        // The old path stays behind the new directory because the scripts still need the real
        // `sleep`. With no PATH set, the two usual directories take its place.
        const char* old = std::getenv("PATH");
        path_env = std::make_unique<testkit::ScopedEnv>("PATH", bin.string() + ":" +
                                                                    (old ? old : "/usr/bin:/bin"));
    }

    // `on` decides whether a window built from this has a clean-up to give: with false,
    // `_clean_up()` comes back empty.
    config::Config cleaning(bool on = true) const {
        config::Config cfg;
        cfg.ui_lang = "en";
        cfg.output_dir = dir().string();
        cfg.enhance_audio = on;
        return cfg;
    }

    // The take's end as the window hands it to a writer, with the window's clean-up.
    std::shared_ptr<take_writer::TakeWriter> end_with(const take_end::CleanUp& clean_up) {
        // A later report replaces the earlier one in `done`, so after the end it holds the last.
        // The shared pointer lets a case keep the writer or drop it while the end still runs.
        auto writer = std::make_shared<take_writer::TakeWriter>(nullptr, nullptr);
        writer->end(take, clean_up, {}, [this](const take_end::Progress& p) { done = p; });
        return writer;
    }

    fs::path part;
    fs::path target;
    std::string original;
    take_end::Take take;
    // Empty until a report arrives, which tells an end that never reported from one that reported
    // a lost recording.
    std::optional<take_end::Progress> done;
    std::unique_ptr<testkit::ScopedEnv> path_env;
};

} // namespace

TEST_F(Cleanup, FfmpegCleansThePartIntoTheRecordingAndTheRowFollows) {
    // Needs the real converter: without it the end could only fall back to the rename, and the
    // format checks below would fail for the wrong reason.
    ASSERT_TRUE(audio_sink::ffmpeg_path());
    gui_qt::MainWindow win(cleaning());
    const auto writer = end_with(win._clean_up());
    ASSERT_TRUE(take_writer::wait_for_ends(60000ms));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->audio, target);
    EXPECT_FALSE(fs::exists(part));
    const testkit::WavData wav = testkit::read_wav(target);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 1);
    // One second of 16-bit mono at 16000 Hz is 32000 bytes; the tolerance accepts about 30400 to
    // 33600.
    EXPECT_NEAR(static_cast<double>(wav.pcm.size()) / 32000.0, 1.0, 0.05);
    EXPECT_EQ(row_audio(), text(target));
    // Nothing half-written is left beside it.
    int files = 0;
    // `extension()` sees just the last suffix: a `.wav.part` counts as `.part`, which is why the
    // part is checked separately above.
    for (const auto& entry : fs::directory_iterator(dir()))
        files += entry.path().extension() == ".wav" ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(Cleanup, FailingFfmpegFallsBackToTheRename) {
    fake_ffmpeg("exit 1");
    gui_qt::MainWindow win(cleaning());
    const auto writer = end_with(win._clean_up());
    ASSERT_TRUE(take_writer::wait_for_ends(30000ms));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->audio, target);
    // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two binary
    // strings of some 192000 bytes.
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, ARecordingGoneBeforeItsEndIsToldAndTheRowNamesNoFile) {
    fs::remove(part);
    gui_qt::MainWindow win(cleaning());
    const auto writer = end_with(win._clean_up());
    ASSERT_TRUE(take_writer::wait_for_ends(30000ms));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->audio);
    ASSERT_TRUE(done->audio_lost);
    // The report must name the missing part, so that the user can tell which recording is gone.
    EXPECT_NE(done->audio_lost->find(text(part)), std::string::npos) << *done->audio_lost;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(row_audio(), "<none>");
}

TEST_F(Cleanup, TheRowNamesTheRecordingWhileItIsCleanedAndTheCleanedOneAfter) {
    // A clean-up that waits for the test's word, then fails: the file keeps its sound.
    const fs::path go = dir() / "go";
    // The script looks for the file `go` every 50 ms and can't end before the test writes it,
    // which holds the take in the middle of its clean-up for as long as the check needs.
    fake_ffmpeg("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\nexit 1");
    gui_qt::MainWindow win(cleaning());
    const auto writer = end_with(win._clean_up());
    // Since the converter is still waiting here, this row must have been written before the
    // clean-up finished, and it names the part, the one file that exists by then.
    ASSERT_TRUE(settle([&] { return row_audio() == text(part); }, 30000))
        << "the history does not show the take while its recording is cleaned: " << row_audio();
    testkit::write_file(go, "");
    ASSERT_TRUE(take_writer::wait_for_ends(30000ms));
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, TheWindowGoneBeforeTheEndStillRepointsTheRow) {
    // A stand-in that takes its time, so that the window is gone while the end runs.
    fake_ffmpeg("exec sleep 1");
    // Declared outside the block so that the writer outlives the window; dropping it afterwards
    // leaves the running end without the test's reference as well.
    std::shared_ptr<take_writer::TakeWriter> writer;
    {
        gui_qt::MainWindow win(cleaning());
        writer = end_with(win._clean_up());
        pump(200);
    }
    writer.reset();
    ASSERT_TRUE(take_writer::wait_for_ends(30000ms));
    // `sleep` writes no output file, so the recording can reach its final name just by the rename,
    // with its bytes unchanged.
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, StopDuringASlowCleanupRenamesWithinSeconds) {
    fake_ffmpeg("exec sleep 60");
    gui_qt::MainWindow win(cleaning());
    const auto writer = end_with(win._clean_up());
    // The row on the part shows that the end is under way; a stop set earlier would not test the
    // interruption of a running clean-up.
    ASSERT_TRUE(settle([&] { return row_audio() == text(part); }, 30000));
    QElapsedTimer clock;
    clock.start();
    win._cleanup_stop->store(true);
    ASSERT_TRUE(take_writer::wait_for_ends(5000ms));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, WindowHandsTheTakeToTheCleanupAndClosingStopsIt) {
    fake_ffmpeg("exec sleep 60");
    config::Config cfg = cleaning();
    cfg.first_run = false;
    cfg.beep = false;
    gui_qt::MainWindow win(cfg);
    // This task is never started. It carries the part's path, and with the fields set below it
    // puts the window in the state of a running take.
    auto task =
        std::make_shared<qt_workers::MicTask>(nullptr, std::nullopt, qt_workers::new_event());
    task->part_path = part;
    win._mic_task = task;
    win._recording_active = true;
    // The stamp is the key under which `_on_mic_done` files the part in `_pending_audio`.
    win._audio_started = "20260101_120000";
    transcribe::Capture capture;
    capture.add_segment("words");
    capture.audio_s = 1.0;
    win._on_mic_done(capture);
    ASSERT_EQ(win._pending_audio.size(), 1u);
    EXPECT_EQ(win._pending_audio.at("20260101_120000"), part);
    pump(300);
    // Closing must not wait the converter out.
    QElapsedTimer clock;
    clock.start();
    win.show();
    EXPECT_TRUE(win.close());
    EXPECT_LT(clock.elapsed(), 2500);
    ASSERT_TRUE(take_writer::wait_for_ends(5000ms));
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_EQ(row_audio(), text(target));
    // The report reaches the window, which forgets the take.
    ASSERT_TRUE(settle([&] { return win._pending_audio.empty(); }));
}

TEST_F(Cleanup, WithoutCleaningTheRecordingIsRenamedAndTheRowWrittenOnce) {
    gui_qt::MainWindow win(cleaning(false));
    EXPECT_FALSE(win._clean_up());
    const auto writer = end_with(win._clean_up());
    ASSERT_TRUE(take_writer::wait_for_ends(30000ms));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->audio, target);
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_EQ(row_audio(), text(target));
    // Ended again (a retry, or the next start): nothing is written twice.
    take_end::Progress again;
    // Runs the same end directly on this thread with a fresh progress, so nothing remembers the
    // first run but the files and the database. A second row would make `row_audio` return `<2
    // rows>`.
    take_end::run(take, again);
    EXPECT_TRUE(again.complete());
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, ATakeThatEndsWhileTheHistoryIsHeldEndsWithItsRowOnTheFinalFile) {
    fake_ffmpeg("exit 1");
    const fs::path take_part = dir() / "mic_20260101_130000.wav.part";
    const fs::path take_final = dir() / "mic_20260101_130000.wav";
    testkit::write_wav(take_part, testkit::pcm_from_script({{0.5, 440.0}}, 16000), 16000, 1);
    config::Config cfg = cleaning();
    cfg.first_run = false;
    cfg.beep = false;
    // Not shown: its own painting would be measured with the wait.
    gui_qt::MainWindow win(cfg);
    auto task =
        std::make_shared<qt_workers::MicTask>(nullptr, std::nullopt, qt_workers::new_event());
    task->part_path = take_part;
    win._mic_task = task;
    win._recording_active = true;
    win._audio_started = "20260101_130000";
    transcribe::Capture capture;
    capture.add_segment("held take");
    capture.audio_s = 0.5;

    // Taken after the window is built, so that the hold meets the end of the take and not the
    // window's own start.
    testkit::HeldHistory held(db_path());
    ASSERT_TRUE(held.held);
    testkit::StallWatch watch;
    win._on_mic_done(capture);
    EXPECT_FALSE(win._recording_active);
    EXPECT_TRUE(win.btn_record->isEnabled());
    // The text is saved while the row waits for the lock, and the window does not wait.
    ASSERT_TRUE(settle([&] { return fs::exists(dir() / "mic_20260101_130000.txt"); }));
    pump(300);
    EXPECT_LT(watch.longest_ms(), 100);
    // Still pending after the text is saved: the end is waiting for its row, so the short stall
    // measured above was taken while the history was really held.
    EXPECT_TRUE(take_writer::ends_pending());
    held.release();
    ASSERT_TRUE(take_writer::wait_for_ends(60000ms));
    ASSERT_TRUE(settle([&] { return win._pending_audio.empty(); }));
    storage::Storage store(db_path());
    const auto landed = store.get_by_audio_path(text(take_final));
    ASSERT_TRUE(landed) << "the row does not name the final recording";
    // The captured "held take" is stored with a capital and a full stop; the text file holds the
    // same words plus a line break.
    EXPECT_EQ(landed->at("text").get<std::string>(), "Held take.");
    EXPECT_FALSE(store.get_by_audio_path(text(take_part)));
    EXPECT_EQ(store.count(), 1);
    EXPECT_EQ(testkit::read_file(dir() / "mic_20260101_130000.txt"), "Held take.\n");
}
