// The clean-up of finished recordings: the real ffmpeg (or a stand-in on the search path that
// fails or hangs), a real history database, the hub on the main thread.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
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
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using gui_qt::_AudioFinalizeTask;
using gui_qt::_AudioReady;

namespace {

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

struct Report {
    QString part;
    QString final;
    bool on_main_thread = false;
};

class Cleanup : public testkit::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        part = dir() / "mic_20260101_120000.wav.part";
        target = dir() / "mic_20260101_120000.wav";
        // 48 kHz stereo in, so that the cleaned file shows ffmpeg's work.
        const std::string tone = testkit::pcm_from_script({{1.0, 440.0}}, 48000);
        std::string stereo;
        for (std::size_t i = 0; i + 1 < tone.size(); i += 2)
            stereo += tone.substr(i, 2) + tone.substr(i, 2);
        testkit::write_wav(part, stereo, 48000, 2);
        original = testkit::read_file(part);
        storage::Entry entry;
        entry.kind = "mic";
        entry.text = "words";
        entry.audio_path = text(part);
        row = storage::Storage(db_path()).add(entry);
        hub = std::make_unique<_AudioReady>();
        QObject::connect(hub.get(), &_AudioReady::done, hub.get(),
                         [this](const QString& p, const QString& f) {
                             reports.push_back({p, f, QThread::currentThread() == qApp->thread()});
                         });
    }
    void TearDown() override {
        qt_workers::wait_for_tasks();
        hub.reset();
        WindowTest::TearDown();
    }

    static std::string text(const fs::path& p) { return p.string(); }

    // The history row's recording path now, once the history's worker is done.
    std::string row_audio() const {
        EXPECT_TRUE(settle([] { return qt_workers::history_jobs().idle(); }));
        const auto r = storage::Storage(db_path()).get(row);
        return r ? r->at("audio_path").get<std::string>() : "";
    }

    // A stand-in "ffmpeg" first on the search path, running `body` as a shell script.
    void fake_ffmpeg(const std::string& body) {
        const fs::path bin = dir() / "bin";
        fs::create_directories(bin);
        testkit::write_file(bin / "ffmpeg", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        path_env = std::make_unique<testkit::ScopedEnv>("PATH", bin.string() + ":" +
                                                                    (old ? old : "/usr/bin:/bin"));
    }

    void start(std::optional<std::string> filters = std::string(audio_sink::FILTERS)) {
        qt_workers::start(
            new _AudioFinalizeTask(part, target, filters, hub.get(), db_path(), stop));
    }

    fs::path part;
    fs::path target;
    std::string original;
    std::int64_t row = 0;
    std::unique_ptr<_AudioReady> hub;
    std::vector<Report> reports;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<testkit::ScopedEnv> path_env;
};

} // namespace

TEST_F(Cleanup, FfmpegCleansThePartIntoTheRecordingAndTheRowFollows) {
    ASSERT_TRUE(audio_sink::ffmpeg_path());
    start();
    ASSERT_TRUE(settle([&] { return !reports.empty(); }, 60000));
    pump(100);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].part.toStdString(), text(part));
    EXPECT_EQ(reports[0].final.toStdString(), text(target));
    EXPECT_TRUE(reports[0].on_main_thread);
    EXPECT_FALSE(fs::exists(part));
    const testkit::WavData wav = testkit::read_wav(target);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_NEAR(static_cast<double>(wav.pcm.size()) / 32000.0, 1.0, 0.05);
    EXPECT_EQ(row_audio(), text(target));
    // Nothing half-written is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir()))
        files += entry.path().extension() == ".wav" ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(Cleanup, FailingFfmpegFallsBackToTheRename) {
    fake_ffmpeg("exit 1");
    start();
    ASSERT_TRUE(settle([&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0].final.toStdString(), text(target));
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, MissingPartReportsNothingAndLeavesTheRow) {
    fs::remove(part);
    start();
    ASSERT_TRUE(qt_workers::wait_for_tasks(10000));
    pump(100);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(row_audio(), text(part));
}

TEST_F(Cleanup, HubGoneBeforeTheEndStillRepointsTheRow) {
    // A stand-in that takes its time, so that the hub is destroyed while the task runs.
    fake_ffmpeg("exec sleep 1");
    start();
    pump(200);
    hub.reset();
    ASSERT_TRUE(qt_workers::wait_for_tasks(10000));
    pump(100);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, StopDuringASlowCleanupRenamesWithinSeconds) {
    fake_ffmpeg("exec sleep 60");
    start();
    pump(300);
    QElapsedTimer clock;
    clock.start();
    stop->store(true);
    ASSERT_TRUE(qt_workers::wait_for_tasks(5000));
    EXPECT_LT(clock.elapsed(), 2000);
    ASSERT_TRUE(settle([&] { return !reports.empty(); }));
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, WindowHandsTheTakeToTheCleanupAndClosingStopsIt) {
    fake_ffmpeg("exec sleep 60");
    config::Config cfg;
    cfg.ui_lang = "en";
    cfg.output_dir = dir().string();
    gui_qt::MainWindow win(cfg);
    const fs::path kept = win._finalize_audio(part, "20260101_120000", "mic");
    EXPECT_EQ(kept, part);
    ASSERT_EQ(win._pending_audio.size(), 1u);
    EXPECT_EQ(win._pending_audio.at("20260101_120000"), part);
    pump(300);
    // Closing must not wait the converter out.
    QElapsedTimer clock;
    clock.start();
    win.show();
    EXPECT_TRUE(win.close());
    EXPECT_LT(clock.elapsed(), 2500);
    ASSERT_TRUE(qt_workers::wait_for_tasks(5000));
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    EXPECT_EQ(row_audio(), text(target));
    // The report reaches the window, which forgets the take.
    ASSERT_TRUE(settle([&] { return win._pending_audio.empty(); }));
}

TEST_F(Cleanup, WithoutCleaningTheWindowRenamesAtOnce) {
    config::Config cfg;
    cfg.ui_lang = "en";
    cfg.output_dir = dir().string();
    cfg.enhance_audio = false;
    gui_qt::MainWindow win(cfg);
    EXPECT_EQ(win._finalize_audio(part, "20260101_120000", "mic"), target);
    EXPECT_TRUE(win._pending_audio.empty());
    EXPECT_TRUE(testkit::read_file(target) == original) << "the recording changed";
    // A part that is gone stays the path the history keeps.
    EXPECT_EQ(win._finalize_audio(part, "20260101_120000", "mic"), part);
}

TEST_F(Cleanup, TheRepointingTakesItsTurnBehindTheHistoryWorkBeforeIt) {
    fake_ffmpeg("exit 1");
    // Work given to the history before the clean-up ends (a take's row waiting for a lock)
    // holds the history's worker until the test lets it go.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    qt_workers::history_jobs().post([gate] { gate.wait(); });
    start();
    ASSERT_TRUE(settle([&] { return !reports.empty(); }));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(storage::Storage(db_path()).get(row)->at("audio_path").get<std::string>(), text(part))
        << "the row was repointed ahead of the work before it";
    go.set_value();
    EXPECT_EQ(row_audio(), text(target));
}

TEST_F(Cleanup, ATakeThatEndsWhileTheHistoryIsHeldEndsWithItsRowOnTheFinalFile) {
    fake_ffmpeg("exit 1");
    const fs::path take_part = dir() / "mic_20260101_130000.wav.part";
    const fs::path take_final = dir() / "mic_20260101_130000.wav";
    testkit::write_wav(take_part, testkit::pcm_from_script({{0.5, 440.0}}, 16000), 16000, 1);
    config::Config cfg;
    cfg.ui_lang = "en";
    cfg.first_run = false;
    cfg.beep = false;
    cfg.output_dir = dir().string();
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

    testkit::HeldHistory held(db_path());
    ASSERT_TRUE(held.held);
    testkit::StallWatch watch;
    win._on_mic_done(capture);
    EXPECT_FALSE(win._recording_active);
    EXPECT_TRUE(win.btn_record->isEnabled());
    // The clean-up is over while the row still waits for the lock.
    ASSERT_TRUE(settle([&] { return win._pending_audio.empty(); }));
    EXPECT_TRUE(fs::exists(take_final));
    pump(300);
    EXPECT_LT(watch.longest_ms(), 100);
    held.release();
    ASSERT_TRUE(settle([] { return qt_workers::history_jobs().idle(); }, 30000));
    storage::Storage store(db_path());
    const auto landed = store.get_by_audio_path(text(take_final));
    ASSERT_TRUE(landed) << "the row does not name the final recording";
    EXPECT_EQ(landed->at("text").get<std::string>(), "Held take.");
    EXPECT_FALSE(store.get_by_audio_path(text(take_part)));
    EXPECT_EQ(testkit::read_file(dir() / "mic_20260101_130000.txt"), "Held take.\n");
}
