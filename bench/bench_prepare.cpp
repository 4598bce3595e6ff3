// Writes the benchmark's inputs into one directory:
//   models/vosk-model-small-ru-0.22/       the synthetic speech model
//   speech.wav, speech.mp3                 60 s of the model's words as tones, 16 kHz mono
//   speech10.wav                           the same minute ten times
//   www/vosk/models/vosk-model-small-ru-0.22.zip   a deflated model archive of about 50 MB
//   bench_prepare DIR
#include "support/speech_model.h"
#include "support/wav.h"

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace testkit = orthavel::testkit;

namespace {

constexpr double AUDIO_SECONDS = 60.0;
constexpr std::int64_t ARCHIVE_TARGET_BYTES = 50LL * 1000 * 1000;
constexpr std::size_t FILLER_FILES = 10;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Float weights with a few significant bits, as trained models hold: deflate shrinks them
// by about a third, like the real archives.
std::string filler(std::size_t bytes, std::uint64_t seed) {
    std::string out(bytes, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t at = 0; at + 4 <= bytes; at += 4) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const float value = static_cast<float>(static_cast<int>(x % 20001) - 10000) / 4096.0f;
        std::memcpy(&out[at], &value, 4);
    }
    return out;
}

void write_archive(const fs::path& zip_path, const fs::path& model_dir, const std::string& top,
                   std::size_t filler_bytes) {
    fs::create_directories(zip_path.parent_path());
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open failed for " + zip_path.string());
    std::vector<std::string> keep; // libzip reads the buffers at zip_close
    keep.reserve(64);
    auto add_dir = [&](const std::string& name) {
        if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip_dir_add " + name);
    };
    auto add_file = [&](const std::string& name, std::string data) {
        keep.push_back(std::move(data));
        zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        // The level zip tools use by default.
        if (idx < 0 ||
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0)
            throw std::runtime_error("zip_file_add " + name);
    };
    add_dir(top + "/");
    // Sorted, so that every directory comes before those inside it.
    std::set<std::string> dirs{"rescore"};
    for (const auto& rel : testkit::model_files())
        for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path())
            dirs.insert(p.generic_string());
    for (const auto& d : dirs)
        add_dir(top + "/" + d + "/");
    for (const auto& rel : testkit::model_files())
        add_file(top + "/" + rel.generic_string(), read_all(model_dir / rel));
    for (std::size_t i = 0; i < FILLER_FILES; ++i)
        add_file(top + "/rescore/part-" + std::to_string(i) + ".bin",
                 filler(filler_bytes / FILLER_FILES, i + 1));
    if (zip_close(za) != 0) {
        const std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("zip_close: " + why);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bench_prepare DIR\n";
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        fs::create_directories(dir / "models");
        const testkit::SpeechModel model =
            testkit::make_speech_model(dir / "models", testkit::DEFAULT_MODEL_NAME);

        // The words in turn, a phrase of four at a time, until the minute is full.
        std::vector<testkit::Segment> script;
        const auto& words = testkit::default_words();
        for (std::size_t i = 0; testkit::script_seconds(script) < AUDIO_SECONDS - 4.0; i += 4) {
            std::vector<std::string> phrase;
            for (std::size_t k = 0; k < 4; ++k)
                phrase.push_back(words[(i + k) % words.size()]);
            for (const auto& s : model.say(phrase, 0.5, 0.4, 0.3))
                script.push_back(s);
            script.push_back(testkit::silence(0.6));
        }
        script.push_back(testkit::silence(AUDIO_SECONDS - testkit::script_seconds(script)));
        const fs::path wav = testkit::write_script_wav(dir / "speech.wav", script);
        testkit::to_mp3(wav, dir / "speech.mp3");
        // Ten times as long, to show what the fixed costs weigh against a longer file.
        const std::string minute = testkit::pcm_from_script(script);
        std::string ten;
        for (int i = 0; i < 10; ++i)
            ten += minute;
        testkit::write_wav(dir / "speech10.wav", ten);

        // Sized so that the archive lands near its target whatever the deflate level does.
        const fs::path zip_path =
            dir / "www" / "vosk" / "models" / (std::string(testkit::DEFAULT_MODEL_NAME) + ".zip");
        std::size_t filler_bytes = static_cast<std::size_t>(ARCHIVE_TARGET_BYTES) * 3 / 2;
        write_archive(zip_path, model.dir, testkit::DEFAULT_MODEL_NAME, filler_bytes);
        const auto got = static_cast<double>(fs::file_size(zip_path));
        if (got < ARCHIVE_TARGET_BYTES * 0.95 || got > ARCHIVE_TARGET_BYTES * 1.05) {
            filler_bytes = static_cast<std::size_t>(static_cast<double>(filler_bytes) *
                                                    ARCHIVE_TARGET_BYTES / got);
            write_archive(zip_path, model.dir, testkit::DEFAULT_MODEL_NAME, filler_bytes);
        }
        std::cout << "audio " << testkit::script_seconds(script) << " s, archive "
                  << fs::file_size(zip_path) << " bytes\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_prepare: " << e.what() << '\n';
        return 1;
    }
}
