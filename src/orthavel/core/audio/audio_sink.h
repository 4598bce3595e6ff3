// A take's recording: written to "<final name>.part" while the take runs (a valid WAV at
// every moment, so a crash loses at most a few seconds), then made final by a rename or
// by an ffmpeg clean-up that never loses the original.
#pragma once

#include "orthavel/core/text/errors.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::audio_sink {

inline constexpr std::string_view PART_SUFFIX = ".part";
inline constexpr double FLUSH_EVERY_S = 4.0;
inline constexpr std::string_view FILTERS = "highpass=f=80,afftdn,loudnorm";
inline constexpr int FFMPEG_TIMEOUT_S = 1800;

// A missing file (the operating system's not-found error); its message is the path.
class FileNotFound : public std::filesystem::filesystem_error, public errors::Error {
public:
    explicit FileNotFound(const std::filesystem::path& path);
    const char* what() const noexcept override { return _message.c_str(); }
    std::string_view kind() const noexcept override { return "FileNotFoundError"; }

private:
    std::string _message;
};

// Writes one take into its ".part" WAV file; used from one thread only. Failures of the
// file system are std::system_error (std::filesystem::filesystem_error).
// Leaving the scope closes the file (an error of that close is dropped: a destructor
// cannot report it).
class AudioSink {
public:
    // Touches no file. A path with an empty file name is a std::invalid_argument.
    AudioSink(std::filesystem::path path, int sample_rate, int channels = 1, int sample_width = 2);
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    const std::filesystem::path path;
    const std::filesystem::path part_path;

    // Appends one block of PCM bytes; the directory and the file are made at the first one.
    // A block after close() or abort() is a std::logic_error.
    void write(std::string_view pcm);
    // Whether a write failed: close() then leaves no file that the first block never reached.
    bool failed() const { return _failed; }
    // Seconds of audio accepted so far.
    double seconds() const;
    // Bytes of sound in one second of this recording's format.
    double bytes_per_second() const;
    // Finishes the file; the ".part" path, or no value when nothing was written. A file whose
    // folder was taken away while the take ran is written again where it was, whole (as at
    // every flush). Harmless to call again.
    std::optional<std::filesystem::path> close();
    // Closes and deletes the ".part" file.
    void abort();

    void _open();
    void _flush();
    // A file no longer named by its path (its folder removed) written again under it.
    void _keep_named();

private:
    void _write_block(std::string_view pcm);
    void _write_bytes(const void* data, size_t size);
    void _patch_sizes(uint64_t data_bytes);

    int _sample_rate;
    int _channels;
    int _sample_width;
    std::FILE* _wave = nullptr;
    bool _closed = false;
    bool _failed = false;
    bool _header_written = false;
    uint64_t _header_data_size = 0;
    uint64_t _data_written = 0;
    uint64_t _written = 0;
    double _since_flush = 0.0;
};

// The 44-byte header of a canonical PCM WAV file holding `data_bytes` of samples. The RIFF
// and data sizes saturate at 0xFFFFFFFF: past 4 GiB a wrapped size would announce a tiny file.
std::string _wav_header(int sample_rate, int channels, int sample_width, std::uint64_t data_bytes);

// output_dir / "<prefix>_<started>.wav".
std::filesystem::path recording_path(const std::filesystem::path& output_dir,
                                     const std::string& started, const std::string& prefix = "mic");

// The names of a take's recording, made and recognised by one rule: "mic_" or "system_", a
// stamp YYYYMMDD_HHMMSS, for the second and later take of one second "_2", "_3", …, then
// ".wav", and ".part" while the take runs.
inline constexpr std::string_view MIC_PREFIX = "mic";
inline constexpr std::string_view SYSTEM_PREFIX = "system";
// The stamp of the `n`th take that starts within one second: `stamp` itself for n ≤ 1, else
// `stamp` + "_" + n.
std::string stamp_variant(const std::string& stamp, int n);
// Whether a file name (no directory) is one that rule gives.
bool is_recording_name(std::string_view file_name);

// The path of the "ffmpeg" executable found on the search path, or no value.
std::optional<std::filesystem::path> ffmpeg_path();

// The argument list of one clean-up run (the executable first); no "-af" pair when
// `filters` is no value or empty.
std::vector<std::string>
build_command(const std::string& ffmpeg, const std::filesystem::path& source,
              const std::filesystem::path& target,
              const std::optional<std::string>& filters = std::string(FILTERS));

// Turns the ".part" file into `target` (cleaned by ffmpeg when it is present and succeeds,
// else renamed unchanged) and gives `target`. FileNotFound when the ".part" file is missing.
// ffmpeg writes "<target stem>.cleanup-<unique>.wav" beside the target, which takes the final
// name only when the run ended with status 0 and left a WAV holding all of the recording's
// sound, synced, before the ".part" file goes.
// A set `stop` ends a running ffmpeg at once, as if it had failed: the ".part" file is renamed.
std::filesystem::path finalize(const std::filesystem::path& part_path,
                               const std::filesystem::path& target,
                               const std::optional<std::string>& filters = std::string(FILTERS),
                               const std::atomic<bool>* stop = nullptr);

// The same with the time limit of the ffmpeg run in milliseconds.
std::filesystem::path _finalize(const std::filesystem::path& part_path,
                                const std::filesystem::path& target,
                                const std::optional<std::string>& filters, int timeout_ms,
                                const std::atomic<bool>* stop = nullptr);

} // namespace orthavel::audio_sink
