// The recording's file forms: the WAV header and the names the program gives its recordings,
// which the history and the recovery of a take read without the recorder itself.
#include "orthavel/core/audio/audio_sink.h"

#include "orthavel/core/text/utf8text.h"

namespace fs = std::filesystem;

namespace orthavel::audio_sink {

namespace {

void put_u16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// Past 4 GiB the field stays at its largest value rather than wrapping to a small one.
void put_u32(std::string& out, uint64_t wide) {
    const uint32_t v = wide > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(wide);
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

std::string _wav_header(int sample_rate, int channels, int sample_width, uint64_t data_bytes) {
    const auto rate = static_cast<uint64_t>(sample_rate);
    const auto chans = static_cast<uint64_t>(channels);
    const auto width = static_cast<uint64_t>(sample_width);
    std::string h = "RIFF";
    put_u32(h, saturating_add(36, data_bytes));
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, static_cast<uint32_t>(chans));
    put_u32(h, rate);
    put_u32(h, chans * rate * width);
    put_u16(h, static_cast<uint32_t>(chans * width));
    put_u16(h, static_cast<uint32_t>(8 * width));
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

fs::path recording_path(const fs::path& output_dir, const std::string& started,
                        const std::string& prefix) {
    return output_dir / utf8text::to_path(prefix + "_" + started + ".wav");
}

std::string stamp_variant(const std::string& stamp, int n) {
    return n <= 1 ? stamp : stamp + "_" + std::to_string(n);
}

bool is_recording_name(std::string_view name) {
    const auto take = [&name](std::string_view front) {
        if (!name.starts_with(front))
            return false;
        name.remove_prefix(front.size());
        return true;
    };
    const auto digits = [&name](std::size_t count) {
        if (name.size() < count)
            return false;
        for (std::size_t i = 0; i < count; ++i)
            if (name[i] < '0' || name[i] > '9')
                return false;
        name.remove_prefix(count);
        return true;
    };
    if (!(take(MIC_PREFIX) || take(SYSTEM_PREFIX)) || !take("_"))
        return false;
    if (!digits(8) || !take("_") || !digits(6))
        return false;
    // The number of a later take of the same second: 2 or more, written without a leading zero.
    if (name.starts_with('_')) {
        name.remove_prefix(1);
        std::size_t length = 0;
        while (length < name.size() && name[length] >= '0' && name[length] <= '9')
            ++length;
        const std::string_view number = name.substr(0, length);
        if (number.empty() || number[0] == '0' || number == "1")
            return false;
        name.remove_prefix(length);
    }
    if (!take(".wav"))
        return false;
    return name.empty() || name == PART_SUFFIX;
}

} // namespace orthavel::audio_sink
