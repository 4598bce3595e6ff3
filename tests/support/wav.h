// Test audio: scripts of silences and tones turned into 16 kHz mono 16-bit PCM and WAV files,
// and the same converted by the real ffmpeg for the format conversion paths.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::testkit {

inline constexpr int WAV_RATE = 16000;

// Peak amplitude of a tone when a script does not say (well above the model's threshold).
inline constexpr double TONE_AMPLITUDE = 3000.0;

// One segment of a script: `seconds` of a sine at `freq_hz` with the given peak amplitude
// (16-bit scale), or of silence when `freq_hz` is 0.
struct Segment {
    double seconds = 0.0;
    double freq_hz = 0.0;
    double amplitude = TONE_AMPLITUDE;
};

// Silence of the given length.
Segment silence(double seconds);

// Total length of a script in seconds.
double script_seconds(const std::vector<Segment>& script);

// Mono signed 16-bit little-endian PCM of the script at `rate` Hz. Every segment starts on
// the sample nearest to its scripted start, so times do not drift over a long script.
std::string pcm_from_script(const std::vector<Segment>& script, int rate = WAV_RATE);

// Writes PCM bytes as a canonical RIFF/WAVE file (16-bit samples, interleaved channels).
void write_wav(const std::filesystem::path& path, const std::string& pcm, int rate = WAV_RATE,
               int channels = 1);

// pcm_from_script + write_wav; returns `path`.
std::filesystem::path write_script_wav(const std::filesystem::path& path,
                                       const std::vector<Segment>& script, int rate = WAV_RATE);

// Reads a WAV file written by write_wav (or ffmpeg's pcm_s16le output): its PCM bytes,
// rate and channel count. Throws std::runtime_error on anything else.
struct WavData {
    std::string pcm;
    int rate = 0;
    int channels = 0;
};
WavData read_wav(const std::filesystem::path& path);

// Runs the real ffmpeg: `ffmpeg -nostdin -y -loglevel error -i src <extra...> dst`.
// Throws std::runtime_error with ffmpeg's message when it fails.
void convert_with_ffmpeg(const std::filesystem::path& src_wav, const std::filesystem::path& dst,
                         const std::vector<std::string>& extra_args = {});

// Ready-made conversions of a WAV file (codec and layout chosen by the target).
void to_mp3(const std::filesystem::path& src_wav, const std::filesystem::path& dst);
void to_ogg(const std::filesystem::path& src_wav, const std::filesystem::path& dst);
void to_44k_stereo_wav(const std::filesystem::path& src_wav, const std::filesystem::path& dst);

} // namespace orthavel::testkit
