// The records a recognition run gives: events, timed words, cues, running metrics and the
// result. The history store and the export read them without the engine behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::transcribe {

// Plain aggregates: build them by position or with designated fields. Fields without a
// default are required (the compiler warns when one is left out).

// One live recognition event: a partial replaces the previous partial of its source, a
// final closes a phrase.
struct SpeechEvent {
    std::string kind;
    std::string text;
    std::string source = "mic";

    bool operator==(const SpeechEvent&) const = default;
};

// One recognised word; conf 0.0 means the engine gave no confidence.
struct Word {
    double start_s;
    double end_s;
    std::string text;
    double conf = 0.0;

    bool operator==(const Word&) const = default;
};

// One cue; words is empty when the cue was rebuilt from stored rows.
struct TimedSegment {
    double start_s;
    double end_s;
    std::string text;
    std::vector<Word> words = {};

    // end_s - start_s, never below 0.0.
    double duration_s() const;

    bool operator==(const TimedSegment&) const = default;
};

// Running metrics of one recording or file run.
struct Capture {
    double audio_s = 0.0;
    // Seconds of sound the input had to drop because it was not read in time.
    double lost_s = 0.0;
    std::vector<std::string> segments = {};
    int words = 0; // words that came with a confidence above zero
    double conf_sum = 0.0;
    bool cancelled = false;
    std::vector<Word> timed = {};
    std::vector<TimedSegment> marks = {};

    // conf_sum / words; 0.0 when no word had a confidence (silence is no error).
    double avg_conf() const;
    // Appends the phrase unchanged, empty text included.
    void add_segment(const std::string& text);
    // The cues grouped from timed; changes nothing in the capture.
    std::vector<TimedSegment> timed_text() const;

    bool operator==(const Capture&) const = default;
};

// The outcome of one recognition run.
struct Result {
    std::string text;
    double audio_s = 0.0;
    double avg_conf = 0.0;
    std::vector<std::string> segments = {};
    std::optional<std::string> lang = {};
    bool cancelled = false;
    std::vector<Word> timed = {};
    std::vector<TimedSegment> marks = {};

    // Length of text in Unicode code points.
    std::int64_t chars() const;

    bool operator==(const Result&) const = default;
};

} // namespace orthavel::transcribe
