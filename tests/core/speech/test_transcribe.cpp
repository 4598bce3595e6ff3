/*
 * Checks how speech becomes text: engine JSON is read into timed words, the words are grouped into
 * cues, and audio files are turned into 16 kHz mono WAV and read in chunks. Small helpers build
 * the input in memory: some make raw samples or a WAV header with chosen fields, others make word
 * lists for the cue table. The conversion tests share a fixture with a private temporary
 * directory, so a leftover copy shows up there. Several of them point PATH at a fake ffmpeg
 * script, while others need a real ffmpeg on the machine. The working directory and standard input
 * belong to the whole process, so a test that changes one puts it back itself.
 */
#include "orthavel/core/speech/transcribe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/private_tmp.h"
#include "support/recognition_fixture.h"
#include "support/wav.h"

namespace fs = std::filesystem;
namespace kit = orthavel::testkit;

namespace tr = orthavel::transcribe;
namespace errors = orthavel::errors;
using tr::Capture;
using tr::Result;
using tr::SpeechEvent;
using tr::TimedSegment;
using tr::Word;

// ---- Records and constants -------------------------------------------------------------

TEST(Records, ConstantsHaveTheirValues) {
    // These values are tied to the numbers written out in later tests. At 16000 samples a second
    // and two bytes a sample, a 16000-byte file chunk is 8000 frames, or half a second. The cue
    // limits add up to 7.0 + 1.5 = 8.5 s, the longest span the cue table accepts for a cue of
    // several words before folding.
    EXPECT_EQ(tr::SAMPLE_RATE, 16000);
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

// With no counted words the average must come out as 0.0 rather than as a division by zero.
TEST(Records, FreshCaptureIsEmptyAndHasZeroConfidence) {
    Capture c;
    EXPECT_EQ(c.audio_s, 0.0);
    EXPECT_TRUE(c.segments.empty());
    EXPECT_EQ(c.words, 0);
    EXPECT_EQ(c.conf_sum, 0.0);
    EXPECT_FALSE(c.cancelled);
    EXPECT_TRUE(c.timed.empty());
    EXPECT_TRUE(c.marks.empty());
    EXPECT_EQ(c.avg_conf(), 0.0);
    EXPECT_TRUE(c.timed_text().empty());
}

// Both record types are tried, since a list shared between instances would leak one
// transcription's segments into another.
TEST(Records, InstancesDoNotShareTheirLists) {
    Capture a, b;
    a.add_segment("да");
    EXPECT_EQ(a.segments, std::vector<std::string>{"да"});
    EXPECT_TRUE(b.segments.empty());
    Result r1{.text = "x"}, r2{.text = "y"};
    r1.segments.push_back("x");
    EXPECT_TRUE(r2.segments.empty());
}

// Neither an empty string nor surrounding spaces are dropped here, so a caller that wants clean
// text has to trim or filter it before adding.
TEST(Records, AddSegmentKeepsTextUnchanged) {
    Capture c;
    c.add_segment("");
    c.add_segment(" да ");
    EXPECT_EQ(c.segments, (std::vector<std::string>{"", " да "}));
}

// The average is the confidence sum divided by the number of counted words: 1.5 / 2 = 0.75.
TEST(Records, AverageConfidence) {
    Capture c;
    c.words = 2;
    c.conf_sum = 1.5;
    EXPECT_EQ(c.avg_conf(), 0.75);
}

// An end before the start is clamped: 1.0 - 2.0 would give -1.0, but the duration is 0.0. Sums of
// durations, as used when cues are folded, therefore cannot shrink because of badly ordered times.
TEST(Records, DurationNeverNegative) {
    EXPECT_EQ((TimedSegment{2.0, 1.0, "x"}).duration_s(), 0.0);
    EXPECT_DOUBLE_EQ((TimedSegment{1.0, 3.5, "x"}).duration_s(), 2.5);
    EXPECT_TRUE((TimedSegment{0.0, 1.0, "x"}).words.empty());
}

// Each of these Cyrillic letters takes two bytes in UTF-8, so the six letters are 12 bytes long
// but count as 6. The byte size is checked as well, to prove that the two measures really differ
// for this input.
TEST(Records, ResultCharsCountsCodePoints) {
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

// Equality covers the source too, so the three-field event matches only because the default was
// filled in.
TEST(Records, SpeechEventDefaultsToMicrophone) {
    SpeechEvent e{std::string(tr::FINAL), "привет"};
    EXPECT_EQ(e.source, "mic");
    EXPECT_EQ(e, (SpeechEvent{"final", "привет", "mic"}));
}

// Confidence takes part in equality: the same text at the same times with another confidence is a
// different word.
TEST(Records, WordValueEquality) {
    Word w{0.5, 0.9, "привет"};
    EXPECT_EQ(w.conf, 0.0);
    EXPECT_EQ(w, (Word{0.5, 0.9, "привет", 0.0}));
    EXPECT_NE(w, (Word{0.5, 0.9, "привет", 1.0}));
}

// A handler for std::runtime_error will not catch a TranscribeError, so callers have to name the
// type or catch a wider base.
TEST(Records, ErrorsCarryOnlyTheirMessage) {
    tr::TranscribeError e("ffmpeg не смог прочитать a.mp3: x");
    EXPECT_STREQ(e.what(), "ffmpeg не смог прочитать a.mp3: x");
    tr::TranscribeCancelled c;
    EXPECT_STREQ(c.what(), "");
    // General errors: neither invalid-value nor runtime errors.
    EXPECT_EQ(dynamic_cast<const std::runtime_error*>(static_cast<const std::exception*>(&e)),
              nullptr);
    EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(static_cast<const std::exception*>(&c)),
              nullptr);
}

// ---- Engine reports --------------------------------------------------------------------

TEST(Report, WordsAreTimedAndCounted) {
    // One report feeds two separate results: the returned text comes from "text", while timing and
    // confidence come from the "result" entries.
    const std::string report = R"({"result": [
        {"conf": 1.0, "start": 0.5, "end": 0.9, "word": "привет"},
        {"conf": 0.5, "start": 1.0, "end": 1.3, "word": "мир"}], "text": "привет мир"})";
    Capture c;
    EXPECT_EQ(tr::_read_report(report, &c), "привет мир");
    EXPECT_EQ(c.timed, (std::vector<Word>{{0.5, 0.9, "привет", 1.0}, {1.0, 1.3, "мир", 0.5}}));
    EXPECT_EQ(c.words, 2);
    // 1.0 + 0.5 = 1.5 over two words gives the average of 0.75 on the next line.
    EXPECT_EQ(c.conf_sum, 1.5);
    EXPECT_EQ(c.avg_conf(), 0.75);
    // Reading a report does not add its text to the segments; storing the returned string is left
    // to the caller.
    EXPECT_TRUE(c.segments.empty());
    // The capture is optional: without one the text is still returned.
    EXPECT_EQ(tr::_read_report(report), "привет мир");
}

// Absent, null and empty fields are treated alike: they give an empty string, no error and a
// capture equal to a fresh one.
TEST(Report, EmptyReportsLeaveTheCaptureAlone) {
    for (const char* report : {"{}", R"({"text": null})", R"({"text": ""})",
                               R"({"text": "", "result": null})", R"({"result": []})"}) {
        Capture c;
        EXPECT_EQ(tr::_read_report(report, &c), "") << report;
        EXPECT_EQ(c, Capture{}) << report;
    }
}

// A confidence of 0 and a missing one mean the same: the word keeps its place in the timeline but
// is left out of the count. Otherwise such words would pull the average down although the engine
// gave no usable score for them.
TEST(Report, WordsWithoutConfidenceAreTimedButNotCounted) {
    Capture c;
    tr::_read_report(R"({"text": "a b", "result": [
        {"conf": 0, "start": 0.1, "end": 0.2, "word": "a"},
        {"start": 0.3, "end": 0.4, "word": "b"}]})",
                     &c);
    EXPECT_EQ(c.timed, (std::vector<Word>{{0.1, 0.2, "a", 0.0}, {0.3, 0.4, "b", 0.0}}));
    EXPECT_EQ(c.words, 0);
    EXPECT_EQ(c.avg_conf(), 0.0);
}

// Of three entries only the last has text, so one word is stored and counted, and its missing
// start and end become 0.0. The first two add nothing to the confidence sum, even though each
// carries 1.0. The report's own text is returned with its spaces intact.
TEST(Report, WordsWithoutTextAreSkippedAndMissingTimesAreZero) {
    Capture c;
    EXPECT_EQ(tr::_read_report(R"({"text": " привет ", "result": [
        {"conf": 1.0, "start": 0.1, "end": 0.2, "word": ""},
        {"conf": 1.0, "start": 0.1, "end": 0.2},
        {"conf": 0.25, "word": "да"}]})",
                               &c),
              " привет ");
    EXPECT_EQ(c.timed, (std::vector<Word>{{0.0, 0.0, "да", 0.25}}));
    EXPECT_EQ(c.words, 1);
    EXPECT_EQ(c.conf_sum, 0.25);
}

// The capture starts with non-zero values to show that a failed parse neither adds to them nor
// resets them. The second string has a comma where a decimal point belongs, which is a syntax
// error in JSON.
TEST(Report, InvalidJsonLeavesTheCaptureAsItWas) {
    Capture c;
    c.words = 3;
    c.conf_sum = 2.0;
    EXPECT_ANY_THROW(tr::_read_report("{\"text\": \"a\", \"result\": [", &c));
    EXPECT_ANY_THROW(tr::_read_report(R"({"conf" : 1,000000})", &c));
    EXPECT_EQ(c.words, 3);
    EXPECT_TRUE(c.timed.empty());
}

// The brackets balance, so nothing but the depth of 100000 levels can make this text unacceptable.
// It has to end in an ordinary parse error that callers can catch, not in an exhausted stack.
TEST(Report, DeepNestingIsAJsonError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Capture c;
    EXPECT_THROW(tr::_read_report(R"({"text": "a", "result": )" + deep + "}", &c),
                 nlohmann::json::parse_error);
    EXPECT_THROW(tr::_read_partial(R"({"partial": )" + deep + "}"), nlohmann::json::parse_error);
    EXPECT_EQ(c, Capture{});
}

// A partial result is more forgiving than a full report: a wrong type, or a document that isn't an
// object, counts as no hypothesis. Broken syntax still throws.
TEST(Report, PartialHypotheses) {
    EXPECT_EQ(tr::_read_partial(R"({"partial": "при"})"), "при");
    for (const char* report : {"{}", R"({"partial": null})", R"({"partial": 5})", "[]", "\"x\""})
        EXPECT_EQ(tr::_read_partial(report), "") << report;
    EXPECT_THROW(tr::_read_partial("{\"partial\": "), nlohmann::json::parse_error);
}

// Entries are applied one at a time, with no rollback. Word "a" is already stored when the text
// "high" fails as a confidence for "b", and "b" itself leaves no trace in the list or the count.
TEST(Report, BadEntryStopsButKeepsEarlierWords) {
    Capture c;
    EXPECT_ANY_THROW(tr::_read_report(R"({"text": "a b", "result": [
        {"conf": 1.0, "start": 0.1, "end": 0.2, "word": "a"},
        {"conf": "high", "start": 0.3, "end": 0.4, "word": "b"}]})",
                                      &c));
    EXPECT_EQ(c.timed.size(), 1u);
    EXPECT_EQ(c.words, 1);
}

// ---- PCM levels ------------------------------------------------------------------------

namespace {

// Packs integers as 16-bit little-endian samples, whatever the byte order of the machine. The cast
// through int16_t gives negatives their two's complement form: -16384 becomes 0xC000 and is stored
// as 00 C0. Values must lie between -32768 and 32767.
std::string samples(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

} // namespace

// Levels are scaled by 32768, so -32768 gives exactly 1.0 while 32767 stays just below it. A
// trailing odd byte is half a sample and is ignored, and input without a whole sample gives 0.0.
// For one loud sample in four the RMS is half the peak: sqrt(32767² / 4) / 32768 is about 0.49998.
TEST(Levels, Table) {
    struct Case {
        std::string pcm;
        double rms, peak;
    };
    const std::vector<Case> cases = {
        {"", 0.0, 0.0},
        {std::string("\x10", 1), 0.0, 0.0},
        {samples({16384}) + "\x7f", 0.5, 0.5},
        {samples({0, 0, 0, 0}), 0.0, 0.0},
        {samples({-32768, -32768}), 1.0, 1.0},
        {samples({32767, 32767, 32767}), 0.999969482421875, 0.999969482421875},
        {samples({16384, -16384, 16384, -16384}), 0.5, 0.5},
        {std::string("\x00\xC0", 2), 0.5, 0.5},
        {samples({32767, 0, 0, 0}), 0.4999847412109375, 0.999969482421875},
    };
    // Exact comparison is deliberate: the expected values are fractions that a double holds
    // without rounding.
    for (const auto& c : cases) {
        EXPECT_EQ(tr::pcm_rms(c.pcm), c.rms) << c.pcm.size();
        EXPECT_EQ(tr::pcm_peak(c.pcm), c.peak) << c.pcm.size();
    }
}

// ---- Cue building ----------------------------------------------------------------------

namespace {

struct CueCase {
    std::string name;
    std::vector<Word> words;
    // start, end and word count of every cue
    std::vector<std::tuple<double, double, std::size_t>> cues;
};

Word w(double start, double end, std::string text = "слово") {
    return Word{start, end, std::move(text)};
}

// Makes n words, the i-th starting at step * i and lasting length seconds, so the silence between
// neighbours is step - length. With 0.5 and 0.4 the gaps are 0.1 s, too short to count as a pause.
std::vector<Word> back_to_back(int n, double step, double length, std::string text = "слово") {
    std::vector<Word> out;
    for (int i = 0; i < n; ++i)
        out.push_back(w(step * i, step * i + length, text));
    return out;
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<Word> concat(std::vector<Word> a, const std::vector<Word>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case names the expected start, end and word count per cue. Two steps are at work in the
// results: words are first cut into cues at pauses, sentence ends and budgets, then short or
// one-word cues are folded into the cue that follows. Many expected values make sense only with
// both steps in mind.
std::vector<CueCase> cue_cases() {
    const std::string ten(10, 'x');
    const std::string ten_cyr = "абвгдежзий";
    std::vector<CueCase> c;
    c.push_back({"no words", {}, {}});
    // The pauses of 1.6 s and 1.7 s first leave the word at 3.0 alone. It then folds forward into
    // the cue at 5.0, giving 3.0 to 6.4 with four words, and not backward into the cue before it.
    c.push_back({"lone word joins the cue after it",
                 {w(0.0, 0.4), w(0.5, 0.9), w(1.0, 1.4), w(3.0, 3.3), w(5.0, 5.4), w(5.5, 5.9),
                  w(6.0, 6.4)},
                 {{0.0, 1.4, 3}, {3.0, 6.4, 4}}});
    // Folding goes forward only, so a fragment with no cue after it stays as it is.
    c.push_back({"lone word at the end stays",
                 {w(0.0, 0.4), w(0.5, 0.9), w(1.0, 1.4), w(3.0, 3.3)},
                 {{0.0, 1.4, 3}, {3.0, 3.3, 1}}});
    // No pause or sentence end turns up, so the cue may run past 7.0 s up to the 8.5 s limit. Word
    // 17 ends at 8.4 and fits; word 18 would end at 8.9 and opens the next cue.
    c.push_back({"monologue is cut past the grace",
                 back_to_back(24, 0.5, 0.4),
                 {{0.0, 8.4, 17}, {8.5, 11.9, 7}}});
    // The first 14 words end at exactly 7.0, and the 0.6 s pause after them ends the cue, although
    // the word at 8.0 would still fit under 8.5.
    c.push_back({"pause at the budget",
                 concat(back_to_back(14, 0.5, 0.5), {w(7.6, 8.0), w(8.1, 9.5)}),
                 {{0.0, 7.0, 14}, {7.6, 9.5, 2}}});
    // The limit is inclusive: the 17th word ends at 16 * 0.5 + 0.5 = 8.5 and is kept.
    c.push_back({"word ending at exactly 8.5 still fits",
                 back_to_back(20, 0.5, 0.5),
                 {{0.0, 8.5, 17}, {8.5, 10.0, 3}}});
    // The pause limit is inclusive too: 2.0 - 1.5 = 0.5 cuts, while the 0.49 of the next case does
    // not.
    c.push_back({"gap of exactly 0.5 cuts",
                 {w(0.0, 0.6), w(0.7, 1.5), w(2.0, 2.6)},
                 {{0.0, 1.5, 2}, {2.0, 2.6, 1}}});
    c.push_back(
        {"gap of 0.49 does not cut", {w(0.0, 0.6), w(0.7, 1.5), w(1.99, 2.6)}, {{0.0, 2.6, 3}}});
    // Ten words of ten letters plus nine spaces make 109 characters, one below the limit. The
    // spaces between words count.
    c.push_back({"tenth word of ten letters still joins",
                 back_to_back(10, 0.1, 0.05, ten),
                 {{0.0, 0.95, 10}}});
    // The same 109 characters as above take 209 bytes in UTF-8, so a byte count would have cut
    // this cue early.
    c.push_back({"cyrillic letters count one each",
                 concat(back_to_back(9, 0.1, 0.05, ten_cyr), {w(0.9, 0.95, ten_cyr)}),
                 {{0.0, 0.95, 10}}});
    // Nine words and eight spaces make 98 characters; a space and eleven letters more would make
    // exactly 110, so reaching the limit already cuts. The first cue lasts 1.75 s, which is long
    // enough not to be folded back together with the next.
    c.push_back({"a word making 110 characters starts a new cue",
                 concat(back_to_back(9, 0.2, 0.15, ten), {w(1.8, 2.5, ten + "x"), w(2.6, 3.1)}),
                 {{0.0, 1.75, 9}, {1.8, 3.1, 2}}});
    // At 0.3 s and one word the first cue counts as a fragment, yet it is not folded, because a
    // sentence ended there.
    c.push_back({"sentence end keeps a fragment apart",
                 {w(0.0, 0.3, "да."), w(0.4, 1.0), w(1.1, 2.3)},
                 {{0.0, 0.3, 1}, {0.4, 2.3, 2}}});
    c.push_back({"exclamation and question end sentences, an ellipsis does not",
                 {w(0.0, 0.6, "а!"), w(0.7, 1.5, "б"), w(1.6, 2.5, "в?"), w(2.6, 3.5, "г…"),
                  w(3.6, 4.8, "д")},
                 {{0.0, 0.6, 1}, {0.7, 2.5, 2}, {2.6, 4.8, 2}}});
    // Room is measured on spoken time, not on the span from first to last word. The lone word
    // lasts 0.3 s and the cue after it 8.4 s, together 8.7, so they join even though the 5 s of
    // silence between them stretches the result to 13.7 s.
    c.push_back({"room ignores silence",
                 concat({w(0.0, 0.3)},
                        [] {
                            std::vector<Word> v;
                            for (int i = 0; i < 17; ++i)
                                v.push_back(w(5.3 + 0.5 * i, 5.3 + 0.5 * i + 0.4));
                            return v;
                        }()),
                 {{0.0, 13.7, 18}}});
    // The pauses first give three one-word cues and one of three words. The first fragment takes
    // in the second, and that pair, now 1.3 s long with two words, is no fragment any more. So the
    // third starts afresh and joins the last cue.
    c.push_back({"fragments pair from the left",
                 {w(0.0, 0.3), w(1.0, 1.3), w(2.0, 2.3), w(3.0, 3.8), w(3.9, 4.6), w(4.7, 5.4)},
                 {{0.0, 1.3, 2}, {2.0, 5.4, 4}}});
    // The character limit cuts after ten words, but that cue spans just 0.95 s, which makes it a
    // fragment. Folding does not apply the character limit again, so the joined cue holds 12 * 10
    // + 11 = 131 characters.
    c.push_back({"character cut fragment joins the rest",
                 back_to_back(12, 0.1, 0.05, ten),
                 {{0.0, 1.15, 12}}});
    // A start before the previous end gives a negative gap, which is no pause. The words keep the
    // order they came in and are not sorted by time.
    c.push_back({"words out of order stay together",
                 {w(0.0, 1.0), w(0.5, 0.8), w(0.2, 1.5)},
                 {{0.0, 1.5, 3}}});
    // The 9 s word is over every time limit but still forms a cue of its own. As a single word it
    // is a fragment, yet it can't fold: 9.0 + 0.9 = 9.9 s is more than the room allows.
    c.push_back({"a very long single word is never split",
                 {w(0.0, 9.0), w(9.1, 9.5), w(9.6, 10.0)},
                 {{0.0, 9.0, 1}, {9.1, 10.0, 2}}});
    return c;
}

} // namespace

TEST(Cues, Table) {
    for (const auto& c : cue_cases()) {
        Capture capture;
        capture.timed = c.words;
        const auto cues = capture.timed_text();
        // A wrong number of cues has to stop the test here, because the loop below uses the index
        // of an actual cue to reach into the expected ones.
        ASSERT_EQ(cues.size(), c.cues.size()) << c.name;
        // Position in the input of the first word of the current cue. Comparing from here shows
        // that words are neither dropped, repeated nor reordered between cues.
        std::size_t first = 0;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            const auto& [start, end, count] = c.cues[i];
            EXPECT_DOUBLE_EQ(cues[i].start_s, start) << c.name << " cue " << i;
            EXPECT_DOUBLE_EQ(cues[i].end_s, end) << c.name << " cue " << i;
            ASSERT_EQ(cues[i].words.size(), count) << c.name << " cue " << i;
            // Cues hold the words in order, and their text is those words joined by spaces.
            std::string text;
            for (std::size_t k = 0; k < count; ++k) {
                EXPECT_EQ(cues[i].words[k], c.words[first + k]) << c.name;
                text += (k ? " " : "") + c.words[first + k].text;
            }
            EXPECT_EQ(cues[i].text, text) << c.name;
            first += count;
        }
        // All input words must have been used up, so a cue builder that loses the tail is caught
        // too.
        EXPECT_EQ(first, c.words.size()) << c.name;
        EXPECT_EQ(capture.timed_text(), cues) << c.name; // same words, same cues
        EXPECT_TRUE(capture.marks.empty());
    }
}

// Uses the folded 12-word case to check the length in letters: 120 letters and 11 spaces are 131
// code points.
TEST(Cues, CharacterBudgetCountsCodePoints) {
    Capture capture;
    capture.timed = back_to_back(12, 0.1, 0.05, "абвгдежзий");
    const auto cues = capture.timed_text();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(Result{.text = cues[0].text}.chars(), 131);
}

TEST(Cues, RoomBoundIsInclusive) {
    // A one-word cue and, after a pause, a cue of 8.25 s.
    auto build = [](double lone_end) {
        std::vector<Word> words{w(0.0, lone_end)};
        for (int i = 0; i < 17; ++i)
            words.push_back(w(2.0 + 0.5 * i, 2.0 + 0.5 * i + 0.25));
        // The last word runs from 10.0 to 10.25, so this cue lasts 10.25 - 2.0 = 8.25 s, still
        // under 8.5 and therefore uncut.
        words.back().end_s = 10.25;
        Capture capture;
        capture.timed = words;
        return capture.timed_text();
    };
    // 1.25 + 8.25 = 9.5 s is exactly the room allowed, so the lone word folds in. With 1.5 the sum
    // is 9.75 and the two cues stay apart.
    const auto joined = build(1.25);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].start_s, 0.0);
    EXPECT_EQ(joined[0].end_s, 10.25);
    EXPECT_EQ(build(1.5).size(), 2u);
}

// Tests the steps of folding one by one, so that a failure in the cue table can be traced to the
// step at fault.
TEST(Cues, FoldingHelpers) {
    const TimedSegment one{0.0, 2.0, "a", {w(0.0, 2.0, "a")}};
    const TimedSegment two{3.0, 3.5, "b c", {w(3.0, 3.2, "b"), w(3.3, 3.5, "c")}};
    // Either condition is enough for a fragment: the first segment lasts 2.0 s but has a single
    // word, the second has two words but lasts 0.5 s.
    EXPECT_TRUE(tr::_is_fragment(one));
    EXPECT_TRUE(tr::_is_fragment(two));
    // An end before the start counts as zero length, hence a fragment. On the next line a cue of
    // two words and exactly 1.0 s is not one.
    EXPECT_TRUE(tr::_is_fragment(TimedSegment{2.0, 1.0, "x y", {w(2.0, 2.1), w(0.5, 1.0)}}));
    EXPECT_FALSE(tr::_is_fragment(TimedSegment{0.0, 1.0, "x y", {w(0.0, 0.5), w(0.6, 1.0)}}));
    // The durations are added and the 10 s distance between the segments is ignored: 4.75 + 4.75 =
    // 9.5 fits, 4.75 + 4.8 = 9.55 does not.
    EXPECT_TRUE(tr::_has_room(TimedSegment{0, 4.75, "x"}, TimedSegment{10, 14.75, "y"}));
    EXPECT_FALSE(tr::_has_room(TimedSegment{0, 4.75, "x"}, TimedSegment{10, 14.8, "y"}));
    // The joined cue runs from the first start to the last end, and its text gets one space at the
    // seam.
    const TimedSegment j = tr::_joined(one, two);
    EXPECT_EQ(j, (TimedSegment{0.0, 3.5, "a b c", {one.words[0], two.words[0], two.words[1]}}));
    EXPECT_EQ(tr::_as_cue(two.words), two);
    // A sentence boundary keeps a fragment; other boundaries let it fold.
    EXPECT_EQ(tr::_fold_fragments({one, two}, {tr::CUT_SENTENCE, tr::CUT_SENTENCE}).size(), 2u);
    // Each list gives the reason for the cut after the segment at the same position. The second
    // entry is the same throughout, so the first, at the boundary between the two segments,
    // decides the outcome.
    EXPECT_EQ(tr::_fold_fragments({one, two}, {tr::CUT_BUDGET, tr::CUT_SENTENCE}).size(), 1u);
    EXPECT_EQ(tr::_fold_fragments({one, two}, {tr::CUT_PAUSE, tr::CUT_SENTENCE}).size(), 1u);
}

// ---- WAV files and audio preparation -----------------------------------------------------

namespace {

// Writes the low byte first, as WAV headers need, independent of the machine's byte order.
void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV file byte by byte, for headers the ordinary writers never produce.
std::string wav_bytes(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits,
                      const std::string& data, std::int64_t declared = -1,
                      const std::string& guid = {}) {
    // Sizes per sample are rounded up to whole bytes, so 24 bits take 3. The declared argument
    // lets the header claim another data size than is really there; -1 means the true size.
    std::string fmt;
    put16(fmt, tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, rate * channels * ((bits + 7) / 8));
    put16(fmt, channels * ((bits + 7) / 8));
    put16(fmt, bits);
    // The extensible form adds fields after the plain ones. The 22 counts the bytes that follow
    // it: 2 + 4 + 16, so guid has to be 16 bytes long for the chunk to be well formed.
    if (tag == 0xFFFE) {
        put16(fmt, 22);
        put16(fmt, bits);
        put32(fmt, 4);
        fmt += guid;
    }
    std::string body = "WAVE";
    body += "LIST";
    put32(body, 4);
    body += "INFO"; // a chunk the reader must step over
    body += "fmt ";
    put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    body += "data";
    put32(body, static_cast<std::uint32_t>(declared >= 0 ? declared : data.size()));
    body += data;
    std::string out = "RIFF";
    // The outer size comes from the bytes really written, so it stays correct even when the data
    // chunk declares something else.
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// The explicit length matters: the literals contain zero bytes, and a string built without it
// would stop at the first one.
const std::string PCM_GUID("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
const std::string FLOAT_GUID("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71",
                             16);

// Two bytes a frame, meaning 16-bit mono; 16000 frames are one second at the rate used here.
std::string silence_pcm(int frames) {
    return std::string(static_cast<std::size_t>(frames) * 2, '\0');
}

fs::path write(const fs::path& path, const std::string& bytes) {
    kit::write_file(path, bytes);
    return path;
}

// Every preparation test gets its own temporary directory, to see what is left in it.
class Preparation : public ::testing::Test {
protected:
    void SetUp() override {
        _tmp = std::make_unique<kit::PrivateTmp>("systmp");
        _dir = kit::make_temp_dir("audio");
    }

    std::vector<fs::path> temp_files() const { return _tmp->files(); }

    fs::path fitting(const std::string& name, int frames = 16000) const {
        const fs::path p = _dir / name;
        kit::write_wav(p, silence_pcm(frames));
        return p;
    }

    // A directory holding only a stand-in "ffmpeg" script, to be the whole search path.
    fs::path fake_ffmpeg(const std::string& script) const {
        // The scripts run with this directory as their entire PATH, so they may use shell
        // built-ins or absolute paths such as /bin/sleep, but no bare command names.
        const fs::path bin = kit::make_temp_dir("fakebin");
        const fs::path exe = bin / "ffmpeg";
        kit::write_file(exe, "#!/bin/sh\n" + script);
        // Without the execute permission the script could not be started as a program.
        fs::permissions(exe, fs::perms::owner_all);
        return bin;
    }

    fs::path _dir;
    std::unique_ptr<kit::PrivateTmp> _tmp;
};

} // namespace

TEST(WavReader, ReadsPlainAndExtensiblePcm) {
    const fs::path dir = kit::make_temp_dir("wav");
    const auto plain = write(dir / "a.wav", wav_bytes(1, 1, 16000, 16, silence_pcm(10)));
    tr::WavReader r(plain);
    EXPECT_EQ(r.header().channels, 1);
    EXPECT_EQ(r.header().sample_width, 2);
    EXPECT_EQ(r.header().sample_rate, 16000);
    EXPECT_EQ(r.header().frames, 10);
    // Reads continue where the last one ended and are counted in frames, not bytes: 4 frames are 8
    // bytes, the remaining 6 are 12, and at the end the result is an empty string instead of an
    // error.
    EXPECT_EQ(r.read_frames(4).size(), 8u);
    EXPECT_EQ(r.read_frames(100).size(), 12u);
    EXPECT_EQ(r.read_frames(100), "");

    const auto ext =
        write(dir / "e.wav", wav_bytes(0xFFFE, 2, 44100, 24, std::string(60, 'x'), -1, PCM_GUID));
    tr::WavReader e(ext);
    EXPECT_EQ(e.header().channels, 2);
    EXPECT_EQ(e.header().sample_width, 3);
    // Two channels of 3 bytes make 6 bytes a frame, so the 60 data bytes hold 10 frames and
    // reading 4 of them gives 24 bytes.
    EXPECT_EQ(e.header().frames, 10);
    EXPECT_EQ(e.read_frames(4).size(), 24u);
}

// Two kinds of failure are kept apart: content that can't be used is a WavError, while a path that
// can't be opened as a file, including a directory, is a filesystem error.
TEST(WavReader, RefusesWhatIsNoIntegerPcm) {
    const fs::path dir = kit::make_temp_dir("wav");
    // Several broken files are cut from this one. Dropping 20 bytes of samples and the 8-byte
    // chunk header leaves no data chunk at all; keeping 30 bytes ends the file inside the header
    // of the "fmt " chunk.
    const std::string good = wav_bytes(1, 1, 16000, 16, silence_pcm(10));
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"text.wav", "just some text, no RIFF"},
        {"float.wav", wav_bytes(3, 1, 16000, 32, std::string(40, '\0'))},
        {"extfloat.wav", wav_bytes(0xFFFE, 1, 16000, 32, std::string(40, '\0'), -1, FLOAT_GUID)},
        {"nodata.wav", good.substr(0, good.size() - 20 - 8)},
        {"short.wav", good.substr(0, 30)},
        {"riffonly.wav", "RIFF\x10\x00\x00\x00WAVX"},
        // A chunk as long as the largest size runs past the end: the data header inside it
        // is not the file's.
        {"hugechunk.wav", std::string(good).insert(good.find("data"), "JUNK\xFF\xFF\xFF\xFF")},
    };
    for (const auto& [name, bytes] : bad)
        EXPECT_THROW(tr::WavReader{write(dir / name, bytes)}, tr::WavError) << name;
    EXPECT_THROW(tr::WavReader{dir / "missing.wav"}, fs::filesystem_error);
    EXPECT_THROW(tr::WavReader{dir}, fs::filesystem_error);
}

TEST(WavDuration, FromTheHeader) {
    const fs::path dir = kit::make_temp_dir("wav");
    kit::write_wav(dir / "three.wav", silence_pcm(48000));
    // 48000 frames at 16000 a second are 3 s.
    EXPECT_EQ(tr::wav_duration_s(dir / "three.wav"), 3.0);
    // A rate of 0 in the header is not used as a divisor; 16000 takes its place, so 32000 frames
    // give 2.0 s.
    EXPECT_EQ(
        tr::wav_duration_s(write(dir / "zero.wav", wav_bytes(1, 1, 0, 16, silence_pcm(32000)))),
        2.0);
    // A rate beyond the largest int is still a rate, not a negative one.
    EXPECT_EQ(tr::wav_duration_s(
                  write(dir / "fast.wav", wav_bytes(1, 1, 0xE8FFFFFF, 16, silence_pcm(3909)))),
              3909 / 3909091327.0);
    // The duration query does not throw on files it can't use. A missing file, plain text and
    // float samples each give 0.0, so 0.0 can mean "unknown" as well as "empty".
    EXPECT_EQ(tr::wav_duration_s(dir / "missing.wav"), 0.0);
    EXPECT_EQ(tr::wav_duration_s(write(dir / "text.wav", "hello")), 0.0);
    EXPECT_EQ(
        tr::wav_duration_s(write(dir / "f.wav", wav_bytes(3, 1, 16000, 32, std::string(64, '\0')))),
        0.0);
}

// The path comes back unchanged so the call can be used inline. It creates directories but not the
// file, may be repeated, and accepts a bare name with no parent. When a regular file stands where
// a directory is needed, the error reaches the caller.
TEST(EnsureParent, CreatesMissingDirectories) {
    const fs::path p = kit::make_temp_dir("out") / "a" / "b" / "text.txt";
    EXPECT_EQ(tr::_ensure_parent(p), p);
    EXPECT_TRUE(fs::is_directory(p.parent_path()));
    EXPECT_EQ(tr::_ensure_parent(p), p);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(tr::_ensure_parent("bare.txt"), fs::path("bare.txt"));
    const fs::path blocked = kit::make_temp_dir("out") / "file";
    kit::write_file(blocked, "x");
    EXPECT_THROW(tr::_ensure_parent(blocked / "sub" / "t.txt"), fs::filesystem_error);
}

// The reason is the last line that is neither indented nor a "Last message repeated" notice, with
// trailing blanks removed. Carriage returns, vertical tabs, form feeds and the Unicode line
// separators end a line as well, so progress output rewritten in place doesn't hide the error.
// Invalid bytes become U+FFFD.
TEST(FfmpegReason, Table) {
    const std::string none = "причина не сообщена";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", none},
        {"   indented\n\n   \nLast message repeated 3 times\n", none},
        {"Input #0, wav\n  Duration: 00:01\nx.mp3: Invalid data found when processing input\n"
         "    continued\n  Last message repeated 1 times\n",
         "x.mp3: Invalid data found when processing input"},
        {"size=  1kB time=00:00\rError while decoding\r", "Error while decoding"},
        {"first\r\nsecond  \r\n", "second"},
        {"a\x0b"
         "b\x0c",
         "b"},
        {"one\u2028two\u2029", "two"},
        {"line\x1c"
         "other\x1d",
         "other"},
        {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
        {"\tonly tab-indented", none},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(tr::_ffmpeg_reason(input), expected) << input;
    // Long lines are cut at 200 characters. The Cyrillic case proves that letters are counted: 200
    // of them are 400 bytes, and a cut by bytes would leave 100.
    const std::string long_line(300, 'z');
    EXPECT_EQ(tr::_ffmpeg_reason(long_line + "\n"), std::string(200, 'z'));
    std::string cyr;
    for (int i = 0; i < 250; ++i)
        cyr += "ж";
    EXPECT_EQ(Result{.text = tr::_ffmpeg_reason(cyr)}.chars(), 200);
}

// When the source itself is handed out, the scope must not delete it, neither at a normal end nor
// when an exception passes through. The extension is matched without regard to case, and a file
// with no frames fits as well.
TEST_F(Preparation, FittingWavIsUsedInPlace) {
    for (const char* name : {"talk.wav", "talk.WAV", "empty.wav"}) {
        const fs::path src = fitting(name, std::string(name) == "empty.wav" ? 0 : 16000);
        {
            tr::WavScope scope = tr::as_wav_16k(src);
            EXPECT_EQ(scope.path(), src);
        }
        EXPECT_TRUE(fs::exists(src)) << name;
        EXPECT_THROW(
            {
                tr::WavScope scope = tr::as_wav_16k(src);
                throw std::runtime_error("work failed");
            },
            std::runtime_error);
        EXPECT_TRUE(fs::exists(src)) << name;
        EXPECT_TRUE(temp_files().empty());
    }
}

// With an empty directory as PATH, any attempt to run ffmpeg would fail, so a returned path proves
// that none was made.
TEST_F(Preparation, FittingWavNeedsNoFfmpeg) {
    kit::ScopedEnv path("PATH", kit::make_temp_dir("emptybin").string());
    const fs::path src = fitting("silent.wav", 0);
    EXPECT_EQ(tr::_convert_to_wav_16k(src), src);
}

// The first three sources hold the very format wanted, but under names not ending in .wav, and are
// converted all the same. The others differ in rate, channels or sample format. Each copy has to
// be private to its owner, because it contains someone's recorded speech.
TEST_F(Preparation, OtherNamesAndFormatsAreConverted) {
    const fs::path speech = _dir / "speech.wav";
    kit::write_wav(speech, kit::pcm_from_script({kit::Segment{0.5, 440.0}, kit::silence(0.25)}));
    std::vector<fs::path> sources;
    for (const char* name : {"talk.wave", "talk.pcm", "talk"}) {
        fs::copy_file(speech, _dir / name);
        sources.push_back(_dir / name);
    }
    kit::to_44k_stereo_wav(speech, _dir / "stereo44.wav");
    sources.push_back(_dir / "stereo44.wav");
    kit::convert_with_ffmpeg(speech, _dir / "rate44.wav", {"-ar", "44100", "-c:a", "pcm_s16le"});
    kit::convert_with_ffmpeg(speech, _dir / "two.wav", {"-ac", "2", "-c:a", "pcm_s16le"});
    kit::convert_with_ffmpeg(speech, _dir / "u8.wav", {"-c:a", "pcm_u8"});
    kit::convert_with_ffmpeg(speech, _dir / "s32.wav", {"-c:a", "pcm_s32le"});
    kit::convert_with_ffmpeg(speech, _dir / "f32.wav", {"-c:a", "pcm_f32le"});
    kit::to_mp3(speech, _dir / "talk.mp3");
    for (const char* name : {"rate44.wav", "two.wav", "u8.wav", "s32.wav", "f32.wav", "talk.mp3"})
        sources.push_back(_dir / name);

    for (const fs::path& src : sources) {
        // Kept outside the inner block so the path can still be checked after the scope has ended.
        fs::path prepared;
        {
            tr::WavScope scope = tr::as_wav_16k(src);
            prepared = scope.path();
            EXPECT_NE(prepared, src);
            EXPECT_EQ(prepared.parent_path(), _tmp->dir);
            const std::string name = prepared.filename().string();
            EXPECT_TRUE(name.starts_with("talvoria-") && name.ends_with(".wav")) << name;
            EXPECT_EQ(fs::status(prepared).permissions() &
                          (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none);
            const kit::WavData data = kit::read_wav(prepared);
            EXPECT_EQ(data.rate, 16000) << src;
            EXPECT_EQ(data.channels, 1) << src;
            // The script is 0.5 s of tone plus 0.25 s of silence. The tolerance is there because
            // lossy coding and resampling can shift the length slightly.
            EXPECT_NEAR(tr::wav_duration_s(prepared), 0.75, 0.05) << src;
        }
        EXPECT_FALSE(fs::exists(prepared)) << src;
        EXPECT_TRUE(fs::exists(src));
    }
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Preparation, TemporaryCopyIsRemovedWhenTheWorkFails) {
    const fs::path src = _dir / "talk.wave";
    kit::write_wav(src, silence_pcm(1600));
    fs::path prepared;
    try {
        tr::WavScope scope = tr::as_wav_16k(src);
        prepared = scope.path();
        throw tr::TranscribeError("work failed");
    } catch (const tr::TranscribeError& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
    // A path that isn't empty shows the exception came after the copy was made; otherwise the next
    // check would prove nothing.
    EXPECT_FALSE(prepared.empty());
    EXPECT_FALSE(fs::exists(prepared));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Preparation, SameNamesGetSeparateCopies) {
    const fs::path a = kit::make_temp_dir("one") / "talk.mp3";
    const fs::path b = kit::make_temp_dir("two") / "talk.mp3";
    const fs::path wav = fitting("src.wav", 1600);
    kit::to_mp3(wav, a);
    kit::to_mp3(wav, b);
    // Both scopes are alive at once, so a temporary name derived from the source name alone would
    // make the second conversion overwrite the first.
    tr::WavScope sa = tr::as_wav_16k(a);
    tr::WavScope sb = tr::as_wav_16k(b);
    EXPECT_NE(sa.path(), sb.path());
    EXPECT_TRUE(fs::exists(sa.path()));
    EXPECT_TRUE(fs::exists(sb.path()));
    EXPECT_EQ(temp_files().size(), 2u);
}

// A missing program is something the user has to fix, so it arrives as a StopRequest with
// instructions and not as the TranscribeError used when ffmpeg runs and fails.
TEST_F(Preparation, MissingFfmpegIsAStopRequest) {
    kit::ScopedEnv path("PATH", kit::make_temp_dir("emptybin").string());
    const fs::path src = write(_dir / "talk.mp3", "not audio");
    try {
        tr::as_wav_16k(src);
        FAIL() << "no stop request";
    } catch (const errors::StopRequest& e) {
        EXPECT_EQ(e.message(), "Файл не 16 кГц mono WAV, а ffmpeg не найден.\n"
                               "Установите ffmpeg (sudo apt install ffmpeg) или сконвертируйте "
                               "файл в 16 кГц mono WAV вручную.");
    }
    // A .wav that does not fit needs ffmpeg too.
    EXPECT_THROW(tr::_convert_to_wav_16k(write(_dir / "cut.wav", "RIFF\x24\x00\x00\x00WAVEfmt ")),
                 errors::StopRequest);
    EXPECT_TRUE(temp_files().empty());
}

// The message gives the file name without its directory, followed by the reason picked out of
// ffmpeg's diagnostics.
TEST_F(Preparation, FfmpegFailureNamesTheFileAndItsReason) {
    const fs::path missing = _dir / "missing.mp3";
    try {
        tr::as_wav_16k(missing);
        FAIL() << "no error";
    } catch (const tr::TranscribeError& e) {
        const std::string msg = e.what();
        EXPECT_TRUE(msg.starts_with("ffmpeg не смог прочитать missing.mp3: ")) << msg;
        EXPECT_TRUE(msg.ends_with("No such file or directory")) << msg;
    }
    // A .wav whose header is cut short goes to ffmpeg, which cannot read it either.
    EXPECT_THROW(tr::as_wav_16k(write(_dir / "cut.wav", "RIFF\x24\x00\x00\x00WAVEfmt ")),
                 tr::TranscribeError);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Preparation, FfmpegGetsItsExactCommandLine) {
    const fs::path log = _dir / "args.txt";
    const fs::path bin = fake_ffmpeg("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                     log.string() + "'; done\nexit 0\n");
    kit::ScopedEnv path("PATH", bin.string());
    const fs::path src = write(_dir / "talk.ogg", "x");
    fs::path prepared;
    {
        tr::WavScope scope = tr::as_wav_16k(src);
        prepared = scope.path();
        EXPECT_TRUE(fs::exists(prepared));
        // Exit status 0 counts as success even though nothing was written; the size of the result
        // isn't checked.
        EXPECT_EQ(fs::file_size(prepared), 0u); // created empty before ffmpeg ran
    }
    // The -y is needed because the output file already exists when ffmpeg starts. The file: prefix
    // makes ffmpeg treat the source as a plain file name, whatever it looks like.
    EXPECT_EQ(kit::read_file(log), "-y\n-i\nfile:" + src.string() +
                                       "\n-ar\n16000\n-ac\n1\n-sample_fmt\ns16\n-f\nwav\n" +
                                       prepared.string() + "\n");
    EXPECT_FALSE(fs::exists(prepared));
}

TEST_F(Preparation, FfmpegReadsTheNamedFileOnlyWithNoInput) {
    const fs::path log = _dir / "stdin.txt";
    kit::ScopedEnv path(
        "PATH",
        fake_ffmpeg("/usr/bin/readlink /proc/$$/fd/0 > '" + log.string() + "'\nexit 0\n").string());
    // Our own standard input is a pipe meanwhile, so a forwarded one would show.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The real standard input is saved first, so it can be put back after the pipe has taken its
    // place.
    const int saved = dup(0);
    dup2(fds[0], 0);
    // Exceptions are caught and reported here, so that the restoring lines below run in any case
    // and later tests don't inherit the pipe.
    try {
        tr::WavScope scope = tr::as_wav_16k(write(_dir / "talk.ogg", "x"));
    } catch (...) {
        ADD_FAILURE() << "preparation failed";
    }
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(kit::read_file(log), "/dev/null\n");
}

// To ffmpeg, "pipe:1.mp3" by itself would name a protocol and not a file. The name is passed
// relative on purpose, since an absolute path would begin with a slash and hide the difference.
TEST_F(Preparation, NamesLikeProtocolsAreFilesRelativeToTheCurrentDirectory) {
    const fs::path wav = fitting("src.wav", 8000);
    kit::to_mp3(wav, _dir / "pipe:1.mp3");
    const fs::path before = fs::current_path();
    fs::current_path(_dir);
    fs::path prepared;
    try {
        tr::WavScope scope = tr::as_wav_16k("pipe:1.mp3");
        prepared = scope.path();
        EXPECT_EQ(kit::read_wav(prepared).rate, 16000);
        EXPECT_NEAR(tr::wav_duration_s(prepared), 0.5, 0.06);
    } catch (...) {
        // The working directory is shared by the whole process, so it is restored on the failure
        // path too before the exception goes on.
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(prepared));
}

TEST_F(Preparation, FfmpegStatusAndDiagnosticsDecide) {
    // Standard output plays no part in the message. Of the four lines on standard error the last
    // two are skipped, one as indented and one as a repeat notice, which leaves the line about
    // invalid data.
    kit::ScopedEnv path("PATH", fake_ffmpeg("echo 'out is discarded'\n"
                                            "printf 'Input #0\\nbroken.ogg: Invalid data found\\n"
                                            "    detail\\nLast message repeated 2 times\\n' >&2\n"
                                            "exit 1\n")
                                    .string());
    try {
        tr::as_wav_16k(write(_dir / "broken.ogg", "x"));
        FAIL() << "no error";
    } catch (const tr::TranscribeError& e) {
        EXPECT_STREQ(e.what(),
                     "ffmpeg не смог прочитать broken.ogg: broken.ogg: Invalid data found");
    }
    EXPECT_TRUE(temp_files().empty());

    // A failing status with no diagnostics still gives a complete message, with fixed text in
    // place of the reason. This object is declared after the first PATH override and so is
    // destroyed before it.
    kit::ScopedEnv silent("PATH", fake_ffmpeg("exit 3\n").string());
    try {
        tr::as_wav_16k(write(_dir / "quiet.ogg", "x"));
        FAIL() << "no error";
    } catch (const tr::TranscribeError& e) {
        EXPECT_STREQ(e.what(), "ffmpeg не смог прочитать quiet.ogg: причина не сообщена");
    }
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Preparation, StopEndsARunningConversion) {
    const fs::path pid_file = _dir / "ffmpeg.pid";
    // With exec the shell turns into sleep and keeps its process id, so the id in the file is that
    // of the process the stop has to end.
    kit::ScopedEnv path(
        "PATH",
        fake_ffmpeg("echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 60\n").string());
    tr::StopFlag stop{false};
    // Waits for the id file before setting the flag, so the stop arrives while the conversion is
    // running and not before it has begun.
    std::thread stopper([&] {
        while (!fs::exists(pid_file))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(tr::as_wav_16k(write(_dir / "long.mp3", "x"), &stop), errors::Interrupted);
    stopper.join();
    // Not the minute ffmpeg would have taken; it is gone and so is the copy it was writing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const std::string pid = kit::read_file(pid_file);
    // A killed child that nobody has waited for keeps its entry in /proc, so this also proves that
    // the process was reaped. The substr call drops the newline that echo added.
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
    EXPECT_TRUE(temp_files().empty());
    // An unset flag changes nothing.
    tr::StopFlag idle{false};
    const fs::path fits = fitting("fits.wav");
    EXPECT_EQ(tr::as_wav_16k(fits, &idle).path(), fits);
}

// ---- Reading chunks ----------------------------------------------------------------------

TEST(IterPcm, ChunksCarryRunningCounts) {
    // 20800 frames are read as 8000, 8000 and 4800. The middle value in each tuple is the running
    // total after the chunk, and the last chunk is shorter at 4800 * 2 = 9600 bytes.
    const fs::path p = kit::make_temp_dir("wav") / "a.wav";
    kit::write_wav(p, silence_pcm(20800));
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> seen;
    tr::PcmChunks chunks = tr::iter_pcm(p);
    while (auto c = chunks.next())
        seen.emplace_back(c->pcm.size(), c->frames_read, c->total_frames);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>>{
                        {16000, 8000, 20800}, {16000, 16000, 20800}, {9600, 20800, 20800}}));
    // Asking again after the end is allowed and gives nothing once more.
    EXPECT_FALSE(chunks.next().has_value());
}

// The chunk size is rounded down to whole frames but not below one: 3 bytes give one 2-byte frame,
// and 0 or 1 also give one. Without that minimum a tiny size would read nothing and look like the
// end of the file.
TEST(IterPcm, SmallChunkSizesReadOneFrame) {
    const fs::path p = kit::make_temp_dir("wav") / "a.wav";
    kit::write_wav(p, samples({1, 2, 3}));
    for (std::int64_t bytes : {0, 1, 2, 3}) {
        tr::PcmChunks chunks = tr::iter_pcm(p, bytes);
        std::vector<std::string> pieces;
        while (auto c = chunks.next())
            pieces.push_back(c->pcm);
        EXPECT_EQ(pieces, (std::vector<std::string>{samples({1}), samples({2}), samples({3})}))
            << bytes;
    }
}

// The header declares 40000 bytes, or 20000 frames, while 9000 are present. Reading ends quietly
// where the data does, and the total remains the header's figure, so progress worked out from the
// two may stop short of 100 percent.
TEST(IterPcm, HeaderPromisingMoreEndsWithTheData) {
    const fs::path p = write(kit::make_temp_dir("wav") / "a.wav",
                             wav_bytes(1, 1, 16000, 16, silence_pcm(9000), 2 * 20000));
    std::int64_t last = 0, total = 0;
    tr::PcmChunks chunks = tr::iter_pcm(p);
    while (auto c = chunks.next()) {
        last = c->frames_read;
        total = c->total_frames;
    }
    EXPECT_EQ(last, 9000);
    EXPECT_EQ(total, 20000);
}

// Because the file is opened by the first next() and not by iter_pcm, errors have to be handled
// around the reading loop. After a failure the reader counts as finished: the second call gives
// nothing and doesn't throw again.
TEST(IterPcm, OpeningErrorsComeAtTheFirstChunk) {
    const fs::path dir = kit::make_temp_dir("wav");
    tr::PcmChunks missing = tr::iter_pcm(dir / "missing.wav"); // nothing opened yet
    EXPECT_THROW(missing.next(), fs::filesystem_error);
    EXPECT_FALSE(missing.next().has_value());
    tr::PcmChunks text = tr::iter_pcm(write(dir / "t.wav", "text"));
    EXPECT_THROW(text.next(), tr::WavError);
}
