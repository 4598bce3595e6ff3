/*
 * Finds a shared library by file name, loads it and hands out its functions by name. The Library
 * constructor walks candidate_paths, which puts the program's own directory ahead of the system
 * ones, and keeps the first file that loads. Later symbol calls look names up through that handle,
 * and a failure at either stage is thrown as LibraryMissing.
 */
#include "orthavel/core/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::dynlib {

std::string program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return {};
    return exe.parent_path().string();
}

std::vector<std::string> candidate_paths(const std::string& file_name) {
    std::vector<std::string> out;
    if (auto dir = program_dir(); !dir.empty())
        out.push_back((fs::path(dir) / file_name).string());
    for (const char* dir : {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
                            "/usr/lib64", "/usr/lib", "/lib"})
        out.push_back((fs::path(dir) / file_name).string());
    return out;
}

Library::Library(const std::string& file_name, const std::string& what, const std::string& hint)
    : _what(what) {
    std::string last_error;
    for (const auto& candidate : candidate_paths(file_name)) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec))
            continue;
        // RTLD_NOW resolves the library's undefined functions here, so an unusable file fails
        // inside the loop and the next candidate gets its turn.
        if (void* h = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            _handle = h;
            _path = candidate;
            return;
        }
        // Each failed load replaces the error before it, so the final message quotes the last one.
        if (const char* err = dlerror())
            last_error = err;
    }
    std::string message = "Не найдена " + what + " (" + file_name + ").";
    if (!last_error.empty())
        message += " " + last_error;
    throw LibraryMissing(message + "\n" + hint);
}

void* Library::symbol(const char* name) const {
    dlerror();
    void* sym = dlsym(_handle, name);
    if (!sym)
        throw LibraryMissing("В " + _path + " нет функции " + name + ": " + _what +
                             " неподходящей версии.");
    return sym;
}

} // namespace orthavel::dynlib
