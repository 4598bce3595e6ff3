// Unpacks a model archive through the same function a download uses (staging directory,
// checked reads, validation, rename); the program has no command that only unpacks.
//   bench_unpack ARCHIVE.zip MODELS_DIR MODEL_NAME
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_unpack ARCHIVE.zip MODELS_DIR MODEL_NAME\n";
        return 2;
    }
    try {
        orthavel::models::_extract_verified(argv[1], argv[2], argv[3]);
        return 0;
    } catch (const orthavel::errors::StopRequest& e) {
        std::cerr << "bench_unpack: " << e.message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "bench_unpack: " << e.what() << '\n';
        return 1;
    }
}
