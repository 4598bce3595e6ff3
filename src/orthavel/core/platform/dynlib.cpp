/*
 * Finds an optional native library on disk, opens it and hands out its symbols. candidate_paths
 * puts the program's own directory ahead of the system ones, and the Library constructor tries
 * each path until one opens, so construction either sets the handle or throws. A library or symbol
 * that cannot be found becomes LibraryMissing with a text for the user. The system calls sit
 * behind platform, and the dlopen halves follow here.
 */
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/platform/dynlib_platform.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::dynlib {

fs::path program_file() {
    return platform::program_file();
}

std::string program_dir() {
    const fs::path exe = platform::program_file();
    if (exe.empty())
        return {};
    return exe.parent_path().string();
}

std::string file_of(const void* address) {
    return platform::file_of(address);
}

std::vector<std::string> candidate_paths(const std::string& file_name) {
    std::vector<std::string> out;
    if (auto dir = program_dir(); !dir.empty())
        out.push_back((fs::path(dir) / file_name).string());
    for (const auto& dir : platform::system_library_dirs())
        out.push_back((fs::path(dir) / file_name).string());
    return out;
}

Library::Library(const std::string& file_name, const std::string& what, const std::string& hint,
                 Binding binding)
    : _what(what) {
    // Only the last refusal is kept for the message; candidates that do not exist leave no reason.
    std::string last_error;
    for (const auto& candidate : candidate_paths(file_name)) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec))
            continue;
        std::string error;
        if (void* h = platform::open(candidate, binding, error)) {
            _handle = h;
            _path = candidate;
            return;
        }
        if (!error.empty())
            last_error = error;
    }
    std::string message = "Не найдена " + what + " (" + file_name + ").";
    if (!last_error.empty())
        message += " " + last_error;
    throw LibraryMissing(message + "\n" + hint);
}

void* Library::symbol(const char* name) const {
    void* sym = platform::symbol(_handle, name);
    if (!sym)
        throw LibraryMissing("В " + _path + " нет функции " + name + ": " + _what +
                             " неподходящей версии.");
    return sym;
}

void Library::unload() noexcept {
    // Clearing the handle below makes a second call do nothing.
    if (_handle)
        platform::close(_handle);
    _handle = nullptr;
}

#ifndef _WIN32
// Windows loads libraries its own way (dynlib_win.cpp).
fs::path platform::program_file() {
    std::error_code ec;
    // Without /proc the read fails and the path is empty; program_dir is then empty too, and
    // candidate_paths starts with the system's directories.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::vector<std::string> platform::system_library_dirs() {
    return {"/usr/local/lib",
            "/usr/lib/x86_64-linux-gnu",
            "/lib/x86_64-linux-gnu",
            "/usr/lib64",
            "/usr/lib",
            "/lib"};
}

void* platform::open(const std::string& path, Binding binding, std::string& error) {
    // Lazy binding resolves functions at their first call; RTLD_NOW makes dlopen itself fail when
    // one is missing.
    const int bind = binding == Binding::at_first_call ? RTLD_LAZY : RTLD_NOW;
    // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
    void* handle = dlopen(path.c_str(), bind | RTLD_LOCAL);
    if (!handle)
        if (const char* err = dlerror())
            error = err;
    return handle;
}

void platform::close(void* handle) {
    dlclose(handle);
}

void* platform::symbol(void* handle, const char* name) {
    // Clears an error left by an earlier call.
    dlerror();
    return dlsym(handle, name);
}

std::string platform::file_of(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname)
        return info.dli_fname;
    return {};
}
#endif

} // namespace orthavel::dynlib
