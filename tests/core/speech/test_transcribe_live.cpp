/*
 * Drives the live recognition loop tr::_recognize_stream with audio blocks prepared in memory, so
 * that reads, events and captured results can be compared exactly without a sound device. A
 * ScriptedSource supplies the blocks through a reader and raises its stop flag when they run out;
 * LiveLoop builds the blocks and the loop options and pulls the resulting stream. Work happens on
 * request: a call to next() reads blocks until there is an event, an error or the end. The source,
 * the flags, the Capture and the locals held by the callbacks are shared with the stream by
 * pointer or reference, so they are declared before it and outlive it.
 */
#include "orthavel/core/speech/transcribe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

// Hands out prepared blocks; when they run out it sets the stop flag and gives nothing.
struct ScriptedSource {
    std::vector<std::string> blocks;
    tr::StopFlag stop{false};
    // Counts calls, not blocks handed out: the call that finds nothing left is counted too, so a
    // run to the end of nine blocks leaves 10 here.
    std::size_t reads = 0;

    // The returned reader keeps a pointer to this object, so the source must stay in place for as
    // long as the reader is used.
    tr::BlockReader reader() {
        return [this]() -> std::string {
            ++reads;
            // The counter has already gone up, so call n returns blocks[n - 1]. With two blocks,
            // the third call sees 3 > 2, sets the flag and returns an empty block.
            if (reads > blocks.size()) {
                stop = true;
                return {};
            }
            return blocks[reads - 1];
        };
    }
};

class LiveLoop : public kit::RecognitionTest {
protected:
    // One live block: silence, or a word's tone of 0.3 s followed by 0.075 s of silence.
    static std::string quiet() { return std::string(BLOCK_BYTES, '\0'); }
    // The tone and its tail make 0.375 s, the block length by which the tests multiply to get the
    // expected audio_s.
    static std::string word(const std::string& w) {
        return pcm({model().tone(w, 0.3), kit::silence(0.075)});
    }

    struct Run {
        std::vector<SpeechEvent> events;
        std::vector<std::size_t> reads_at_event; // blocks read when each event came
    };

    // Pulls the stream to its end.
    static Run pull(tr::EventStream& stream, const ScriptedSource& src) {
        Run run;
        // The read counter is noted straight after next() returns, before another request can move
        // it, so it tells how many reads it took to produce this event.
        while (auto e = stream.next()) {
            run.events.push_back(*e);
            run.reads_at_event.push_back(src.reads);
        }
        return run;
    }

    static tr::LoopOptions options(ScriptedSource& src, Capture* capture = nullptr) {
        tr::LoopOptions o;
        // Ties the loop's stop flag to the one the source raises when it runs dry. Without this
        // link a scripted run would not end by itself.
        o.stop_event = tr::flag_of(&src.stop);
        o.words = true;
        o.capture = capture;
        return o;
    }
};

} // namespace

TEST_F(LiveLoop, NothingHappensBeforeTheFirstRequest) {
    ScriptedSource src;
    src.blocks = {word("low")};
    Capture cap;
    {
        // Making the stream must not touch the source. The inner scope then destroys it unused,
        // and the second check shows that destruction reads nothing and flushes nothing into the
        // capture.
        auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src, &cap));
        EXPECT_EQ(src.reads, 0u);
    }
    EXPECT_EQ(src.reads, 0u);
    EXPECT_EQ(cap, Capture{});
}

TEST_F(LiveLoop, StopBeforeTheFirstRequestReadsNothing) {
    ScriptedSource src;
    src.blocks = {word("low"), quiet()};
    // The flag is up before the first request, so the loop must look at it before it reads. The
    // second next() checks that an ended stream stays ended.
    src.stop = true;
    Capture cap;
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src, &cap));
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(src.reads, 0u);
    EXPECT_EQ(cap.audio_s, 0.0);
    EXPECT_TRUE(cap.segments.empty());
}

TEST_F(LiveLoop, PhrasesPartialsAndTheFlush) {
    ScriptedSource src;
    // Two phrases: the three silent blocks close the first one in the ordinary way, while the
    // second is still open when the blocks run out and can be closed by the flush alone.
    src.blocks = {quiet(), word("low"), word("мир"), word("high"), quiet(),
                  quiet(), quiet(),     word("low"), word("мир")};
    Capture cap;
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src, &cap));
    const Run run = pull(*stream, src);
    EXPECT_EQ(run.events,
              (std::vector<SpeechEvent>{partial("low"), partial("low мир"), partial("low мир high"),
                                        final_("low мир high"), partial("low"), partial("low мир"),
                                        final_("low мир")}));
    // The last final is the flush after the stop: every block was read first.
    EXPECT_EQ(run.reads_at_event.back(), src.blocks.size() + 1);
    EXPECT_EQ(cap.segments, (std::vector<std::string>{"low мир high", "low мир"}));
    // 0.375 is 3/8 and has an exact binary form, so 0.375 * 9 = 3.375 can be compared without a
    // tolerance.
    EXPECT_EQ(cap.audio_s, 0.375 * 9);
    ASSERT_EQ(cap.timed.size(), 5u);
    EXPECT_EQ(cap.words, 5);
    // Index 3 is the first word of the second phrase. It sits in the eighth block, which starts at
    // 7 * 0.375 = 2.625 s; a clock restarted with each phrase would give a value near zero.
    EXPECT_EQ(cap.timed[3].text, "low");
    EXPECT_GT(cap.timed[3].start_s, 2.5); // times run on over the whole take
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST_F(LiveLoop, SameHypothesisIsDeliveredOnce) {
    ScriptedSource src;
    src.blocks = {quiet(), word("да"), quiet(), quiet(), quiet()};
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src));
    const Run run = pull(*stream, src);
    EXPECT_EQ(run.events, (std::vector<SpeechEvent>{partial("да"), final_("да")}));
    // The word is in block 2, which gives the partial. Block 3 leaves the hypothesis as it was and
    // yields no event, and block 4 brings enough silence to close the phrase.
    EXPECT_EQ(run.reads_at_event, (std::vector<std::size_t>{2, 4}));
}

TEST_F(LiveLoop, CaptureHoldsTheFinalBeforeItIsDelivered) {
    ScriptedSource src;
    // The first word is closed by silence and the last one by the flush, so both ways to a final
    // are checked for the order of capture and delivery.
    src.blocks = {word("привет"), quiet(), quiet(), word("мир")};
    Capture cap;
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src, &cap));
    std::vector<std::string> seen;
    while (auto e = stream->next()) {
        if (e->kind == tr::FINAL) {
            // A caller that stops pulling at a final must already find it in the capture, so the
            // checks run inside the loop, before the next request.
            ASSERT_FALSE(cap.segments.empty());
            EXPECT_EQ(cap.segments.back(), e->text);
            EXPECT_EQ(cap.timed.back().text, e->text);
            seen.push_back(e->text);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"привет", "мир"}));
    EXPECT_EQ(cap.words, 2);
    EXPECT_EQ(cap.avg_conf(), 1.0);
}

TEST_F(LiveLoop, PausedAndEmptyBlocksAreDropped) {
    // Each entry: the block and whether the pause flag is set while it is read.
    const std::vector<std::pair<std::string, bool>> plan = {
        {quiet(), false}, {word("low"), false}, {"", false},           {quiet(), false},
        {quiet(), false}, {quiet(), false},     {word("мир"), true},   {quiet(), true},
        {"", true},       {quiet(), true},      {word("high"), false}, {quiet(), false},
        {quiet(), false}, {quiet(), false},     {word("нет"), true}};
    ScriptedSource src;
    for (const auto& [block, paused] : plan)
        src.blocks.push_back(block);
    tr::StopFlag pause{false};
    tr::BlockReader inner = src.reader();
    std::size_t index = 0;
    auto reader = [&]() -> std::string {
        // The flag changes inside the read, just before the block is handed over, so the loop has
        // to look at the pause after reading. The bound matters because the loop makes one more
        // call than the plan has entries.
        pause = index < plan.size() && plan[index].second;
        ++index;
        return inner();
    };
    Capture cap;
    std::vector<double> levels;
    std::string recorded;
    tr::LoopOptions o = options(src, &cap);
    o.pause_event = tr::flag_of(&pause);
    o.on_level = [&](double rms) { levels.push_back(rms); };
    o.sink = [&](std::string_view block) { recorded += block; };
    auto stream = tr::_recognize_stream(loaded_model(), reader, o);
    const Run run = pull(*stream, src);
    EXPECT_EQ(run.events, (std::vector<SpeechEvent>{partial("low"), final_("low"), partial("high"),
                                                    final_("high")}));
    std::string kept;
    std::vector<double> expected_levels;
    for (const auto& [block, paused] : plan)
        if (!paused && !block.empty()) {
            kept += block;
            // The expected level is worked out from the block itself and compared exactly, so
            // levels must arrive in block order and none may come from a dropped block.
            expected_levels.push_back(tr::pcm_rms(block));
        }
    EXPECT_EQ(recorded, kept);
    EXPECT_EQ(levels, expected_levels);
    // Of the 15 entries, five are paused and one more is empty without a pause. That leaves nine,
    // or 3.375 s, and paused time does not count as audio.
    EXPECT_EQ(cap.audio_s, 0.375 * static_cast<double>(expected_levels.size()));
}

TEST_F(LiveLoop, StopDuringAPauseStillFlushes) {
    ScriptedSource src;
    src.blocks = {quiet(), word("world"), word("нет")};
    tr::StopFlag pause{false};
    tr::BlockReader inner = src.reader();
    auto reader = [&]() -> std::string {
        // The counter is read before inner() raises it: on the third call it is 2, so the pause
        // begins there. It is still set on the call that stops the loop, yet the open "world" must
        // come out as a final.
        pause = src.reads >= 2; // the third block and later are paused
        return inner();
    };
    tr::LoopOptions o = options(src);
    o.pause_event = tr::flag_of(&pause);
    auto stream = tr::_recognize_stream(loaded_model(), reader, o);
    EXPECT_EQ(pull(*stream, src).events,
              (std::vector<SpeechEvent>{partial("world"), final_("world")}));
}

TEST_F(LiveLoop, ARecordingThatCannotBeWrittenEndsAndIsToldOnce) {
    const fs::path blocker = kit::home() / "not-a-directory";
    // An ordinary file stands where the recording's folder should be. The sink can still be
    // constructed; the failure shows at the first write.
    kit::write_file(blocker, "x");
    orthavel::audio_sink::AudioSink sink(blocker / "take.wav", tr::SAMPLE_RATE);
    int writes = 0;
    ScriptedSource src;
    src.blocks = {quiet(), word("hello"), quiet(), quiet(), quiet()};
    Capture cap;
    tr::LoopOptions o = options(src, &cap);
    o.sink = [&](std::string_view block) {
        ++writes;
        sink.write(block);
    };
    std::vector<std::error_code> told;
    o.on_sink_error = [&](const std::system_error& e) { told.push_back(e.code()); };
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), o);
    EXPECT_EQ(pull(*stream, src).events,
              (std::vector<SpeechEvent>{partial("hello"), final_("hello")}));
    // Five blocks are recognised but the sink callback runs once: after a system_error the loop
    // drops the sink and goes on without it.
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(cap.audio_s, 0.375 * 5);
    EXPECT_FALSE(fs::exists(blocker / "take.wav.part"));
    // Told once, with the system's reason; recognition went on.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::errc::not_a_directory);
}

TEST_F(LiveLoop, OtherSinkErrorsEndTheStreamWithoutFlush) {
    orthavel::audio_sink::AudioSink sink(kit::home() / "take.wav", tr::SAMPLE_RATE);
    // Writing to a closed sink throws std::logic_error, which is not a std::system_error, so it
    // takes a different path from a failed disk write and reaches the caller.
    sink.close();
    ScriptedSource src;
    src.blocks = {word("hello"), quiet()};
    tr::LoopOptions o = options(src);
    o.sink = [&](std::string_view block) { sink.write(block); };
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), o);
    EXPECT_THROW(stream->next(), std::logic_error);
    // The error ends the stream for good. One read and no partial for "hello" show that the sink
    // gets a block before any event from that block is delivered.
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(src.reads, 1u);
}

TEST_F(LiveLoop, FailingLevelCallbackChangesNothing) {
    // The same script runs without the callback and with a throwing one, and both runs must give
    // equal events and equal audio time.
    for (const bool failing : {false, true}) {
        ScriptedSource src;
        src.blocks = {quiet(), word("low"), quiet(), quiet(), word("high")};
        Capture cap;
        tr::LoopOptions o = options(src, &cap);
        int calls = 0;
        if (failing)
            o.on_level = [&](double) {
                ++calls;
                throw std::runtime_error("meter gone");
            };
        auto stream = tr::_recognize_stream(loaded_model(), src.reader(), o);
        EXPECT_EQ(pull(*stream, src).events,
                  (std::vector<SpeechEvent>{partial("low"), final_("low"), partial("high"),
                                            final_("high")}))
            << failing;
        // Five blocks give five calls: an exception from the callback is swallowed, but the
        // callback stays in use, unlike a sink that has failed.
        EXPECT_EQ(calls, failing ? 5 : 0);
        EXPECT_EQ(cap.audio_s, 0.375 * 5);
    }
}

TEST_F(LiveLoop, StopRequestFromTheLevelCallbackIsNotSwallowed) {
    ScriptedSource src;
    src.blocks = {quiet(), word("low")};
    tr::LoopOptions o = options(src);
    // StopRequest is the exception to the swallowing of callback errors: it has to reach the
    // caller, and it ends the stream without a flush.
    o.on_level = [](double) { throw errors::StopRequest("stop now"); };
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), o);
    EXPECT_THROW(stream->next(), errors::StopRequest);
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST_F(LiveLoop, InterruptWhileReadingStopsWithTheFlush) {
    ScriptedSource src;
    src.blocks = {quiet(), word("нет")};
    tr::StopFlag interrupted{false};
    tr::BlockReader inner = src.reader();
    auto reader = [&]() -> std::string {
        // Two blocks have been handed out, so this is the third call. It never reaches inner(),
        // which means the source's own stop flag stays down.
        if (src.reads == 2) {
            // The flag must be up before the throw: it is what makes the loop take the read error
            // for an interruption and end normally, with no exception leaving pull().
            interrupted = true;
            throw std::runtime_error("Interrupted system call");
        }
        return inner();
    };
    tr::LoopOptions o = options(src);
    o.interrupted = tr::flag_of(&interrupted);
    auto stream = tr::_recognize_stream(loaded_model(), reader, o);
    EXPECT_EQ(pull(*stream, src).events, (std::vector<SpeechEvent>{partial("нет"), final_("нет")}));
}

TEST_F(LiveLoop, AReadErrorStillGivesThePhraseHeardThenTheError) {
    ScriptedSource src;
    src.blocks = {quiet(), word("нет")};
    tr::BlockReader inner = src.reader();
    auto reader = [&]() -> std::string {
        // The same failure at the third call, but with no interrupted flag in the options, so it
        // counts as a real error.
        if (src.reads == 2)
            throw std::runtime_error("device unplugged");
        return inner();
    };
    Capture cap;
    auto stream = tr::_recognize_stream(loaded_model(), reader, options(src, &cap));
    EXPECT_EQ(stream->next(), partial("нет"));
    // The phrase the failure cut short is closed and kept, in the capture too.
    EXPECT_EQ(stream->next(), final_("нет"));
    EXPECT_EQ(cap.segments, std::vector<std::string>{"нет"});
    try {
        // The error was held back for one request so that the final could be delivered first. It
        // now arrives with its own text, and the request after it finds the stream ended.
        stream->next();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device unplugged");
    }
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST_F(LiveLoop, AbandonedAtAnEventReadsNoMore) {
    ScriptedSource src;
    src.blocks = {word("мир"), quiet(), quiet(), quiet()};
    Capture cap;
    {
        auto stream = tr::_recognize_stream(loaded_model(), src.reader(), options(src, &cap));
        // Leaving the scope destroys the stream with "мир" still open. Destruction must neither
        // read the three blocks left nor close the phrase.
        EXPECT_EQ(stream->next(), partial("мир"));
    }
    EXPECT_EQ(src.reads, 1u);
    EXPECT_TRUE(cap.segments.empty()); // no flush
}

TEST_F(LiveLoop, SourceAndWordOutputAreTheCallers) {
    ScriptedSource src;
    src.blocks = {word("world"), quiet(), quiet()};
    Capture cap;
    tr::LoopOptions o = options(src, &cap);
    o.source = "system";
    // Turns off the timed words alone: the phrase text still goes to segments, while timed and the
    // word count stay empty.
    o.words = false;
    auto stream = tr::_recognize_stream(loaded_model(), src.reader(), o);
    EXPECT_EQ(pull(*stream, src).events,
              (std::vector<SpeechEvent>{partial("world", "system"), final_("world", "system")}));
    EXPECT_EQ(cap.segments, std::vector<std::string>{"world"});
    EXPECT_TRUE(cap.timed.empty());
    EXPECT_EQ(cap.words, 0);
}

TEST_F(LiveLoop, WithoutAStopFlagOnlyTheReaderEndsIt) {
    ScriptedSource src;
    src.blocks = {word("low")};
    tr::LoopOptions o = options(src);
    // Cuts the link to the source's flag, which leaves an error from the reader as the way out.
    o.stop_event = {};
    tr::BlockReader inner = src.reader();
    auto reader = [&]() -> std::string {
        // Throws on the second call, before the source can run dry. The open phrase is still
        // closed first, and then the error comes through.
        if (src.reads == 1)
            throw std::runtime_error("source closed");
        return inner();
    };
    auto stream = tr::_recognize_stream(loaded_model(), reader, o);
    EXPECT_EQ(stream->next(), partial("low"));
    EXPECT_EQ(stream->next(), final_("low"));
    EXPECT_THROW(stream->next(), std::runtime_error);
}
