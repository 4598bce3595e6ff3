// Background tasks that record and recognise: file transcription, the microphone test, takes
// from the microphone and from system audio through a loopback stand-in.
#include "orthavel/core/tasks/qt_workers.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"

#include "support/env.h"
#include "support/https_server.h"
#include "support/loudspeaker_loopback.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/workers_fixture.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace orthavel::qt_workers;
using testkit::ScopedEnv;
using namespace workers_fixture;

// ---- File transcription ------------------------------------------------------------------

namespace {

// Records what one FileTranscribeTask emits. The slots capture this, so a log has to stay where it
// is, neither moved nor copied, once watch() has connected it.
struct FileLog {
    Receiver rx;
    // Pairs of done and total, counted in samples at 16000 a second.
    std::vector<std::pair<qint64, qint64>> progress;
    // Stays empty unless "finished" arrives, so a cancelled or failed run leaves no result to
    // read.
    std::optional<transcribe::Result> result;

    // Has to run before the task starts, or early signals are lost. With rx as the context object,
    // Qt queues a slot when the signal comes from another thread than the one rx lives in, so the
    // members are filled on the test's own thread.
    void watch(FileTranscribeTask& task) {
        QObject::connect(task.signals_, &FileTranscribeSignals::progress, &rx,
                         [this](qint64 done, qint64 total) {
                             progress.emplace_back(done, total);
                             rx.add("progress");
                         });
        QObject::connect(task.signals_, &FileTranscribeSignals::finished, &rx,
                         [this](const transcribe::Result& r) {
                             result = r;
                             rx.add("finished");
                         });
        QObject::connect(task.signals_, &FileTranscribeSignals::failed, &rx,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
        QObject::connect(task.signals_, &FileTranscribeSignals::cancelled, &rx,
                         [this] { rx.add("cancelled"); });
    }
    // Comparing this with a list of one name also catches a second end, such as "finished"
    // followed by "cancelled".
    std::vector<std::string> ends() const { return rx.without("progress"); }
    // Progress only before the end.
    bool progress_first() const {
        // Finds the first event that is not progress, then wants no progress from there on. For
        // progress, finished, progress the search stops at index 1 and the entry at index 2 makes
        // it false. A log without an end gives true, so ends() has to be checked as well.
        const auto first_end = std::find_if(rx.events.begin(), rx.events.end(),
                                            [](auto& e) { return e != "progress"; });
        return std::all_of(first_end, rx.events.end(), [](auto& e) { return e != "progress"; });
    }
};

} // namespace

TEST_F(WorkerTasks, FileTranscriptionReportsProgressThenTheResult) {
    // The qualification is needed: inside its own initialiser the plain name wav already means the
    // new variable, not the fixture's method.
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"привет", "мир", "да"}));
    transcribe::TranscribeOptions direct;
    direct.lang = "ru";
    direct.model = loaded_model();
    // The whole results are compared below, so the direct call has to ask for word timings as
    // well, which the task's result is expected to carry.
    direct.words = true;
    // The core prints the recognised text; it is captured here and dropped to keep the test output
    // short.
    testing::internal::CaptureStdout();
    const transcribe::Result expected = transcribe::transcribe(wav, direct);
    testing::internal::GetCapturedStdout();
    // Two empty results would compare equal and prove nothing, so the reference must hold text.
    ASSERT_FALSE(expected.text.empty());

    FileLog log;
    run_quietly(log, std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, new_event(),
                                                          loaded_model()));
    EXPECT_EQ(log.ends(), (std::vector<std::string>{"finished"}));
    EXPECT_TRUE(log.progress_first());
    ASSERT_TRUE(log.result);
    EXPECT_EQ(*log.result, expected);
    EXPECT_FALSE(log.result->timed.empty());
    // With a single report the loop below would have no pair to compare.
    ASSERT_GE(log.progress.size(), 2u);
    const qint64 total = log.progress.back().second;
    EXPECT_EQ(log.progress.back().first, total);
    // The duration times 16000 is cut down to a whole number of samples: 1.5 s gives 24000.
    EXPECT_EQ(total, static_cast<qint64>(transcribe::wav_duration_s(wav) * 16000));
    // Strictly growing: a count reported twice fails just like one that goes back.
    for (size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_GT(log.progress[i].first, log.progress[i - 1].first);
    EXPECT_FALSE(log.rx.off_main_thread);
}

// Both ways of stopping must end in "cancelled" alone, without a "finished" or "failed" beside it.
TEST_F(WorkerTasks, FileTranscriptionStops) {
    const fs::path wav =
        WorkerTasks::wav("long.wav", say({"привет", "мир", "да", "нет", "привет", "мир"}));
    // Before the first chunk, and from inside the chunk loop after the first chunk.
    for (const bool early : {true, false}) {
        FileLog log;
        // The test keeps its own handle on the event, to see below that request_stop() raises the
        // very flag the task was built with.
        const Event stop = new_event();
        auto task =
            std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, stop, loaded_model());
        // The late stop uses a direct connection, so the slot runs on the emitting thread, inside
        // the emit, and the flag is up before the loop reaches its next chunk. A queued slot would
        // let the worker run ahead and report more chunks. The raw pointer is enough, because task
        // holds the object until the end of the pass.
        if (early)
            task->request_stop();
        else
            QObject::connect(
                task->signals_, &FileTranscribeSignals::progress, task->signals_,
                [t = task.get()](qint64, qint64) { t->request_stop(); }, Qt::DirectConnection);
        run_quietly(log, task);
        EXPECT_TRUE(stop->load());
        EXPECT_EQ(log.ends(), (std::vector<std::string>{"cancelled"})) << early;
        // An early stop comes before any report; the late one is asked for during the first
        // report, which is therefore counted: 0 or 1.
        EXPECT_EQ(log.progress.size(), early ? 0u : 1u);
    }
}

// Each block drives one cause of failure and checks how much of the message is fixed: all of it,
// its beginning, or only its shape.
TEST_F(WorkerTasks, FileTranscriptionFailures) {
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"да"}));
    const fs::path mp3 = testkit::home() / "speech.mp3";
    testkit::to_mp3(wav, mp3);
    const fs::path broken = testkit::home() / "broken.mp3";
    testkit::write_file(broken, "this is no audio at all");

    // No ffmpeg on the search path: the core's own message, without a kind.
    {
        const fs::path empty_bin = testkit::make_temp_dir("bin");
        // Covers both the direct call and the task, so they fail for the same reason. It is
        // confined to this block because the next one needs ffmpeg again.
        ScopedEnv path("PATH", empty_bin.string());
        std::string expected;
        // The expected text is taken from the core itself. If nothing is thrown it stays empty and
        // the assertion below stops the test; an exception of another type leaves the test body
        // and fails it.
        try {
            transcribe::TranscribeOptions o;
            o.model = loaded_model();
            transcribe::transcribe(mp3, o);
        } catch (const errors::StopRequest& stop) {
            expected = stop.message();
        }
        ASSERT_FALSE(expected.empty());
        FileLog log;
        run_quietly(log, std::make_shared<FileTranscribeTask>(mp3, "ru", std::nullopt, new_event(),
                                                              loaded_model()));
        // The full event list is compared, so this also shows that no progress was reported before
        // the failure.
        EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed " + expected}));
    }
    // ffmpeg refuses the file: the kind, then the decoder's reason.
    {
        FileLog log;
        run_quietly(log, std::make_shared<FileTranscribeTask>(broken, "ru", std::nullopt,
                                                              new_event(), loaded_model()));
        ASSERT_EQ(log.rx.events.size(), 1u);
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // What follows the prefix is ffmpeg's own wording and is left open.
        EXPECT_EQ(log.rx.events[0].rfind(
                      "failed TranscribeError: ffmpeg не смог прочитать broken.mp3: ", 0),
                  0u)
            << log.rx.events[0];
    }
    // A missing file.
    {
        FileLog log;
        run_quietly(log, std::make_shared<FileTranscribeTask>(testkit::home() / "none.wav", "ru",
                                                              std::nullopt, new_event(),
                                                              loaded_model()));
        ASSERT_EQ(log.ends().size(), 1u);
        EXPECT_EQ(log.ends()[0].rfind("failed ", 0), 0u);
        // Only the shape is checked here, a kind and a reason parted by a colon; neither text is
        // pinned.
        EXPECT_NE(log.ends()[0].find(": "), std::string::npos);
    }
}

TEST_F(WorkerTasks, FileTranscriptionAutoTriesEveryInstalledLanguage) {
    // Two languages are installed, which is where the two passes counted below come from.
    install_model(models::DOWNLOAD_MODEL_DIR(), "vosk-model-small-ru-0.22");
    install_model(models::DOWNLOAD_MODEL_DIR(), "vosk-model-small-en-us-0.15");
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"hello", "world"}));
    FileLog log;
    // The given model is left aside: each language loads its own.
    run_quietly(log, std::make_shared<FileTranscribeTask>(wav, "auto", std::nullopt, new_event(),
                                                          loaded_model()));
    EXPECT_EQ(log.ends(), (std::vector<std::string>{"finished"}));
    // Each language starts counting from the beginning again, so a drop in the done count marks a
    // new pass: 8000, 16000, 8000, 16000 drops once and gives 2. The speech has to span more than
    // one chunk, since 16000, 16000 would show no drop.
    int passes = 1;
    for (size_t i = 1; i < log.progress.size(); ++i)
        if (log.progress[i].first < log.progress[i - 1].first)
            ++passes;
    EXPECT_EQ(passes, 2);
    ASSERT_TRUE(log.result);
    // Only that a language was chosen is checked, not which one.
    ASSERT_TRUE(log.result->lang);
}

// Closing the window silences the task's signals but does not cut the recognition short.
TEST_F(WorkerTasks, FileTranscriptionWindowGoneRunsToItsEnd) {
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"привет", "мир"}));
    auto window = std::make_unique<Receiver>();
    int heard = 0;
    auto task =
        std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, new_event(), loaded_model());
    // These two slots have the window as their context, so Qt drops the connections when it is
    // destroyed, and heard can only grow while the window lives.
    QObject::connect(task->signals_, &FileTranscribeSignals::progress, window.get(),
                     [&](qint64, qint64) { ++heard; });
    QObject::connect(task->signals_, &FileTranscribeSignals::finished, window.get(),
                     [&](const transcribe::Result&) { ++heard; });
    // Atomic because the direct slot below counts on the emitting thread while the test reads the
    // value from its own.
    std::atomic<int> chunks{0};
    QObject::connect(
        task->signals_, &FileTranscribeSignals::progress, task->signals_,
        [&chunks](qint64, qint64) { ++chunks; }, Qt::DirectConnection);
    // The window is closed before the first chunk is reported.
    task->set_receiver(window.get());
    // The task was told of the window first and loses it before start(), so the run begins with a
    // receiver that is already gone.
    window.reset();
    testing::internal::CaptureStdout();
    start(task);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(heard, 0);
    // This connection does not depend on the window and is still alive, so zero means the signal
    // was not emitted at all, rather than emitted and not delivered.
    EXPECT_EQ(chunks.load(), 0);
    // The recognition still ran to its end: the core printed the whole text.
    EXPECT_NE(out.find("ривет"), std::string::npos) << out;
    // The first word is searched for without its first letter, so a capital at the start of the
    // text does not matter.
    EXPECT_NE(out.find("мир"), std::string::npos) << out;
}

// ---- Microphone test ---------------------------------------------------------------------

namespace {

// Runs one test to its end and hands back a copy of the events, since the receiver dies with this
// function. The slots are connected before the start so that the first result is not missed.
std::vector<std::string> run_mic_test(const std::shared_ptr<MicTestTask>& task) {
    Receiver rx;
    log_results(rx, task->signals_);
    start(task, &rx);
    drain();
    EXPECT_FALSE(rx.off_main_thread);
    return rx.events;
}

} // namespace

TEST_F(WorkerTasks, MicTestOfASilentMicrophone) {
    // Nothing plays: the microphone delivers zero samples.
    EXPECT_EQ(run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 1.0)),
              (std::vector<std::string>{"result Уровень сигнала: 0%"}));
    // With a model the same silence brings a second result: the level comes first, then the
    // verdict on the speech.
    EXPECT_EQ(run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 1.0, loaded_model())),
              (std::vector<std::string>{"result Уровень сигнала: 0%",
                                        "result Звук есть, но речь не распознана."}));
    // Both runs must have let go of the input by now; a stream left open would still be counted by
    // the sound server.
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

TEST_F(WorkerTasks, MicTestHearsAWord) {
    // Created before the task, so the word is already on its way when the microphone opens.
    testkit::Player player(say({"привет"}, 0.3));
    const auto events =
        run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 3.0, loaded_model()));
    EXPECT_TRUE(player.wait());
    // Stops the test before the indexing below could reach past a shorter list.
    ASSERT_EQ(events.size(), 2u);
    // A tone of peak 3000 out of 32768.
    EXPECT_EQ(events[0], "result Уровень сигнала: 9%");
    EXPECT_EQ(events[1], "result Услышано: «привет»");
}

TEST_F(WorkerTasks, MicTestWithoutAudioOrDevice) {
    // Zero and negative lengths are treated alike: one result, and no second one about speech
    // although a model is given.
    for (const double seconds : {0.0, -1.0})
        EXPECT_EQ(
            run_mic_test(std::make_shared<MicTestTask>(std::nullopt, seconds, loaded_model())),
            (std::vector<std::string>{"result Нет данных с микрофона."}));
    // An index that no device has. PortAudio's refusal must arrive as a single "failed" event with
    // the kind in front, and no level before it.
    const auto events = run_mic_test(std::make_shared<MicTestTask>(4242, 1.0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "failed PortAudioError: Invalid device [PaErrorCode -9996]");
}

// ---- Recording ---------------------------------------------------------------------------

namespace {

// Records what one MicTask emits. Text and level signals exist with and without a source, and the
// log keeps them apart by name, so a test can tell which form a take used.
struct TakeLog {
    Receiver rx;
    // Filled only by "finished"; a failed take leaves it empty.
    std::optional<transcribe::Capture> capture;
    std::vector<std::string> levels; // sources of the level readings
    std::vector<std::string> texts;  // "kind text[ source]" of the events

    // The context object may be another receiver than rx, and the slots then stop when that one
    // dies. Events are still added to rx, and this is captured, so the log has to outlive the
    // deliveries.
    void watch(MicTask& task, Receiver& to) {
        QObject::connect(task.signals_, &MicSignals::recognized, &to,
                         [this](const QString& k, const QString& t) {
                             texts.push_back(u8(k) + " " + u8(t));
                             rx.add("recognized");
                         });
        QObject::connect(task.signals_, &MicSignals::recognized_source, &to,
                         [this](const QString& k, const QString& t, const QString& s) {
                             texts.push_back(u8(k) + " " + u8(t) + " " + u8(s));
                             rx.add("recognized_source");
                         });
        // A level without a source gets its own name, which main() does not filter out, so it
        // would show up there as an unexpected event.
        QObject::connect(task.signals_, &MicSignals::level, &to,
                         [this](double) { rx.add("level"); });
        QObject::connect(task.signals_, &MicSignals::level_source, &to,
                         [this](double rms, const QString& s) {
                             // A reading is a share of full scale; each one is checked as it comes
                             // in.
                             EXPECT_GE(rms, 0.0);
                             EXPECT_LE(rms, 1.0);
                             levels.push_back(u8(s));
                             rx.add("level_source");
                         });
        QObject::connect(task.signals_, &MicSignals::finished, &to,
                         [this](const transcribe::Capture& c) {
                             capture = c;
                             rx.add("finished");
                         });
        QObject::connect(task.signals_, &MicSignals::failed, &to,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
    }
    void watch(MicTask& task) { watch(task, rx); }
    // Looks at the last event only, so anything arriving after an end makes this false again.
    // "failed" is matched by its beginning because the message follows it.
    bool ended() const {
        return !rx.events.empty() &&
               (rx.events.back() == "finished" || rx.events.back().rfind("failed", 0) == 0);
    }
    // Searches the texts of every kind, not just final ones, so it can turn true while the phrase
    // is still open.
    bool heard(const std::string& word) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](auto& t) { return t.find(word) != std::string::npos; });
    }
    // The events without the level readings.
    std::vector<std::string> main() const { return rx.without("level_source"); }
};

// The sink writes to its part_path, not to the given name. A test that needs that path has to copy
// it before moving the sink into a task.
std::unique_ptr<audio_sink::AudioSink> new_sink(const std::string& name) {
    return std::make_unique<audio_sink::AudioSink>(testkit::home() / name, 16000);
}

// Asks the loader itself why the loopback library is unavailable, so the tests need not hard-code
// a message. An empty string means that it did load.
std::string loopback_missing() {
    try {
        system_capture::_loopback_lib();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST_F(WorkerTasks, MicrophoneTakeFromStartToFinished) {
    testkit::Player player(say({"привет", "мир"}, 0.3));
    TakeLog log;
    auto sink = new_sink("mic_20260101_120000.wav");
    // Copied now, because the sink is moved into the task below and the pointer is null
    // afterwards.
    const fs::path part = sink->part_path;
    const Event stop = new_event();
    auto task =
        std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, new_event(), std::move(sink));
    log.watch(*task);
    start(task, &log.rx);
    // Stopped like the window does, once the last word was heard.
    ASSERT_TRUE(settle([&] { return log.heard("мир"); }));
    EXPECT_TRUE(player.wait());
    task->request_stop();
    EXPECT_TRUE(stop->load());
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(main.back(), "finished");
    // A take of the microphone alone reports its text without a source, while its levels are
    // tagged "mic".
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized");
    EXPECT_FALSE(log.levels.empty());
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "mic");
    // main() leaves the levels out, so this separate check is what shows that no reading came
    // after the end.
    EXPECT_EQ(log.rx.events.back(), "finished");
    EXPECT_FALSE(log.rx.off_main_thread);
    // The phrases closed, with word timings; the last final came before finished.
    ASSERT_TRUE(log.capture);
    EXPECT_EQ(log.texts.back().rfind("final ", 0), 0u);
    EXPECT_FALSE(log.capture->segments.empty());
    EXPECT_FALSE(log.capture->timed.empty());
    EXPECT_GT(log.capture->audio_s, 0.0);
    ASSERT_TRUE(task->capture);
    // The task keeps the same capture that it sent with the signal.
    EXPECT_EQ(*task->capture, *log.capture);
    // The recording is complete in its ".part" file, which the take left where it was.
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    const testkit::WavData wav = testkit::read_wav(part);
    EXPECT_EQ(wav.rate, 16000);
    // 32000 is 16000 samples a second at two bytes each, so 48000 bytes make 1.5 s. The length
    // must match exactly: a block recognised but not written, or the reverse, would show here.
    EXPECT_DOUBLE_EQ(static_cast<double>(wav.pcm.size()) / 32000.0, log.capture->audio_s);
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

// A take handed a device setting resolves it on its own thread before it opens the input; a
// setting that names no input (a microphone gone since it was saved) leaves the default one,
// which hears the words, as a device list would.
TEST_F(WorkerTasks, ATakeResolvesItsDeviceSettingOrRecordsTheDefaultMicrophone) {
    // Supplies a setting that is known to name a real input; the second setting matches no device.
    const std::optional<int> usual = devices::default_input_device();
    ASSERT_TRUE(usual) << "the sound server offers no default input";
    for (const std::string& setting : {std::to_string(*usual), std::string("нет такого")}) {
        SCOPED_TRACE(setting);
        // Each pass needs a player of its own, since a take hears only what plays while it is
        // running.
        testkit::Player player(say({"да"}, 0.3));
        TakeLog log;
        auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event());
        // Has to be set before start(), as the worker thread reads it from then on.
        task->device_setting = setting;
        log.watch(*task);
        start(task, &log.rx);
        ASSERT_TRUE(settle([&] { return log.heard("да"); }));
        EXPECT_TRUE(player.wait());
        task->request_stop();
        ASSERT_TRUE(settle([&] { return log.ended(); }));
        drain();
        EXPECT_EQ(log.rx.events.back(), "finished");
    }
}

TEST_F(WorkerTasks, OtherSourceTextRecordsTheMicrophoneUnderThatName) {
    TakeLog log;
    // The source text is none of "mic", "system" or "both"; such a take records the microphone and
    // uses the text as the label of its levels. It has no sink either.
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          nullptr, "dictation");
    log.watch(*task);
    start(task, &log.rx);
    // Nothing is played, so the test waits for level readings instead of words.
    ASSERT_TRUE(settle([&] { return log.levels.size() >= 2; }));
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    EXPECT_EQ(log.rx.events.back(), "finished");
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "dictation");
    // Without a sink there is no recording to point to, yet the capture still counts the audio
    // heard.
    EXPECT_EQ(task->part_path, std::nullopt);
    EXPECT_GT(log.capture->audio_s, 0.0);
}

TEST_F(WorkerTasks, TakeStoppedBeforeItBeganReadsNothing) {
    TakeLog log;
    const Event stop = new_event();
    // Raised before the start, so the outcome does not depend on how fast the worker gets going.
    stop->store(true);
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, nullptr,
                                          new_sink("mic_a.wav"));
    log.watch(*task);
    start(task, &log.rx);
    drain();
    // The full list is compared, so not even one level reading may appear.
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"finished"}));
    ASSERT_TRUE(log.capture);
    EXPECT_EQ(log.capture->audio_s, 0.0);
    // Nothing was written, so there is no recording.
    EXPECT_EQ(task->part_path, std::nullopt);
    // Creating the sink is not enough to leave a file behind; that takes a write.
    EXPECT_FALSE(fs::exists(testkit::home() / "mic_a.wav.part"));
}

// A take of system audio alone does not fall back to the microphone: the loader's message is its
// only event.
TEST_F(WorkerTasks, SystemAudioTakeWithoutLoopbackFails) {
    const std::string missing = loopback_missing();
    // The test makes sense only where the loopback library cannot be loaded, so it stops here
    // otherwise.
    ASSERT_FALSE(missing.empty());
    TakeLog log;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          new_sink("system_a.wav"), "system");
    log.watch(*task);
    start(task, &log.rx);
    drain();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed SystemCaptureError: " + missing}));
    EXPECT_EQ(task->part_path, std::nullopt);
}

TEST_F(WorkerTasks, CombinedTakeGoesOnWithTheMicrophoneWhenSystemAudioFails) {
    testkit::Player player(say({"да"}, 0.3));
    TakeLog log;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), new_event(),
                                          new_sink("system_b.wav"), "both");
    log.watch(*task);
    start(task, &log.rx);
    ASSERT_TRUE(settle([&] { return log.heard("да"); }));
    EXPECT_TRUE(player.wait());
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_GE(main.size(), 2u);
    // A take of both sources names the source with each text, even when only one of them delivers.
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized_source");
    for (const auto& t : log.texts)
        EXPECT_EQ(t.substr(t.size() - 4), " mic") << t;
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "mic");
    // The system side's failure is held back until the take ends: it comes after all the texts and
    // stands in place of "finished".
    EXPECT_EQ(main.back().rfind("failed SystemCaptureError: ", 0), 0u) << main.back();
    EXPECT_NE(main.back().find(loopback_missing()), std::string::npos) << main.back();
    // Only the system side writes the recording.
    EXPECT_EQ(task->part_path, std::nullopt);
}

// A take whose window disappears ends by itself, sends no closing signal and keeps what it
// recorded.
TEST_F(WorkerTasks, WindowGoneDuringATakeKeepsTheRecording) {
    testkit::Player player(say({"нет", "да", "нет"}, 0.3));
    // A plain pointer, because deleteLater() below destroys the object; a smart pointer would
    // delete it a second time.
    auto window = new Receiver;
    TakeLog witness;
    auto sink = new_sink("mic_b.wav");
    const fs::path part = sink->part_path;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          std::move(sink));
    // The witness is connected on its own and is not the receiver given to start(), so it outlives
    // the window and would still see a closing signal.
    witness.watch(*task);
    // Closes the window on the first level reading, when the take is surely under way.
    // deleteLater() puts the deletion off until the event loop runs, so the slot does not destroy
    // its own context, and repeated calls do no harm.
    QObject::connect(task->signals_, &MicSignals::level_source, window,
                     [window](double, const QString&) { window->deleteLater(); });
    start(task, window);
    // No stop: the take ends by itself at the next event's failed emit.
    const bool ended = settle([] { return wait_for_tasks(0); });
    // Stops a take that did not end by itself, so that drain() is not left waiting for it. The
    // verdict is checked only after the clean-up.
    if (!ended)
        task->request_stop();
    drain();
    player.wait();
    EXPECT_TRUE(ended);
    // Texts and levels may have come through before the window went; only the two closing signals
    // are ruled out.
    for (const auto& e : witness.rx.events)
        EXPECT_TRUE(e != "finished" && e.rfind("failed", 0) != 0) << e;
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    EXPECT_FALSE(testkit::read_wav(part).pcm.empty());
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

TEST_F(WorkerTasks, RecordingThatCannotBeClosedStillFinishes) {
    // The ".part" file is a pipe: blocks go through, but the header cannot be rewritten.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto sink = new_sink("mic_c.wav");
    const fs::path part = sink->part_path;
    // Opening the path through this link opens the write end of the pipe, so the sink takes it for
    // its file.
    fs::create_symlink("/proc/self/fd/" + std::to_string(fds[1]), part);
    // Small enough to fit in the pipe's buffer. Nobody reads the other end, and a full pipe would
    // block the write.
    const std::string block(100, '\x01');
    sink->write(block);
    // Confirms the set-up before the task gets the sink: the first block passed, the second one
    // already meets the failing header.
    EXPECT_THROW(sink->write(block), std::system_error);
    const Event stop = new_event();
    // The take is stopped in advance, so closing the sink is all that is left for it to do.
    stop->store(true);
    TakeLog log;
    auto task =
        std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, nullptr, std::move(sink));
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    // Closed only after the task is done. Without a reader, a write to the pipe would raise
    // SIGPIPE and could end the whole process.
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"finished"}));
    // The path exists, but a recording that could not be closed is not offered as one.
    EXPECT_EQ(task->part_path, std::nullopt);
    EXPECT_EQ(out.rfind("[запись] не удалось закрыть " + part.string() + ": ", 0), 0u) << out;
    // Exactly one line: the failure is reported once and nothing else is printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// ---- System audio through a loopback stand-in --------------------------------------------

namespace {

using orthavel::testkit::LoudspeakerLoopback;

class WorkerLoopback : public WorkerTasks {
protected:
    void SetUp() override {
        WorkerTasks::SetUp();
        // Hands over a plain pointer to a member of this fixture, so it is valid only while the
        // fixture lives.
        transcribe::_set_loopback_for_tests(&_variant);
    }
    void TearDown() override {
        WorkerTasks::TearDown();
        transcribe::_set_loopback_for_tests(nullptr);
    }
    LoudspeakerLoopback _variant;
};

} // namespace

TEST_F(WorkerLoopback, SystemAudioTakeReportsWithoutSourceButTagsItsLevels) {
    testkit::Player player(say({"hello", "world"}, 0.3));
    TakeLog log;
    auto sink = new_sink("system_20260101_120000.wav");
    const fs::path part = sink->part_path;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), new_event(),
                                          std::move(sink), "system");
    log.watch(*task);
    start(task, &log.rx);
    // Waits for the last word played, so that the stop does not cut off the speech.
    ASSERT_TRUE(settle([&] { return log.heard("world"); }));
    EXPECT_TRUE(player.wait());
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_GE(main.size(), 2u);
    EXPECT_EQ(main.back(), "finished");
    // A single source needs no name in its texts, unlike a take of both; only the levels carry
    // "system".
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized");
    EXPECT_FALSE(log.levels.empty());
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "system");
    ASSERT_TRUE(log.capture);
    EXPECT_GT(log.capture->audio_s, 0.0);
    // Here the system side has audio to write, so the take leaves its recording in the ".part"
    // file.
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    EXPECT_FALSE(testkit::read_wav(part).pcm.empty());
}
