#include "launcher.h"

#ifdef ORTHAVEL_JEMALLOC
// The process's allocator is jemalloc, linked in its place: the speech engine allocates and
// frees for every frame it decodes, and jemalloc serves that in about a fifth less time than
// the C library's allocator. One arena, and pages given back within a second by its own
// thread, keep an idle window's resident memory close to what the C library's leaves.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,percpu_arena:disabled,background_thread:true,"
                          "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
    return orthavel::launcher::run(argc, argv);
}
