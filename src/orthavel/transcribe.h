// Recognition: audio preparation, file recognition, word timings and subtitle cues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orthavel/engine.h"

namespace orthavel::transcribe {

// ---- Constants -------------------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 16000;     // samples per second of everything fed to the engine
inline constexpr int BLOCK_SAMPLES = 6000;    // samples per live read (0.375 s)
inline constexpr int FILE_CHUNK_BYTES = 16000; // bytes, not samples: 8000 frames, 0.5 s

inline constexpr std::string_view PARTIAL = "partial";
inline constexpr std::string_view FINAL = "final";

inline constexpr double MAX_CUE_S = 7.0;
inline constexpr int MAX_CUE_CHARS = 110;
inline constexpr double CUE_PAUSE_S = 0.5;
inline constexpr double CUE_GRACE_S = 1.5;
inline constexpr double MIN_CUE_S = 1.0;

inline constexpr std::string_view CUT_BUDGET = "budget";
inline constexpr std::string_view CUT_PAUSE = "pause";
inline constexpr std::string_view CUT_SENTENCE = "sentence";

// ---- Records ---------------------------------------------------------------------------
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

// ---- Cue building internals (exposed for tests) -----------------------------------------

TimedSegment _as_cue(const std::vector<Word>& words);
bool _is_fragment(const TimedSegment& cue);
bool _has_room(const TimedSegment& left, const TimedSegment& right);
TimedSegment _joined(const TimedSegment& left, const TimedSegment& right);
std::vector<TimedSegment> _fold_fragments(const std::vector<TimedSegment>& cues,
                                          const std::vector<std::string_view>& cuts);

// ---- Errors ----------------------------------------------------------------------------

// The audio cannot be prepared or decoded; the message carries the decoder's own words.
class TranscribeError : public std::exception {
public:
    explicit TranscribeError(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

// The user stopped a file transcription; its partial text is never the whole file's.
class TranscribeCancelled : public std::exception {
public:
    TranscribeCancelled() = default;
    explicit TranscribeCancelled(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

} // namespace orthavel::transcribe
