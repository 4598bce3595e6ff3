/*
 * Puts files and folder names on the storage device, and writes an open file again under a name it
 * has lost. still_named tells whether the path still leads to the open file; write_again copies
 * the file into a new one and gives that back in its place. The public functions hold the order of
 * steps, while the system calls sit behind platform, whose POSIX halves follow here.
 */
#include "orthavel/core/platform/durable.h"
#include "orthavel/core/platform/durable_platform.h"

#include <cerrno>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orthavel::durable {

bool sync_folder(const fs::path& dir) noexcept {
    return platform::sync_folder(dir);
}

bool sync_file(const fs::path& path) noexcept {
    std::FILE* file = platform::open_existing(path);
    if (!file)
        return false;
    const bool ok = platform::sync(file);
    // fclose stands first in the test so that the file is closed even when the sync failed.
    return std::fclose(file) == 0 && ok;
}

bool still_named(std::FILE* file, const fs::path& path) noexcept {
    return !file || platform::still_named(file, path);
}

std::FILE* write_again(std::FILE* file, const fs::path& path) {
    std::FILE* fresh = nullptr;
    const auto fail = [&](int error) {
        std::fclose(file);
        if (fresh)
            std::fclose(fresh);
        throw fs::filesystem_error("Не удалось записать файл заново", path,
                                   std::error_code(error ? error : EIO, std::generic_category()));
    };
    // The POSIX copy_all reads through the descriptor and would miss bytes still in the stdio
    // buffer.
    std::fflush(file);
    std::error_code made;
    if (!path.parent_path().empty())
        fs::create_directories(path.parent_path(), made);
    if (made)
        fail(made.value());
    errno = 0;
    fresh = platform::open_fresh(path);
    if (!fresh)
        fail(errno);
    errno = 0;
    // The order matters: fsync covers only what fflush has already handed to the system.
    if (!platform::copy_all(file, fresh) || std::fflush(fresh) != 0 || !platform::sync(fresh))
        fail(errno);
    std::fclose(file);
    platform::sync_folder(path.parent_path());
    return fresh;
}

#ifndef _WIN32
// Windows has its own halves (durable_win.cpp).

bool platform::sync_folder(const fs::path& dir) noexcept {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool platform::still_named(std::FILE* file, const fs::path& path) noexcept {
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fileno(file), &open_file) != 0)
        return true; // nothing can be told, so nothing is done
    // No links left means the file was removed; otherwise device and inode together tell this very
    // file from another made under the same name.
    if (open_file.st_nlink == 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

std::FILE* platform::open_fresh(const fs::path& path) {
    return std::fopen(path.c_str(), "w+b");
}

std::FILE* platform::open_existing(const fs::path& path) {
    return std::fopen(path.c_str(), "r+b");
}

bool platform::copy_all(std::FILE* from, std::FILE* to) {
    std::vector<char> block(1 << 16);
    // pread takes its own offset, so the position of `from` stays where it was.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fileno(from), block.data(), block.size(), at);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (std::fwrite(block.data(), 1, static_cast<std::size_t>(got), to) !=
            static_cast<std::size_t>(got))
            return false;
        at += got;
    }
}

bool platform::sync(std::FILE* file) {
    return ::fsync(fileno(file)) == 0;
}
#endif

} // namespace orthavel::durable
