// Settings files on Windows: wide paths, and _commit for what must reach the disk.
#include "orthavel/core/config_platform.h"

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

} // namespace orthavel::config::platform
