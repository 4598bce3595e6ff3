// Fetches one archive through the same function a model download uses, without unpacking it.
//   bench_fetch URL DEST   (ORTHAVEL_CA_BUNDLE names the trusted test authority)
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_fetch URL DEST\n";
        return 2;
    }
    try {
        orthavel::models::_fetch_archive(argv[1], argv[2], 1);
        return 0;
    } catch (const orthavel::errors::StopRequest& e) {
        std::cerr << "bench_fetch: " << e.message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "bench_fetch: " << e.what() << '\n';
        return 1;
    }
}
