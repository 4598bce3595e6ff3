// Settings files on Windows: wide paths, and _commit for what must reach the disk.
#include "orthavel/core/settings/config_platform.h"

#include <windows.h>

#include <io.h>

#include <string>

namespace orthavel::config::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    const std::string narrow(mode);
    return _wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
}

bool sync_file(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

void sync_directory(const std::filesystem::path&) {
    // NTFS journals the rename itself; a directory cannot be flushed through the C library.
}

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

} // namespace orthavel::config::platform
