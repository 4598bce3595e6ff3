// Recognition: audio preparation, file and live recognition, word timings and subtitle
// cues, language detection and the one transcription entry point.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe_records.h"
#include "orthavel/core/text/errors.h"

namespace orthavel::audio_sink {
class AudioSink;
}
namespace orthavel::system_capture {
class LoopbackVariant;
}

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

// ---- Cue building internals (exposed for tests) -----------------------------------------

TimedSegment _as_cue(const std::vector<Word>& words);
bool _is_fragment(const TimedSegment& cue);
bool _has_room(const TimedSegment& left, const TimedSegment& right);
TimedSegment _joined(const TimedSegment& left, const TimedSegment& right);
std::vector<TimedSegment> _fold_fragments(const std::vector<TimedSegment>& cues,
                                          const std::vector<std::string_view>& cuts);

// ---- Errors ----------------------------------------------------------------------------

// The audio cannot be prepared or decoded; the message carries the decoder's own words.
class TranscribeError : public errors::GeneralError {
public:
    explicit TranscribeError(std::string message = {},
                             errors::Cause cause = errors::Cause::not_audio)
        : GeneralError(std::move(message), cause) {}
    std::string_view kind() const noexcept override { return "TranscribeError"; }
};

// The user stopped a file transcription; its partial text is never the whole file's.
class TranscribeCancelled : public errors::GeneralError {
public:
    explicit TranscribeCancelled(std::string message = {},
                                 errors::Cause cause = errors::Cause::cancelled)
        : GeneralError(std::move(message), cause) {}
    std::string_view kind() const noexcept override { return "TranscribeCancelled"; }
};

// ---- Engine results --------------------------------------------------------------------

// Reads the engine's report of a closed phrase (or, with final, of the end of the audio):
// with a capture, every word is timed and its confidence counted. Returns the phrase text
// as given. JSON and conversion errors pass on.
std::string _take_result(engine::VoskRecognizer* rec, Capture* capture = nullptr,
                         bool final = false);
// The reading half of _take_result, on a report already fetched.
std::string _read_report(std::string_view report, Capture* capture = nullptr);
// The hypothesis of a partial report; empty when it has none. JSON errors pass on.
std::string _read_partial(std::string_view report);

// The engine keeps the sound features of everything a recogniser heard since it began, about
// a megabyte for each minute of audio, until its utterance is finalized. A long recognition
// therefore finalizes its recogniser once RENEW_AFTER_S seconds of audio have passed, at the
// first quiet block between two phrases: the engine then starts its features afresh on the
// next block and keeps its clock, so the phrases and their times stay what they were.
inline constexpr double RENEW_AFTER_S = 120.0;
// The loudness of a quiet block: what the level meters show as silence (-50 dB).
inline constexpr double RENEW_QUIET_RMS = 0.0031623;

class EngineRenewal {
public:
    explicit EngineRenewal(int sample_rate, double after_s = _renew_after_s());

    // After `block`, which the recogniser accepted without closing a phrase: when a renewal
    // is due, the block is quiet and the recogniser has heard nothing of a new phrase yet,
    // finalizes it and gives what that returned (normally nothing); otherwise no value.
    std::optional<std::string> renew_if_due(engine::VoskRecognizer* rec, Capture* capture,
                                            std::string_view block);
    // After a block that closed a phrase.
    void accepted(std::string_view block);

    // Test hook: the period of the recognitions that follow (0 or below: the default).
    static void _set_after_for_tests(double seconds);
    static double _renew_after_s();

private:
    int _rate;
    double _after_s;
    double _heard_s = 0.0;
};

// ---- PCM levels (mono signed 16-bit little-endian; a trailing odd byte is ignored) ------

double pcm_rms(std::string_view pcm);
double pcm_peak(std::string_view pcm);

// ---- WAV files -------------------------------------------------------------------------

// A file the WAV reader refuses: not RIFF/WAVE, no format or data chunk, not integer PCM,
// a header cut short.
class WavError : public std::runtime_error, public errors::Error {
public:
    explicit WavError(const std::string& message, errors::Cause cause = errors::Cause::not_audio)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "WavError"; }
};

struct WavHeader {
    int channels = 0;
    int sample_width = 0;         // bytes per sample
    std::int64_t sample_rate = 0; // any 32-bit value the header holds
    std::int64_t frames = 0;      // as the header announces them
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

// Set from any thread to stop a file run between chunks (and its conversion).
using StopFlag = std::atomic<bool>;

// The source prepared as 16 kHz mono 16-bit PCM WAV for the length of the scope.
WavScope as_wav_16k(const std::filesystem::path& src, const StopFlag* stop = nullptr);

// src itself when it fits, else a new temporary copy converted by ffmpeg that the caller
// removes. ffmpeg missing: a stop request; ffmpeg failing: TranscribeError. `stop` (a window's
// stop, the process's Ctrl+C) set while ffmpeg runs: ffmpeg is killed and reaped, the copy
// removed, and the preparation fails with errors::Interrupted.
std::filesystem::path _convert_to_wav_16k(const std::filesystem::path& src,
                                          const StopFlag* stop = nullptr);

// Removes the converted copies in the temporary folder whose process is gone (a file job
// that was killed); never fails.
void _remove_orphaned_copies() noexcept;

// What failed when ffmpeg could not read `src`, from the file itself: missing, a folder, not to
// be opened, or there and readable, and so no sound ffmpeg knows.
errors::Cause _unreadable_cause(const std::filesystem::path& src);

// The last unindented line of ffmpeg's diagnostics, at most 200 characters.
std::string _ffmpeg_reason(std::string_view err);

// Creates the directory of a file about to be written; returns p.
std::filesystem::path _ensure_parent(const std::filesystem::path& p);

// Writes the transcript as the text and one line end, replacing an older file (its directory
// made first); a failed write is a filesystem_error naming the file.
void _write_transcript(const std::filesystem::path& output, const std::string& text);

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

// ---- Live recognition -----------------------------------------------------------------

// A pull stream of recognition events: nothing happens until next() is asked, it stands
// still between events, and destroying it ends it at once (no flush) and releases its
// source. next() gives no value once the stream has ended.
class EventStream {
public:
    virtual ~EventStream() = default;
    virtual std::optional<SpeechEvent> next() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

// A flag the live loop reads once per block; empty means absent.
using FlagTest = std::function<bool()>;
// The test of a flag another thread sets; an empty test for no flag.
FlagTest flag_of(const StopFlag* flag);

using LevelFn = std::function<void(double rms)>;
using BlockReader = std::function<std::string()>;
using BlockWriter = std::function<void(std::string_view pcm)>;
// Told once, on the loop's thread, when the recording stops for an error of the file system.
using SinkErrorFn = std::function<void(const std::system_error& error)>;

// What the live loop gets besides the model and the reader.
struct LoopOptions {
    int sample_rate = SAMPLE_RATE;
    FlagTest stop_event = {};
    FlagTest pause_event = {};
    LevelFn on_level = {};
    bool words = false;
    Capture* capture = nullptr;
    // Receives every recognised block; a file-system error (std::system_error) drops it,
    // and on_sink_error hears of it.
    BlockWriter sink = {};
    SinkErrorFn on_sink_error = {};
    std::string source = "mic";
    // The console's Ctrl+C: a read that fails once it is set ends the loop with the flush.
    FlagTest interrupted = {};
};

// The one live loop: blocks from `read` (empty: nothing yet) become partial and final
// events; on a stop the unclosed phrase still comes as a last final.
EventStreamPtr _recognize_stream(engine::ModelPtr model, BlockReader read, LoopOptions options);

// Options of one single-source live stream; Device is the microphone's PortAudio index or
// the system-audio output setting.
template <typename Device> struct LiveOptions {
    Device device = {};
    int sample_rate = SAMPLE_RATE;
    int block = BLOCK_SAMPLES;
    const StopFlag* stop_event = nullptr;
    const StopFlag* pause_event = nullptr;
    LevelFn on_level = {};
    bool words = false;
    Capture* capture = nullptr;
    audio_sink::AudioSink* sink = nullptr;
    SinkErrorFn on_sink_error = {};
    // Takes every recognised block instead of `sink` (a queue to a writer of its own, which
    // tells of its own failures): the loop never waits on the disk.
    BlockWriter record = {};
    // Set by the console's Ctrl+C handler; the take then ends as if stopped.
    const StopFlag* interrupt = nullptr;
};
using MicOptions = LiveOptions<std::optional<int>>;
using SystemOptions = LiveOptions<devices::DeviceSpec>;

// The microphone (PortAudio, 16-bit mono, blocking reads of `block` frames); every event
// has source "mic". Without PortAudio the first next() is a StopRequest.
EventStreamPtr iter_mic(engine::ModelPtr model, MicOptions options = {});
// The sound the machine plays; every event has source "system". Where loopback capture is
// missing the first next() raises system_capture::SystemCaptureError.
EventStreamPtr iter_system(engine::ModelPtr model, SystemOptions options = {});

// Test hook: system audio read through this loopback-capable library instead of the
// platform's own (none: the platform's).
void _set_loopback_for_tests(const system_capture::LoopbackVariant* variant);

// Level of a block of a combined recording, with its side ("mic" or "system").
using SourceLevelFn = std::function<void(double rms, const std::string& source)>;

struct BothOptions {
    std::optional<int> mic_device = {};
    devices::DeviceSpec system_device = {};
    int sample_rate = SAMPLE_RATE;
    int block = BLOCK_SAMPLES;
    // Set by the stream itself when it ends or is destroyed.
    StopFlag* stop_event = nullptr;
    const StopFlag* pause_event = nullptr;
    SourceLevelFn on_level = {};
    bool words = false;
    Capture* capture = nullptr;
    // Written by the system side only. Destroy the stream before closing the sink: from the
    // end of the destructor on no worker writes it again.
    audio_sink::AudioSink* sink = nullptr;
    // Called on the system side's thread, fenced off like the sink.
    SinkErrorFn on_sink_error = {};
    // Takes the system side's blocks instead of `sink`, fenced off like it.
    BlockWriter record = {};
};

// Microphone and system audio at once, each side on its own thread ("talvoria-mic",
// "talvoria-system") with its own recogniser, never mixed. Ends when both sides ended;
// fails then with system_capture::SystemCaptureError carrying the first side failure.
// Destroying it early stops both sides, waits for each at most 1.0 s, and fences them off
// from everything of the caller's (flags, callback, sink).
EventStreamPtr iter_both(engine::ModelPtr model, BothOptions options = {});

// The failure text of a side: a stop request's message, else "<kind>: <message>".
std::string _failure_text(std::exception_ptr error);

// ---- Console live transcription ----------------------------------------------------------

using EventFn = std::function<void(const SpeechEvent&)>;

template <typename Device> struct ConsoleOptions {
    Device device = {};
    const StopFlag* stop_event = nullptr;
    const StopFlag* pause_event = nullptr;
    EventFn on_event = {};
    bool words = false;
    Capture* capture = nullptr;
};
using ConsoleMicOptions = ConsoleOptions<std::optional<int>>;
using ConsoleSystemOptions = ConsoleOptions<devices::DeviceSpec>;

// Prints the hypothesis on one rewritten line and every closed phrase on its own line (the
// console's output), until the stop flag or Ctrl+C (which ends the take normally); returns
// the closed phrases joined by blanks.
std::string transcribe_mic(engine::ModelPtr model, const ConsoleMicOptions& options = {});
std::string transcribe_system(engine::ModelPtr model, const ConsoleSystemOptions& options = {});

// Erases the current console line when standard output is a terminal; never fails.
void _clear_line() noexcept;

// ---- Language detection and the entry point ----------------------------------------------

using ModelsByLang = std::vector<std::pair<std::string, engine::ModelPtr>>;

// One pass per candidate in order, with word output; the best average confidence wins (the
// first on a tie). A stop gives the best result so far, marked cancelled, with the
// language of the stopped pass.
std::pair<std::string, Result> detect_language(const ModelsByLang& models_by_lang,
                                               const std::filesystem::path& wav_path,
                                               const StopFlag* stop_event = nullptr,
                                               const ProgressFn& on_progress = {});

struct TranscribeOptions {
    std::string lang = "ru";
    std::optional<std::string> size = {};
    models::ModelDirs model_dir = {};
    engine::ModelPtr model = {};
    std::optional<std::filesystem::path> output = {};
    std::optional<int> device = {};
    bool words = false;
    std::string postprocess = "heuristic";
    const StopFlag* stop_event = nullptr;
    ProgressFn on_progress = {};
};

// A file (or, without a source, the microphone) to post-processed text, printed and, with
// an output, written. A stopped file run is TranscribeCancelled, never a partial Result.
Result transcribe(const std::optional<std::filesystem::path>& source = std::nullopt,
                  const TranscribeOptions& options = {});

// The size to load a language with under "auto": the asked one when it is installed,
// else the size that is installed, else the asked one.
std::optional<std::string> _auto_size(const models::ModelDirs& model_dir, const std::string& lang,
                                      const std::optional<std::string>& size);

} // namespace orthavel::transcribe
