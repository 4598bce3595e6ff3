/*
 * Turns scripts of tones and silences into 16-bit PCM, wraps it in a 44-byte RIFF header and reads
 * such files back by walking their chunks. Numbers are put together and taken apart byte by byte
 * in little-endian order, so the host's own byte order plays no part. A script goes through
 * pcm_from_script and write_wav to a file, which the conversion helpers can then hand to ffmpeg.
 * Invalid arguments, unsupported layouts and failed conversions end in exceptions.
 */
#include "support/wav.h"

#include "support/env.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// Low byte first: 0x1234 is appended as 0x34, then 0x12.
void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Goes from the highest byte down, so the bytes 10 27 00 00 give 0x2710, which is 10000. The cast
// to unsigned char keeps a byte above 0x7f from being sign-extended over the higher bits. The
// caller must make sure that four bytes exist from `at` on.
std::uint32_t get_u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint16_t get_u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

} // namespace

Segment silence(double seconds) {
    return Segment{seconds, 0.0, 0.0};
}

double script_seconds(const std::vector<Segment>& script) {
    double total = 0.0;
    for (const Segment& s : script)
        total += s.seconds;
    return total;
}

std::string pcm_from_script(const std::vector<Segment>& script, int rate) {
    if (rate <= 0)
        throw std::invalid_argument("sample rate must be positive");
    std::string out;
    double start = 0.0;
    for (const Segment& seg : script) {
        if (seg.seconds < 0)
            throw std::invalid_argument("segment length must not be negative");
        // Both ends are rounded from the running total, not from the segment's own length. At 10
        // Hz, three segments of 0.25 s end at samples 3, 5 and 8; rounding each length alone would
        // give 3, 6 and 9.
        const long first = std::lround(start * rate);
        start += seg.seconds;
        const long last = std::lround(start * rate);
        for (long n = first; n < last; ++n) {
            double v = 0.0;
            if (seg.freq_hz > 0.0) {
                // Phase counts from the segment's own start, so each tone begins at zero.
                const double t = static_cast<double>(n - first) / rate;
                v = seg.amplitude * std::sin(2.0 * std::numbers::pi * seg.freq_hz * t);
            }
            // A peak beyond the 16-bit range is flattened at the limit instead of wrapping to the
            // other sign: 40000 becomes 32767.
            const long q = std::clamp(std::lround(v), -32768L, 32767L);
            put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
        }
    }
    return out;
}

void write_wav(const fs::path& path, const std::string& pcm, int rate, int channels) {
    if (rate <= 0 || channels <= 0)
        throw std::invalid_argument("rate and channels must be positive");
    // Bytes of one sample across all channels: 2 for mono, 4 for stereo. The byte rate below is
    // built on it, so 16000 Hz mono gives 32000.
    const auto block = static_cast<std::uint16_t>(2 * channels);
    std::string h;
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes plus the
    // samples.
    put_u32(h, static_cast<std::uint32_t>(36 + pcm.size()));
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1); // integer PCM
    put_u16(h, static_cast<std::uint16_t>(channels));
    put_u32(h, static_cast<std::uint32_t>(rate));
    put_u32(h, static_cast<std::uint32_t>(rate) * block);
    put_u16(h, block);
    put_u16(h, 16);
    h += "data";
    put_u32(h, static_cast<std::uint32_t>(pcm.size()));
    write_file(path, h + pcm);
}

fs::path write_script_wav(const fs::path& path, const std::vector<Segment>& script, int rate) {
    write_wav(path, pcm_from_script(script, rate), rate, 1);
    return path;
}

WavData read_wav(const fs::path& path) {
    const std::string s = read_file(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    WavData w;
    bool have_fmt = false;
    std::size_t at = 12;
    // A chunk header takes 8 bytes; a shorter rest at the end of the file is ignored.
    while (at + 8 <= s.size()) {
        const std::string id = s.substr(at, 4);
        const std::size_t size = get_u32(s, at + 4);
        const std::size_t body = at + 8;
        // The fields read here reach up to byte 15 of the body. A format chunk cut off before that
        // is passed over, and the file is then refused for lack of a format or of data.
        if (id == "fmt " && body + 16 <= s.size()) {
            const std::uint16_t format = get_u16(s, body);
            if ((format != 1 && format != 0xfffe) || get_u16(s, body + 14) != 16)
                throw std::runtime_error("not 16-bit PCM: " + path.string());
            w.channels = get_u16(s, body + 2);
            w.rate = static_cast<int>(get_u32(s, body + 4));
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt)
                throw std::runtime_error("WAV data before its format: " + path.string());
            // A declared size larger than the file is cut to what is there: 1000 declared with 600
            // bytes left gives 600.
            w.pcm = s.substr(body, std::min(size, s.size() - body));
            return w;
        }
        // RIFF pads odd chunks to an even length, so a body of 5 bytes moves the position on by 6.
        at = body + size + (size & 1);
    }
    throw std::runtime_error("WAV file without data: " + path.string());
}

void convert_with_ffmpeg(const fs::path& src_wav, const fs::path& dst,
                         const std::vector<std::string>& extra_args) {
    // ffmpeg applies options to the file named after them, so the extra arguments must stand
    // between the input and the target to act on the output.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin",      "-y", "-loglevel", "error",
                                     "-i",     src_wav.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back(dst.string());
    const RunResult r = run(argv);
    if (r.status != 0 || !fs::exists(dst))
        throw std::runtime_error("ffmpeg failed (" + std::to_string(r.status) + "): " + r.err);
}

void to_mp3(const fs::path& src_wav, const fs::path& dst) {
    convert_with_ffmpeg(src_wav, dst, {"-codec:a", "libmp3lame", "-b:a", "128k"});
}

void to_ogg(const fs::path& src_wav, const fs::path& dst) {
    convert_with_ffmpeg(src_wav, dst, {"-codec:a", "libvorbis", "-q:a", "6"});
}

void to_44k_stereo_wav(const fs::path& src_wav, const fs::path& dst) {
    convert_with_ffmpeg(src_wav, dst, {"-ar", "44100", "-ac", "2", "-codec:a", "pcm_s16le"});
}

} // namespace orthavel::testkit
