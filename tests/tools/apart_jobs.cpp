// Serves jobs of the tests' own the way the program serves its two (apart::answer), so that the
// tests of apart::run can name it in the program's place: "apart_jobs --apart <job> <words>…".
#include "orthavel/core/platform/apart.h"

#include <dirent.h>
#include <dlfcn.h>
#include <locale.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orthavel;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool mapped(const std::string& library) {
    return read_file("/proc/self/maps").find(library) != std::string::npos;
}

// The descriptors this process has open, but the one that lists them.
std::string open_descriptors() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "?";
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own))
            continue;
        out += (out.empty() ? "" : " ") + name;
    }
    ::closedir(dir);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != apart::COMMAND)
        return 2;
    const std::string job = argv[2];
    const std::vector<std::string> words(argv + 3, argv + argc);
    // Its process id and a large result of every byte value.
    if (job == "big")
        return apart::answer([] {
            std::string big(3 * 1024 * 1024, '\0');
            for (std::size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<char>(i * 7);
            return std::to_string(::getpid()) + "|" + big;
        });
    if (job == "empty")
        return apart::answer([] { return std::string(); });
    // What it runs and what it holds open: a process started anew, not a copy.
    if (job == "self")
        return apart::answer([] {
            char exe[4096] = {0};
            const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            std::string cmdline = read_file("/proc/self/cmdline");
            for (char& c : cmdline)
                if (c == '\0')
                    c = ' ';
            return std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n" + cmdline +
                   "\n" + open_descriptors();
        });
    if (job == "libzip")
        return apart::answer([] {
            void* lib = ::dlopen("libzip.so.4", RTLD_NOW);
            return std::string(lib && mapped("libzip.so") ? "loaded" : "missing");
        });
    // What a copy made while another thread held the loader's or the locale's lock would
    // wait for without end.
    if (job == "locale-and-loader")
        return apart::answer([] {
            const locale_t c = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
            if (c)
                ::freelocale(c);
            void* lib = ::dlopen("libzip.so.4", RTLD_NOW);
            return std::string(c && lib ? "ok" : "failed");
        });
    if (job == "throw")
        return apart::answer([]() -> std::string { throw std::runtime_error("нет ответа"); });
    if (job == "abort")
        return apart::answer([]() -> std::string {
            std::fprintf(stderr, "about to abort\n");
            std::abort();
        });
    if (job == "exit3")
        return apart::answer([]() -> std::string { ::_exit(3); });
    if (job == "noise")
        return apart::answer([]() -> std::string {
            std::fprintf(stderr, "first line\nthe last words\n\n");
            ::_exit(4);
        });
    // Its process id into the file named, then longer than any test waits.
    if (job == "sleep" && words.size() == 1)
        return apart::answer([&] {
            std::ofstream(words[0]) << ::getpid();
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return std::string("late");
        });
    std::fprintf(stderr, "no such job: %s\n", job.c_str());
    return 2;
}
