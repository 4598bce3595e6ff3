// The least a program can do to recognise a 16 kHz mono WAV: load the model, feed the file in
// the chunk size the program uses, collect the phrases. The benchmark's yardstick for "file".
//   bench_bare_loop MODEL_DIR FILE.wav [--memory]
// With --memory it also reads its resident memory after each minute of audio and prints the
// growth per minute from the first minute on, the scale of the long-take rows.
#include "orthavel/core/speech/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace engine = orthavel::engine;

namespace {

double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

// The least-squares slope of (minute, MiB) pairs.
double slope(const std::vector<std::pair<double, double>>& points) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
}

} // namespace

int main(int argc, char** argv) {
    const bool memory = argc == 4 && std::strcmp(argv[3], "--memory") == 0;
    if (argc != 3 && !memory) {
        std::cerr << "usage: bench_bare_loop MODEL_DIR FILE.wav [--memory]\n";
        return 2;
    }
    try {
        engine::keep_c_numeric();
        const engine::ModelPtr model = engine::new_model(argv[1]);
        if (!model)
            throw std::runtime_error("the engine refused the model");
        const engine::RecognizerPtr rec = engine::new_recognizer(model, 16000.0f, false);
        if (!rec)
            throw std::runtime_error("the engine refused the recogniser");

        std::FILE* in = std::fopen(argv[2], "rb");
        if (!in)
            throw std::runtime_error(std::string("cannot open ") + argv[2]);
        // RIFF/WAVE, then chunks up to "data" (ffmpeg puts a LIST chunk before it).
        char head[12];
        if (std::fread(head, 1, sizeof head, in) != sizeof head ||
            std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
            std::fclose(in);
            throw std::runtime_error("not a WAV file");
        }
        for (;;) {
            unsigned char chunk_head[8];
            if (std::fread(chunk_head, 1, sizeof chunk_head, in) != sizeof chunk_head) {
                std::fclose(in);
                throw std::runtime_error("no data chunk");
            }
            if (std::memcmp(chunk_head, "data", 4) == 0)
                break;
            const long size =
                static_cast<long>(chunk_head[4] | chunk_head[5] << 8 | chunk_head[6] << 16 |
                                  static_cast<unsigned long>(chunk_head[7]) << 24);
            std::fseek(in, size + (size & 1), SEEK_CUR);
        }
        std::string text;
        std::vector<char> chunk(16000);
        std::vector<std::pair<double, double>> rss;
        double seconds = 0.0;
        for (;;) {
            const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
            if (n == 0)
                break;
            if (engine::accept(rec.get(), chunk.data(), static_cast<int>(n)) == 1)
                text += engine::result(rec.get());
            const double before = seconds;
            seconds += static_cast<double>(n) / 32000.0;
            if (memory && static_cast<int>(seconds / 60.0) > static_cast<int>(before / 60.0))
                rss.emplace_back(static_cast<int>(seconds / 60.0), rss_mib());
        }
        std::fclose(in);
        text += engine::final_result(rec.get());
        std::cout << text.size() << " bytes of results\n";
        if (memory)
            std::cout << "rss_mib_per_min " << slope(rss) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_bare_loop: " << e.what() << '\n';
        return 1;
    }
}
