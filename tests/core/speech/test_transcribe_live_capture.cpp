// Live recognition of real captured audio: the microphone hearing the virtual loudspeaker, the
// console lines and Ctrl+C, the combined recording, and system audio through a loopback stand-in.
#include "orthavel/core/speech/transcribe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/text/errors.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/live_fixture.h"
#include "support/loudspeaker_loopback.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/wav.h"

using namespace live_fixture;

// ---- Real captured audio ---------------------------------------------------------------

namespace {

// Tests compare this text in full: alone when the system stream throws it, and after
// "SystemCaptureError: " when a combined recording reports it.
const char* const LOOPBACK_MISSING_TEXT =
    "Запись системного звука недоступна: для неё нужна библиотека PortAudio с поддержкой "
    "WASAPI loopback (portaudio.dll), которая работает только в Windows. Установите "
    "программу в Windows или выберите микрофон.";

using orthavel::testkit::ConsoleCapture;

// Standard output's descriptor pointed elsewhere (a terminal or not) for a while.
class StdoutRedirect {
public:
    // The current target of descriptor 1 is duplicated before anything changes. Flushing ahead of
    // dup2 sends text already buffered to the old target. The descriptor passed in stays the
    // caller's to close.
    explicit StdoutRedirect(int fd) : _saved(dup(1)) {
        std::fflush(stdout);
        dup2(fd, 1);
    }
    // The same steps backwards: flush into the temporary target, put the saved one back, then drop
    // the duplicate so that descriptors do not pile up.
    ~StdoutRedirect() {
        std::fflush(stdout);
        dup2(_saved, 1);
        close(_saved);
    }

private:
    int _saved;
};

// Shared ground for tests in which a kit::Player plays speech and the recogniser records it
// through the sound server. Time is real here, so tests compare finals and block counts rather
// than the exact run of partials.
class LiveCapture : public kit::RecognitionTest {
protected:
    // Two words a second and a half apart, then silence enough to close the last phrase.
    static std::vector<kit::Segment> two_words(double gap = 1.5) {
        // The Ctrl+C tests pass a gap of 3.0 s, which leaves time to stop the take before "high"
        // is played.
        std::vector<kit::Segment> script = say({"low", "high"}, 0.5, 0.4, gap);
        script.push_back(kit::silence(1.0));
        return script;
    }

    // Blocks after which a test gives up waiting for what it expects (about 20 s).
    static constexpr int GIVE_UP_BLOCKS = 54;

    // Gives the name of the thread that calls it, so it has to be called inside the callback under
    // test. The kernel ends the name with a newline, which is why the expected names end in "\n".
    static std::string read_comm() { return kit::read_file("/proc/thread-self/comm"); }

    // Waits (up to about 5 s) for the server to see no recording open.
    static bool recordings_closed() {
        // 200 tries 25 ms apart make the 5 s. Polling lets a test pass as soon as the server has
        // noticed the closing.
        for (int i = 0; i < 200; ++i) {
            if (kit::SoundServer::open_recordings() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

// Keeps the order of delivery. Partials depend on where the block borders fall in the played
// sound, so tests on real audio compare the finals instead.
std::vector<std::string> finals_of(const std::vector<SpeechEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == tr::FINAL)
            out.push_back(e.text);
    return out;
}

// Pulls a combined recording one side of which fails: stops once "high" has closed, and
// gives the events and the failure the stream ends with (empty when it ends without one).
struct Pulled {
    std::vector<SpeechEvent> events;
    std::string failure;
};
// The flag must be the one given to the stream. Events are stored as they come, so those delivered
// before the failure survive it; an exception of another type goes on to the test.
Pulled pull_until_high(tr::EventStream& stream, tr::StopFlag& stop) {
    Pulled out;
    try {
        while (auto e = stream.next()) {
            out.events.push_back(*e);
            if (e->kind == tr::FINAL && e->text == "high")
                stop = true;
        }
    } catch (const orthavel::system_capture::SystemCaptureError& e) {
        out.failure = e.what();
    }
    return out;
}

// What the console wrapper writes for these events (standard output not a terminal).
std::string console_lines(const std::vector<SpeechEvent>& events) {
    // A partial returns to the start of the line and erases it before writing, and a final starts
    // on a new line. A partial and a final "low" give "\r\x1b[K(... low ..)\nlow\n".
    std::string out;
    for (const auto& e : events)
        out += e.kind == tr::FINAL ? "\n" + e.text + "\n" : "\r\x1b[K(... " + e.text + " ..)";
    return out;
}

} // namespace

TEST_F(LiveCapture, MicrophoneHearsTheLoudspeaker) {
    const std::optional<int> device = orthavel::devices::resolve_device("pulse");
    ASSERT_TRUE(device.has_value());
    tr::StopFlag stop{false};
    Capture cap;
    int levels = 0;
    orthavel::audio_sink::AudioSink sink(kit::home() / "rec" / "mic_take.wav", tr::SAMPLE_RATE);
    // The level callback runs once per recorded block, so it serves as the clock: the 55th block,
    // after about 20 s, stops a take in which "high" was never recognised.
    auto stream = tr::iter_mic(loaded_model(), {.device = device,
                                                .stop_event = &stop,
                                                .on_level =
                                                    [&](double) {
                                                        if (++levels > GIVE_UP_BLOCKS)
                                                            stop = true;
                                                    },
                                                .words = true,
                                                .capture = &cap,
                                                .sink = &sink});
    // Making the stream opens no device; the first next() does. Playback starts after this check
    // so that it does not run ahead of the recording for long.
    EXPECT_EQ(kit::SoundServer::open_recordings(), 0);
    kit::Player player(two_words());
    std::vector<SpeechEvent> events;
    while (auto e = stream->next()) {
        events.push_back(*e);
        if (e->kind == tr::FINAL && e->text == "high")
            stop = true;
    }
    EXPECT_TRUE(player.wait());
    EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), partial("low"));
    for (const auto& e : events)
        EXPECT_EQ(e.source, "mic");
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low", "high"}));
    // Capture, level callback and sink must agree on the number of blocks, whatever that number
    // turns out to be on this run.
    EXPECT_EQ(cap.audio_s, 0.375 * levels);
    EXPECT_EQ(cap.words, 2);
    // Closing hands back the path of the recorded file, or nothing when no sound was written. The
    // file is read after that, when its contents are complete.
    const auto part = sink.close();
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(kit::read_wav(*part).pcm.size(), BLOCK_BYTES * static_cast<std::size_t>(levels));
    EXPECT_TRUE(recordings_closed());
}

TEST_F(LiveCapture, AbandonedMicrophoneIsReleasedAtOnce) {
    tr::StopFlag stop{false};
    Capture cap;
    kit::Player player(two_words());
    {
        auto stream = tr::iter_mic(loaded_model(), {.stop_event = &stop, .capture = &cap});
        EXPECT_EQ(stream->next(), partial("low"));
        // The recording is open between requests, while the caller holds the stream. Destroying
        // the stream in the middle of the phrase must close it without a further next().
        EXPECT_EQ(kit::SoundServer::open_recordings(), 1);
    }
    EXPECT_TRUE(recordings_closed());
    EXPECT_TRUE(cap.segments.empty()); // no flush
    player.wait();
}

TEST_F(LiveCapture, StopBeforeTheFirstRequestOpensAndClosesOnly) {
    // The flag is up from the start, so the first request must end without handling a block and
    // leave no recording open behind it.
    tr::StopFlag stop{true};
    Capture cap;
    int levels = 0;
    auto stream =
        tr::iter_mic(loaded_model(),
                     {.stop_event = &stop, .on_level = [&](double) { ++levels; }, .capture = &cap});
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(cap.audio_s, 0.0);
    EXPECT_EQ(kit::SoundServer::open_recordings(), 0);
}

TEST_F(LiveCapture, PausedMicrophoneHearsNothing) {
    tr::StopFlag stop{false};
    tr::StopFlag pause{true};
    Capture cap;
    int levels = 0;
    std::unique_ptr<kit::Player> player;
    std::thread stopper;
    auto stream = tr::iter_mic(loaded_model(), {.stop_event = &stop,
                                                .pause_event = &pause,
                                                .on_level = [&](double) { ++levels; },
                                                .capture = &cap});
    player = std::make_unique<kit::Player>(two_words());
    // next() blocks the main thread for the whole take, so another thread has to raise the flag.
    // It waits for playback to end, which means both words are played while the pause is on.
    stopper = std::thread([&] {
        player->wait();
        stop = true;
    });
    EXPECT_EQ(stream->next(), std::nullopt);
    // Joined before the checks and before the player and the flag it uses go out of scope.
    stopper.join();
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(cap.audio_s, 0.0);
    EXPECT_TRUE(cap.segments.empty());
}

TEST_F(LiveCapture, MissingAudioLibraryStopsTheRequest) {
    namespace pa = orthavel::portaudio_lib;
    // A library name that cannot be loaded. The stream below is still created without an error,
    // because loading waits for the first request.
    pa::_set_library_file_for_tests("libportaudio-missing.so.2");
    auto stream = tr::iter_mic(loaded_model());
    try {
        stream->next();
        // ADD_FAILURE lets the test run on, where FAIL would return from it and leave the wrong
        // library name in place for later tests.
        ADD_FAILURE() << "no stop request";
    } catch (const std::nested_exception& nested) {
        // The loader's own error travels with it.
        EXPECT_THROW(nested.rethrow_nested(), orthavel::dynlib::LibraryMissing);
        try {
            // The exception was thrown with a nested one, so the same object is both a
            // std::nested_exception and a StopRequest. Rethrowing it lets the second handler see
            // the other side.
            throw;
        } catch (const errors::StopRequest& e) {
            EXPECT_EQ(e.message(),
                      "Для записи с микрофона нужен компонент захвата звука PortAudio. "
                      "Установите его: sudo apt install libportaudio2");
        }
    }
    EXPECT_EQ(stream->next(), std::nullopt);
    // Puts the real name back, then checks that the earlier failure was not remembered: the
    // library must load now.
    pa::_set_library_file_for_tests(pa::LIBRARY_FILE);
    EXPECT_NO_THROW(pa::api());
}

TEST_F(LiveCapture, SystemAudioIsUnavailableHere) {
    // A device is named, yet the error speaks of the missing loopback support and not of the
    // device.
    auto stream = tr::iter_system(loaded_model(), {.device = std::string("speakers")});
    try {
        stream->next();
        ADD_FAILURE() << "no error";
    } catch (const orthavel::system_capture::SystemCaptureError& e) {
        EXPECT_STREQ(e.what(), LOOPBACK_MISSING_TEXT);
    }
    EXPECT_EQ(stream->next(), std::nullopt);

    ConsoleCapture out;
    Capture cap;
    // The console wrapper must pass the same error on before it prints anything or touches the
    // caller's capture.
    EXPECT_THROW(tr::transcribe_system(loaded_model(), {.capture = &cap}),
                 orthavel::system_capture::SystemCaptureError);
    EXPECT_EQ(out.out(), "");
    EXPECT_EQ(cap, Capture{});
}

// ---- Console -----------------------------------------------------------------------------

TEST_F(LiveCapture, ConsoleLinesAndResult) {
    // Stopped by the final "high", or by the 21st other event if that final never comes.
    tr::StopFlag stop{false};
    Capture cap;
    std::vector<SpeechEvent> events;
    std::string result;
    const int devnull = open("/dev/null", O_WRONLY);
    {
        // Sends descriptor 1 to a target that is not a terminal, so the expected lines do not
        // depend on where the tests are run.
        StdoutRedirect not_a_terminal(devnull);
        ConsoleCapture out;
        kit::Player player(two_words());
        int seen = 0;
        result = tr::transcribe_mic(
            loaded_model(), {.stop_event = &stop,
                             .on_event =
                                 [&](const SpeechEvent& e) {
                                     // Called before the event is printed.
                                     EXPECT_EQ(out.out(), console_lines(events));
                                     // Added after the comparison above, so that the comparison
                                     // covers earlier events and proves the callback runs ahead of
                                     // the printing.
                                     events.push_back(e);
                                     if ((e.kind == tr::FINAL && e.text == "high") || ++seen > 20)
                                         stop = true;
                                 },
                             .words = true,
                             .capture = &cap});
        player.wait();
        EXPECT_EQ(out.out(), console_lines(events));
    }
    // Closed once the redirect is gone; the duplicate on descriptor 1 was separate from this one.
    close(devnull);
    EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"}));
    // The returned text is the finals joined with a space, without the capitals and full stops
    // that post-processing adds.
    EXPECT_EQ(result, "low high");
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low", "high"}));
}

TEST_F(LiveCapture, CtrlCEndsTheTakeWithThePendingPhrase) {
    // Static so that the handler can reach it without a capture: a lambda that captures cannot
    // become the plain function pointer sigaction needs. Atomic because a signal handler changes
    // it.
    static std::atomic<int> ours{0};
    struct sigaction previous {};
    struct sigaction mine {};
    mine.sa_handler = [](int) { ++ours; };
    sigemptyset(&mine.sa_mask);
    // Installed before the take, so the test can tell whether transcribe_mic replaces this handler
    // and puts it back.
    sigaction(SIGINT, &mine, &previous);

    std::vector<SpeechEvent> events;
    std::string result;
    {
        ConsoleCapture out;
        // With 3 s between the words, "high" has not been played when the signal comes at the
        // first event, so it must be missing from the result.
        kit::Player player(two_words(3.0));
        result = tr::transcribe_mic(loaded_model(), {.on_event = [&](const SpeechEvent& e) {
                                        events.push_back(e);
                                        // raise() returns after the handler has run, so the
                                        // interruption is already noted when the callback ends.
                                        // The open phrase then goes through the flush, which gives
                                        // one partial and one final.
                                        if (events.size() == 1)
                                            raise(SIGINT); // Ctrl+C while "low" is spoken
                                    }});
        player.wait();
        EXPECT_EQ(out.out(), console_lines(events));
    }
    EXPECT_EQ(events, (std::vector<SpeechEvent>{partial("low"), final_("low")}));
    EXPECT_EQ(result, "low");

    // The handler of before is back.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    // Zero shows that the signal during the take went to the handler of transcribe_mic. The raise
    // below then reaches this test's handler, so restoring it really took effect.
    EXPECT_EQ(ours.load(), 0);
    raise(SIGINT);
    EXPECT_EQ(ours.load(), 1);
    // Puts back what was installed before the test, so that later tests do not run with this
    // counter as their Ctrl+C handler.
    sigaction(SIGINT, &previous, nullptr);
}

TEST_F(LiveCapture, CtrlCWhileWaitingForAudio) {
    std::vector<SpeechEvent> events;
    std::thread signaller;
    ConsoleCapture out;
    // After the final "low" comes a long silence, in which the loop has nothing to deliver and
    // waits in its reads when the signal arrives.
    kit::Player player(two_words(3.0));
    const std::string result =
        tr::transcribe_mic(loaded_model(), {.on_event = [&](const SpeechEvent& e) {
                               events.push_back(e);
                               // The signal is sent to the process from another thread, so the
                               // callback can return and the take can go back to waiting for
                               // audio, unlike raise() in the test above.
                               if (e.kind == tr::FINAL)
                                   signaller = std::thread([] { kill(getpid(), SIGINT); });
                           }});
    signaller.join();
    player.wait();
    // Silence had already closed "low", so the interruption must not deliver it a second time.
    EXPECT_EQ(finals_of(events), std::vector<std::string>{"low"});
    EXPECT_EQ(result, "low");
}

TEST(ConsoleLine, ErasedOnATerminalOnly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // A pipe is not a terminal, so clearing the line has to write nothing.
        StdoutRedirect pipe_out(fds[1]);
        ConsoleCapture out;
        tr::_clear_line();
        EXPECT_EQ(out.out(), "");
    }
    for (int fd : fds)
        close(fd);

    // A container or a service account may have no pseudo-terminals at all.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened after both grantpt and unlockpt have succeeded. A failure at any
    // step gives -1 through the short circuit, and O_NOCTTY keeps the test from gaining a
    // controlling terminal.
    const int slave = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                          ? open(ptsname(master), O_RDWR | O_NOCTTY)
                          : -1;
    if (slave < 0) {
        // Copied before close(), which may change errno and so hide the real reason.
        const std::string reason = std::strerror(errno);
        if (master >= 0)
            close(master);
        GTEST_SKIP() << "no pseudo-terminal can be opened here: " << reason;
    }
    {
        StdoutRedirect terminal(slave);
        ConsoleCapture out;
        // Descriptor 1 is the one thing that differs from the pipe case, so it decides whether the
        // erasing sequence is written; the text itself goes to the captured output.
        tr::_clear_line();
        EXPECT_EQ(out.out(), "\r\x1b[K");
    }
    close(slave);
    close(master);
}

TEST_F(LiveCapture, MicrophoneEntryPointWritesTheTranscript) {
    tr::StopFlag stop{false};
    // The test does not create the two folders above the file; the transcript must reach it all
    // the same.
    const fs::path output = kit::home() / "out" / "deep" / "take.txt";
    std::optional<tr::Result> result;
    {
        ConsoleCapture out;
        kit::Player player(two_words());
        // Watches the printed text because transcribe blocks the main thread. The newlines around
        // "high" match the line of a final and not the partial "(... high ..)". 800 waits of 25 ms
        // give up after about 20 s.
        std::thread stopper([&] {
            // Stops once the last phrase has been printed.
            for (int i = 0; i < 800 && out.out().find("\nhigh\n") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            stop = true;
        });
        // No input file means the microphone. The model is passed in ready, so none has to be
        // found on disk.
        result = tr::transcribe(
            std::nullopt,
            {.model = loaded_model(), .output = output, .words = true, .stop_event = &stop});
        stopper.join();
        player.wait();
        const std::string text = out.out();
        const std::string listening =
            "Слушаю микрофон. Говорите. Ctrl+C — остановка и сохранение.\n";
        EXPECT_TRUE(text.starts_with(listening)) << text;
        // The number of partials for "low" can vary, so the start and the end are checked and the
        // middle is left open. A blank line parts the last final from the message about the saved
        // file.
        EXPECT_TRUE(text.ends_with(
            "\nlow\n\r\x1b[K(... high ..)\nhigh\n\nСохранено: " + output.string() + "\n"))
            << text;
    }
    ASSERT_TRUE(result.has_value());
    // Post-processing shapes the text of the result and of the file, while segments keep the words
    // as recognised.
    EXPECT_EQ(result->text, "Low. High.");
    EXPECT_EQ(result->segments, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(result->lang, std::optional<std::string>("ru"));
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->timed.size(), 2u);
    EXPECT_EQ(result->avg_conf, 1.0);
    EXPECT_GT(result->audio_s, 3.0);
    Capture c;
    c.timed = result->timed;
    // The marks must be what a Capture holding the same timed words would write, so they are
    // rebuilt here rather than spelled out.
    EXPECT_EQ(result->marks, c.timed_text());
    EXPECT_EQ(kit::read_file(output), "Low. High.\n");
}

TEST_F(LiveCapture, UnknownPostProcessingFailsBeforeTheMicrophoneOpens) {
    try {
        // The mode is judged first: the error names the unknown mode and says nothing of the model
        // folder, which the test never creates.
        tr::transcribe(std::nullopt, {.model_dir = std::vector<fs::path>{kit::home() / "none"},
                                      .postprocess = "fancy"});
        FAIL() << "no error";
    } catch (const orthavel::config::ConfigError& e) {
        EXPECT_STREQ(e.what(), "Неизвестный режим постобработки: 'fancy'. Допустимо: "
                               "heuristic, off");
    }
    EXPECT_EQ(kit::SoundServer::open_recordings(), 0);
}

// ---- Microphone and system audio at once ---------------------------------------------------

TEST_F(LiveCapture, CombinedRecordingGoesOnWithoutTheSystemSide) {
    tr::StopFlag stop{false};
    Capture cap;
    // The callback runs on a worker thread while this thread pulls events, so the list of levels
    // needs a lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> levels; // source, thread name
    orthavel::audio_sink::AudioSink sink(kit::home() / "system_take.wav", tr::SAMPLE_RATE);
    auto stream = tr::iter_both(loaded_model(), {.stop_event = &stop,
                                                 .on_level =
                                                     [&](double, const std::string& source) {
                                                         std::lock_guard lock(mutex);
                                                         levels.emplace_back(source, read_comm());
                                                         if (levels.size() > GIVE_UP_BLOCKS)
                                                             stop = true;
                                                     },
                                                 .words = true,
                                                 .capture = &cap,
                                                 .sink = &sink});
    kit::Player player(two_words());
    const auto [events, failure] = pull_until_high(*stream, stop);
    // The system side fails at the start, but its error is held until the microphone side has
    // ended. The text is the kind of the error, a colon and its message.
    EXPECT_EQ(failure, std::string("SystemCaptureError: ") + LOOPBACK_MISSING_TEXT);
    player.wait();
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"}));
    for (const auto& e : events)
        EXPECT_EQ(e.source, "mic");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(levels.empty());
    // Sound levels must come from the microphone side alone, each reported on that side's own
    // named thread.
    for (const auto& [source, thread] : levels) {
        EXPECT_EQ(source, "mic");
        EXPECT_EQ(thread, "talvoria-mic\n");
    }
    // The caller's capture holds the microphone side; the recording only the system side.
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(cap.audio_s, 0.375 * static_cast<double>(levels.size()));
    EXPECT_EQ(cap.words, 2);
    // Nothing was written to the sink, so closing it gives no file: microphone sound must not slip
    // into a recording meant for the system side.
    EXPECT_EQ(sink.close(), std::nullopt);
    EXPECT_TRUE(recordings_closed());
}

TEST_F(LiveCapture, CombinedRecordingNeverPulledStartsNothing) {
    tr::StopFlag stop{false};
    { auto stream = tr::iter_both(loaded_model(), {.stop_event = &stop}); }
    // A stream that was never pulled has no workers to end, so destroying it leaves the caller's
    // flag alone. Once it has been pulled, as in the next test, destroying it raises the flag.
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(kit::SoundServer::open_recordings(), 0);
}

TEST_F(LiveCapture, CombinedRecordingAbandonedStopsAndFencesItsWorkers) {
    tr::StopFlag stop{false};
    // Atomic because the callback adds to it on worker threads while this thread reads it.
    std::atomic<int> levels{0};
    kit::Player player(two_words());
    {
        auto stream = tr::iter_both(
            loaded_model(),
            {.stop_event = &stop, .on_level = [&](double, const std::string&) { ++levels; }});
        EXPECT_EQ(stream->next(), partial("low"));
    }
    EXPECT_TRUE(stop.load());
    // Read after the stream is destroyed but while the sound is still playing. A worker left
    // running would go on hearing blocks and raise the count before the last check.
    const int at_end = levels.load();
    EXPECT_TRUE(recordings_closed());
    player.wait();
    EXPECT_EQ(levels.load(), at_end);
}

TEST_F(LiveCapture, CombinedRecordingWithBothSidesFailingEndsWithoutAStop) {
    namespace pa = orthavel::portaudio_lib;
    pa::_set_library_file_for_tests("libportaudio-missing.so.2");
    Capture cap;
    // No stop flag is given, so the stream has to end by itself once neither side can go on.
    auto stream = tr::iter_both(loaded_model(), {.capture = &cap});
    try {
        stream->next();
        ADD_FAILURE() << "no error";
    } catch (const orthavel::system_capture::SystemCaptureError& e) {
        const std::string text = e.what();
        // The two workers fail independently, so either error may be the one thrown. The loader's
        // message is matched by its kind alone, the loopback message in full.
        const bool mic_first = text.starts_with("LibraryMissing: ");
        const bool system_first =
            text == std::string("SystemCaptureError: ") + LOOPBACK_MISSING_TEXT;
        EXPECT_TRUE(mic_first || system_first) << text;
    }
    pa::_set_library_file_for_tests(pa::LIBRARY_FILE);
    EXPECT_EQ(cap, Capture{});
}

TEST_F(LiveCapture, CombinedRecordingStoppedBeforeTheFirstPull) {
    // Even with the flag already up, the missing loopback is reported and not hidden by the stop.
    // With a working loopback the same start ends without an error.
    tr::StopFlag stop{true};
    Capture cap;
    auto stream = tr::iter_both(loaded_model(), {.stop_event = &stop, .capture = &cap});
    EXPECT_THROW(stream->next(), orthavel::system_capture::SystemCaptureError);
    EXPECT_EQ(cap.audio_s, 0.0);
    EXPECT_TRUE(cap.segments.empty());
    EXPECT_TRUE(recordings_closed());
}

TEST(FailureText, KindAndMessage) {
    // Takes the error by value with its own type, so make_exception_ptr stores that exact type and
    // the kind is not lost to a base class.
    auto text_of = [](auto error) { return tr::_failure_text(std::make_exception_ptr(error)); };
    // A StopRequest carries a message meant for the user, so it stands without a kind in front.
    EXPECT_EQ(text_of(errors::StopRequest("only this")), "only this");
    EXPECT_EQ(text_of(orthavel::system_capture::SystemCaptureError("no loopback")),
              "SystemCaptureError: no loopback");
    EXPECT_EQ(text_of(std::runtime_error("plain")), "RuntimeError: plain");
    // The expected text is built from what() of an equal error, so the test does not depend on how
    // the code is worked into the message.
    EXPECT_EQ(text_of(orthavel::portaudio_lib::PortAudioError("Invalid device", -9996)),
              std::string("PortAudioError: ") +
                  orthavel::portaudio_lib::PortAudioError("Invalid device", -9996).what());
    try {
        try {
            throw std::runtime_error("cause");
        } catch (...) {
            // What is thrown is a library type derived from SystemCaptureError, and it must still
            // be named as such. The text covers the outer error; the cause is left out.
            std::throw_with_nested(orthavel::system_capture::SystemCaptureError("wrapped"));
        }
    } catch (...) {
        EXPECT_EQ(tr::_failure_text(std::current_exception()), "SystemCaptureError: wrapped");
    }
    // A thrown int is not a std::exception and has no message, so a general text takes its place.
    EXPECT_EQ(text_of(42), "Exception: unknown error");
}

// ---- System audio through a loopback stand-in ------------------------------------------------

namespace {

using orthavel::testkit::LoudspeakerLoopback;

// Gives the recogniser a loopback that hears the virtual loudspeaker, so the system side works
// here too. The pointer to it is global state: it is set before each test and cleared afterwards,
// before the member it points to is destroyed.
class LoopbackCapture : public LiveCapture {
protected:
    void SetUp() override { tr::_set_loopback_for_tests(&_variant); }
    void TearDown() override { tr::_set_loopback_for_tests(nullptr); }
    LoudspeakerLoopback _variant;
};

} // namespace

TEST_F(LoopbackCapture, SystemStreamEventsAreTheSystemsOwn) {
    tr::StopFlag stop{false};
    Capture cap;
    std::vector<SpeechEvent> events;
    std::string result;
    {
        ConsoleCapture out;
        kit::Player player(two_words());
        // Counts events other than the final "high" and stops the take at the 21st, so a missed
        // word cannot make the test run forever.
        int seen = 0;
        result = tr::transcribe_system(
            loaded_model(), {.stop_event = &stop,
                             .on_event =
                                 [&](const SpeechEvent& e) {
                                     events.push_back(e);
                                     if ((e.kind == tr::FINAL && e.text == "high") || ++seen > 20)
                                         stop = true;
                                 },
                             .capture = &cap});
        player.wait();
        EXPECT_EQ(out.out(), console_lines(events));
    }
    EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"}));
    for (const auto& e : events)
        EXPECT_EQ(e.source, "system");
    EXPECT_EQ(result, "low high");
    EXPECT_GT(cap.audio_s, 3.0);
}

TEST_F(LoopbackCapture, CombinedRecordingHearsBothSidesApart) {
    tr::StopFlag stop{false};
    Capture cap;
    // Guards both maps, which the two workers change at the same time.
    std::mutex mutex;
    std::map<std::string, int> levels;
    std::map<std::string, std::set<std::string>> threads;
    orthavel::audio_sink::AudioSink sink(kit::home() / "system_take.wav", tr::SAMPLE_RATE);
    auto stream = tr::iter_both(loaded_model(), {.stop_event = &stop,
                                                 .on_level =
                                                     [&](double, const std::string& source) {
                                                         std::lock_guard lock(mutex);
                                                         ++levels[source];
                                                         threads[source].insert(read_comm());
                                                         // Each side has its own count, and the first to pass
                                                         // the limit stops the take for both.
                                                         if (levels[source] > GIVE_UP_BLOCKS)
                                                             stop = true;
                                                     },
                                                 .words = true,
                                                 .capture = &cap,
                                                 .sink = &sink});
    kit::Player player(two_words());
    std::map<std::string, std::vector<SpeechEvent>> by_side;
    while (auto e = stream->next()) {
        by_side[e->source].push_back(*e);
        // The sides deliver in no fixed order, so the events are sorted by source, and the stop
        // waits until both have closed their two phrases.
        if (finals_of(by_side["mic"]).size() == 2 && finals_of(by_side["system"]).size() == 2)
            stop = true;
    }
    player.wait();
    ASSERT_EQ(by_side.size(), 2u);
    for (const auto& [side, events] : by_side) {
        EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"})) << side;
        EXPECT_EQ(events.front(), partial("low", side));
    }
    std::lock_guard lock(mutex);
    // A set with one name proves that all the callbacks of a side came from its own thread.
    EXPECT_EQ(threads["mic"], std::set<std::string>{"talvoria-mic\n"});
    EXPECT_EQ(threads["system"], std::set<std::string>{"talvoria-system\n"});
    // Both sides merged: the longer side's time, the sums, each side's phrases in a run.
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low", "high", "low", "high"}));
    // Two words from each side make 4, and with a confidence of 1.0 for each word the sum is 4.0.
    EXPECT_EQ(cap.words, 4);
    EXPECT_EQ(cap.conf_sum, 4.0);
    EXPECT_EQ(cap.timed.size(), 4u);
    // The recording holds the system side alone, every block it recognised.
    const double mic_s = 0.375 * levels["mic"];
    // The sides run at the same time, so the merged length is the longer of the two and not their
    // sum.
    EXPECT_EQ(cap.audio_s, std::max(mic_s, sink.seconds()));
    EXPECT_GT(sink.seconds(), 3.0);
    // The sides start and stop separately and may differ by a few blocks; 1 s allows for two whole
    // blocks of 0.375 s.
    EXPECT_NEAR(sink.seconds(), mic_s, 1.0);
    EXPECT_TRUE(stop.load());
    EXPECT_TRUE(recordings_closed());
}

TEST_F(LoopbackCapture, AbandonedCombinedRecordingNeverWritesTheClosedSink) {
    tr::StopFlag stop{false};
    orthavel::audio_sink::AudioSink sink(kit::home() / "system_take.wav", tr::SAMPLE_RATE);
    kit::Player player(two_words());
    {
        auto stream = tr::iter_both(loaded_model(), {.stop_event = &stop, .sink = &sink});
        // Abandoned once the system side has spoken: it writes each block before recognising
        // it, so its recording has begun (the microphone side may speak first on a busy host).
        std::optional<SpeechEvent> e;
        // Throws away microphone events until the system side speaks. The loop also ends if the
        // stream does, which the check after it tells apart.
        while ((e = stream->next()) && e->source != "system") {
        }
        ASSERT_TRUE(e.has_value());
    }
    EXPECT_TRUE(stop.load());
    // Taken after the stream is gone, when its workers must have stopped writing. Closing the sink
    // is sound only under that rule.
    const double written = sink.seconds();
    EXPECT_GT(written, 0.0);
    const auto part = sink.close(); // the recording task closes the sink after the stream
    ASSERT_TRUE(part.has_value());
    const auto size = fs::file_size(*part);
    // Playback goes on for a while, which gives a worker still alive the chance to write. Length
    // and file size must then be unchanged.
    player.wait();
    EXPECT_TRUE(recordings_closed());
    EXPECT_EQ(fs::file_size(*part), size);
    EXPECT_EQ(sink.seconds(), written);
}

TEST_F(LoopbackCapture, CombinedRecordingStoppedFirstEndsNormally) {
    tr::StopFlag stop{true};
    Capture cap;
    int levels = 0;
    auto stream =
        tr::iter_both(loaded_model(), {.stop_event = &stop,
                                       .on_level = [&](double, const std::string&) { ++levels; },
                                       .capture = &cap});
    // With both sides able to open, a stop raised beforehand is a normal end: no error, no levels
    // and an untouched capture.
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(cap, Capture{});
}

TEST_F(LoopbackCapture, MicrophoneThatCannotOpenLeavesTheSystemSide) {
    tr::StopFlag stop{false};
    Capture cap;
    kit::Player player(two_words());
    // Device 9999 does not exist, so the microphone side fails while the system side goes on to
    // the end of the take.
    auto stream =
        tr::iter_both(loaded_model(), {.mic_device = 9999, .stop_event = &stop, .capture = &cap});
    const auto [events, failure] = pull_until_high(*stream, stop);
    // The failure comes after the system side's events. The start of the text is matched, which
    // leaves room for the details that follow.
    EXPECT_TRUE(failure.starts_with("PortAudioError: Invalid device")) << failure;
    player.wait();
    EXPECT_EQ(finals_of(events), (std::vector<std::string>{"low", "high"}));
    for (const auto& e : events)
        EXPECT_EQ(e.source, "system");
    // The failed side adds nothing to the merged capture, so the phrases appear once and not
    // twice.
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low", "high"}));
    EXPECT_GT(cap.audio_s, 3.0);
}
