// Libraries on Windows: LoadLibraryW by absolute path, and the module behind an address.
#include "orthavel/core/platform/dynlib_platform.h"

#include "orthavel/core/text/utf8text.h"

#include <windows.h>

#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::dynlib::platform {

namespace {

fs::path module_file(HMODULE module) {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size())
        return {};
    buf.resize(n);
    return fs::path(buf);
}

} // namespace

fs::path program_file() {
    const fs::path exe = module_file(nullptr);
    if (exe.empty())
        return {};
    std::error_code ec;
    const fs::path resolved = fs::canonical(exe, ec);
    return ec ? exe : resolved;
}

std::vector<std::string> system_library_dirs() {
    // The libraries ship beside the program; the system's directories hold none of them.
    return {};
}

void* open(const std::string& path, Binding, std::string& error) {
    // The library's own directory is searched for what it depends on.
    HMODULE module = LoadLibraryExW(fs::path(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        error = std::system_category().message(static_cast<int>(GetLastError()));
    return reinterpret_cast<void*>(module);
}

void close(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}

void* symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

std::string file_of(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    return utf8text::from_path(module_file(module));
}

} // namespace orthavel::dynlib::platform
