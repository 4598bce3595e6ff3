#include "launcher.h"

#ifdef ORTHAVEL_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <string_view>
#include <thread>

// The process's allocator is jemalloc, linked in its place: the speech engine allocates and
// frees for every frame it decodes, and jemalloc serves that in about a fifth less time than
// the C library's allocator. One arena, and pages given back within a second, keep an idle
// window's resident memory close to what the C library's leaves.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,percpu_arena:disabled,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
#ifdef ORTHAVEL_JEMALLOC
    // A window may stay open for hours doing nothing: the allocator's own thread gives its
    // freed pages back meanwhile. A command ends soon, and never waits for that thread's start.
    std::thread purging;
    if (argc == 1 || std::string_view(argv[1]) == "gui-qt")
        purging = std::thread([] {
            bool on = true;
            mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
        });
#endif
    const int status = orthavel::launcher::run(argc, argv);
#ifdef ORTHAVEL_JEMALLOC
    if (purging.joinable())
        purging.join();
#endif
    return status;
}
