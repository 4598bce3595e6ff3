// Durable files on Windows: the file system keeps a folder's names with its own journal, and
// a folder that holds an open file cannot be removed, so an open file keeps its name.
#include "orthavel/core/platform/durable_platform.h"

#include <io.h>

#include <vector>

namespace orthavel::durable::platform {

bool sync_folder(const std::filesystem::path&) noexcept {
    return true;
}

bool still_named(std::FILE*, const std::filesystem::path&) noexcept {
    return true;
}

std::FILE* open_fresh(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"w+b");
}

std::FILE* open_existing(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"r+b");
}

bool copy_all(std::FILE* from, std::FILE* to) {
    if (std::fseek(from, 0, SEEK_SET) != 0)
        return false;
    std::vector<char> block(1 << 16);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), from);
        if (got > 0 && std::fwrite(block.data(), 1, got, to) != got)
            return false;
        if (got < block.size())
            return !std::ferror(from);
    }
}

bool sync(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

} // namespace orthavel::durable::platform
