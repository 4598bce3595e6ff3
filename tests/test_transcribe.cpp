/*
 * Checks the transcription records, constants and error types as plain values, with no audio or
 * recogniser involved. Each test builds its own objects and shares no state, so the order they run
 * in doesn't matter. Expected numbers and strings are written out literally, so changing a
 * constant, a default or a comparison rule fails here until the test is changed too.
 */
#include "orthavel/transcribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr = orthavel::transcribe;
using tr::Capture;
using tr::Result;
using tr::SpeechEvent;
using tr::TimedSegment;
using tr::Word;

// ---- Records and constants -------------------------------------------------------------

TEST(Records, ConstantsHaveTheirValues) {
    EXPECT_EQ(tr::SAMPLE_RATE, 16000);
    // At 16000 samples a second, a block of 6000 is 0.375 s of sound.
    EXPECT_EQ(tr::BLOCK_SAMPLES, 6000);
    EXPECT_EQ(tr::FILE_CHUNK_BYTES, 16000);
    EXPECT_EQ(tr::PARTIAL, "partial");
    EXPECT_EQ(tr::FINAL, "final");
    EXPECT_EQ(tr::MAX_CUE_S, 7.0);
    EXPECT_EQ(tr::MAX_CUE_CHARS, 110);
    EXPECT_EQ(tr::CUE_PAUSE_S, 0.5);
    EXPECT_EQ(tr::CUE_GRACE_S, 1.5);
    EXPECT_EQ(tr::MIN_CUE_S, 1.0);
    EXPECT_EQ(tr::CUT_BUDGET, "budget");
    EXPECT_EQ(tr::CUT_PAUSE, "pause");
    EXPECT_EQ(tr::CUT_SENTENCE, "sentence");
}

TEST(Records, FreshCaptureIsEmptyAndHasZeroConfidence) {
    Capture c;
    EXPECT_EQ(c.audio_s, 0.0);
    EXPECT_TRUE(c.segments.empty());
    EXPECT_EQ(c.words, 0);
    EXPECT_EQ(c.conf_sum, 0.0);
    EXPECT_FALSE(c.cancelled);
    EXPECT_TRUE(c.timed.empty());
    EXPECT_TRUE(c.marks.empty());
    // With no words the average must be 0.0: a plain 0.0 / 0 would give NaN, which equals nothing
    // and would fail here.
    EXPECT_EQ(c.avg_conf(), 0.0);
    EXPECT_TRUE(c.timed_text().empty());
}

TEST(Records, InstancesDoNotShareTheirLists) {
    Capture a, b;
    a.add_segment("да");
    EXPECT_EQ(a.segments, std::vector<std::string>{"да"});
    EXPECT_TRUE(b.segments.empty());
    Result r1{.text = "x"}, r2{.text = "y"};
    r1.segments.push_back("x");
    EXPECT_TRUE(r2.segments.empty());
}

TEST(Records, AddSegmentKeepsTextUnchanged) {
    Capture c;
    c.add_segment("");
    c.add_segment(" да ");
    EXPECT_EQ(c.segments, (std::vector<std::string>{"", " да "}));
}

TEST(Records, AverageConfidence) {
    Capture c;
    c.words = 2;
    c.conf_sum = 1.5;
    // 1.5 / 2 is exactly 0.75 in binary, so exact comparison is fine.
    EXPECT_EQ(c.avg_conf(), 0.75);
}

TEST(Records, DurationNeverNegative) {
    // The end lies before the start: 1.0 - 2.0 is -1.0, which must come out as 0.0.
    EXPECT_EQ((TimedSegment{2.0, 1.0, "x"}).duration_s(), 0.0);
    EXPECT_DOUBLE_EQ((TimedSegment{1.0, 3.5, "x"}).duration_s(), 2.5);
    EXPECT_TRUE((TimedSegment{0.0, 1.0, "x"}).words.empty());
}

TEST(Records, ResultCharsCountsCodePoints) {
    // Six Cyrillic letters take two bytes each in UTF-8, so a byte count would give 12.
    EXPECT_EQ((Result{.text = "привет"}).chars(), 6);
    EXPECT_EQ(std::string("привет").size(), 12u);
    EXPECT_EQ((Result{.text = "Привет."}).chars(), 7);
    EXPECT_EQ((Result{.text = ""}).chars(), 0);
}

TEST(Records, ResultDefaults) {
    Result r{.text = "t"};
    EXPECT_EQ(r.audio_s, 0.0);
    EXPECT_EQ(r.avg_conf, 0.0);
    EXPECT_FALSE(r.lang.has_value());
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.timed.empty());
    EXPECT_TRUE(r.marks.empty());
}

TEST(Records, SpeechEventDefaultsToMicrophone) {
    // Only kind and text are given; the source comes from the record's default.
    SpeechEvent e{std::string(tr::FINAL), "привет"};
    EXPECT_EQ(e.source, "mic");
    EXPECT_EQ(e, (SpeechEvent{"final", "привет", "mic"}));
}

TEST(Records, WordValueEquality) {
    Word w{0.5, 0.9, "привет"};
    // The confidence left out above is 0.0, and it takes part in equality, as the last check
    // shows.
    EXPECT_EQ(w.conf, 0.0);
    EXPECT_EQ(w, (Word{0.5, 0.9, "привет", 0.0}));
    EXPECT_NE(w, (Word{0.5, 0.9, "привет", 1.0}));
}

TEST(Records, ErrorsCarryOnlyTheirMessage) {
    tr::TranscribeError e("ffmpeg не смог прочитать a.mp3: x");
    EXPECT_STREQ(e.what(), "ffmpeg не смог прочитать a.mp3: x");
    tr::TranscribeCancelled c;
    EXPECT_STREQ(c.what(), "");
    // General errors: neither invalid-value nor runtime errors.
    EXPECT_EQ(dynamic_cast<const std::runtime_error*>(static_cast<const std::exception*>(&e)),
              nullptr);
    // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so a handler
    // for std::invalid_argument would not catch a cancellation.
    EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(static_cast<const std::exception*>(&c)),
              nullptr);
}
