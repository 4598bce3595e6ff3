// Process entry. The full command line lands with the command dispatcher; until then this
// entry only proves that the program starts and that the engine can be reached.
#include "orthavel/engine.h"
#include "orthavel/dynlib.h"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    orthavel::engine::keep_c_numeric();
    try {
        if (argc > 1 && std::strcmp(argv[1], "--engine-path") == 0) {
            orthavel::engine::api();
            std::printf("%s\n", orthavel::engine::loaded_path().c_str());
            return 0;
        }
        std::fprintf(stderr, "Окно не входит в эту сборку; доступна только командная строка.\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
