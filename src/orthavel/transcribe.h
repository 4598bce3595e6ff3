// Recognition: audio preparation, file recognition, word timings and subtitle cues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orthavel/engine.h"

namespace orthavel::transcribe {

// ---- Constants -------------------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 16000;      // samples per second of everything fed to the engine
inline constexpr int BLOCK_SAMPLES = 6000;     // samples per live read (0.375 s)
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

// A request that cannot go on, with the user's message (the command line prints it and ends
// with status 1; a task reports it unchanged). Deliberately outside the std::exception
// hierarchy, so that handlers of ordinary errors let it pass.
class StopRequest {
public:
    explicit StopRequest(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept { return _message.c_str(); }
    const std::string& message() const noexcept { return _message; }

private:
    std::string _message;
};

// ---- Engine results --------------------------------------------------------------------

// Reads the engine's report of a closed phrase (or, with final, of the end of the audio):
// with a capture, every word is timed and its confidence counted. Returns the phrase text
// as given. JSON and conversion errors pass on.
std::string _take_result(engine::VoskRecognizer* rec, Capture* capture = nullptr,
                         bool final = false);
// The reading half of _take_result, on a report already fetched.
std::string _read_report(std::string_view report, Capture* capture = nullptr);

// ---- PCM levels (mono signed 16-bit little-endian; a trailing odd byte is ignored) ------

double pcm_rms(std::string_view pcm);
double pcm_peak(std::string_view pcm);

// ---- WAV files -------------------------------------------------------------------------

// A file the WAV reader refuses: not RIFF/WAVE, no format or data chunk, not integer PCM,
// a header cut short.
class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WavHeader {
    int channels = 0;
    int sample_width = 0; // bytes per sample
    int sample_rate = 0;
    std::int64_t frames = 0; // as the header announces them
};

// Reads the header on construction and the audio data in pieces afterwards. Opening
// problems are std::filesystem::filesystem_error, format problems WavError.
class WavReader {
public:
    explicit WavReader(const std::filesystem::path& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const WavHeader& header() const { return _header; }
    // Up to `frames` frames of raw bytes; empty at the end of the data.
    std::string read_frames(std::int64_t frames);

private:
    struct File;
    std::unique_ptr<File> _file;
    WavHeader _header;
    std::int64_t _data_left = 0;
};

// ---- Audio preparation -----------------------------------------------------------------

// Holds the prepared WAV of one source; removes it on destruction when it is a temporary
// copy (never the source itself).
class WavScope {
public:
    WavScope(std::filesystem::path source, std::filesystem::path prepared);
    ~WavScope();
    WavScope(WavScope&& other) noexcept;
    WavScope& operator=(WavScope&&) = delete;
    WavScope(const WavScope&) = delete;
    WavScope& operator=(const WavScope&) = delete;

    const std::filesystem::path& path() const { return _prepared; }

private:
    std::filesystem::path _source;
    std::filesystem::path _prepared;
    bool _owned = false;
};

// The source prepared as 16 kHz mono 16-bit PCM WAV for the length of the scope.
WavScope as_wav_16k(const std::filesystem::path& src);

// src itself when it fits, else a new temporary copy converted by ffmpeg that the caller
// removes. ffmpeg missing: a stop request; ffmpeg failing: TranscribeError.
std::filesystem::path _convert_to_wav_16k(const std::filesystem::path& src);

// The last unindented line of ffmpeg's diagnostics, at most 200 characters.
std::string _ffmpeg_reason(std::string_view err);

// Creates the directory of a file about to be written; returns p.
std::filesystem::path _ensure_parent(const std::filesystem::path& p);

// Seconds of audio the header announces; 0.0 for a file that cannot be read.
double wav_duration_s(const std::filesystem::path& wav_path);

// ---- File recognition ------------------------------------------------------------------

struct PcmChunk {
    std::string pcm;
    std::int64_t frames_read = 0;  // frames (2 bytes each) delivered so far, this one included
    std::int64_t total_frames = 0; // as the header announces them
};

// A lazy sequence of chunks of a prepared WAV; the file opens at the first next() and
// closes at the end of the data, on a failure or when the sequence is dropped.
class PcmChunks {
public:
    PcmChunks(std::filesystem::path wav_path, std::int64_t chunk_bytes);
    std::optional<PcmChunk> next();

private:
    std::filesystem::path _path;
    std::int64_t _frames_per_read;
    std::unique_ptr<WavReader> _reader;
    std::int64_t _frames_read = 0;
    bool _done = false;
};

PcmChunks iter_pcm(const std::filesystem::path& wav_path,
                   std::int64_t chunk_bytes = FILE_CHUNK_BYTES);

// Set from any thread to stop a file run between chunks.
using StopFlag = std::atomic<bool>;
using ProgressFn = std::function<void(std::int64_t frames_read, std::int64_t total_frames)>;

// One file run through the engine. A stop answers a Result with cancelled set (the text of
// the phrases closed before it); it never throws for that.
Result recognize_file(const engine::ModelPtr& model, const std::filesystem::path& wav_path,
                      bool words = true, const StopFlag* stop_event = nullptr,
                      const ProgressFn& on_progress = {});

// The text of a short PCM buffer held in memory.
std::string recognize_pcm(const engine::ModelPtr& model, std::string_view pcm,
                          int sample_rate = SAMPLE_RATE);

// The text alone of a file run.
std::string transcribe_file(const engine::ModelPtr& model, const std::filesystem::path& wav_path,
                            bool words = false);

} // namespace orthavel::transcribe
