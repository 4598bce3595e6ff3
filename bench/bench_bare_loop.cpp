// The least a program can do to recognise a 16 kHz mono WAV: load the model, feed the file in
// the chunk size the program uses, collect the phrases. The benchmark's yardstick for "file".
//   bench_bare_loop MODEL_DIR FILE.wav
#include "orthavel/core/speech/engine.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace engine = orthavel::engine;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_bare_loop MODEL_DIR FILE.wav\n";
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
        for (;;) {
            const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
            if (n == 0)
                break;
            if (engine::accept(rec.get(), chunk.data(), static_cast<int>(n)) == 1)
                text += engine::result(rec.get());
        }
        std::fclose(in);
        text += engine::final_result(rec.get());
        std::cout << text.size() << " bytes of results\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_bare_loop: " << e.what() << '\n';
        return 1;
    }
}
