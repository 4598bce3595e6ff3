// The WAV header reader: RIFF chunks, plain and extensible format chunks, sizes that lie and
// files cut short; then, for a file the program would feed the engine as it is, its data in
// the chunks of a file run.
//
// Input: the file's bytes.
#include "orthavel/core/speech/transcribe.h"
#include "support/fuzzkit.h"

#include <system_error>

namespace fs = std::filesystem;
using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path wav = fuzzkit::scratch() / "input.wav";
    fuzzkit::write_file(wav, fuzzkit::as_text(data, size));
    const double seconds = transcribe::wav_duration_s(wav);
    FUZZ_CHECK(seconds >= 0.0);

    bool feeds_engine = false;
    try {
        transcribe::WavReader reader(wav);
        const auto& h = reader.header();
        FUZZ_CHECK(h.channels > 0 && h.sample_width > 0 && h.frames >= 0);
        feeds_engine =
            h.sample_rate == transcribe::SAMPLE_RATE && h.channels == 1 && h.sample_width == 2;
    } catch (const transcribe::WavError&) {
    }

    if (feeds_engine) {
        std::size_t bytes = 0;
        std::int64_t last = 0;
        auto chunks = transcribe::iter_pcm(wav);
        while (const auto chunk = chunks.next()) {
            bytes += chunk->pcm.size();
            FUZZ_CHECK(chunk->frames_read >= last);
            last = chunk->frames_read;
            (void)transcribe::pcm_rms(chunk->pcm);
            (void)transcribe::pcm_peak(chunk->pcm);
        }
        // Never more audio than the file holds.
        FUZZ_CHECK(bytes <= size);
    }
    return 0;
}
