// Loads the window module named on the command line and takes its entry, without calling
// anything behind it; prints "bound" when the entry was found.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Entry = const void* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "orthavel_window_entry"));
    if (!entry || !entry())
        return 1;
    std::printf("bound\n");
    return 0;
}
