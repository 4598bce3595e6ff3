// A take's text files on Windows: opened by their wide path, committed, cut and locked by the
// C runtime and the system.
#include "orthavel/core/history/take_journal_platform.h"

#include <io.h>
#include <windows.h>

namespace orthavel::take_journal::platform {

std::FILE* open_new(const std::filesystem::path& path, bool text_mode) {
    return _wfopen(path.c_str(), text_mode ? L"w" : L"w+b");
}

bool sync(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

bool truncate(std::FILE* file, std::uint64_t size) {
    return std::fflush(file) == 0 && _chsize_s(_fileno(file), static_cast<long long>(size)) == 0;
}

void lock(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    OVERLAPPED from = {};
    // The first byte only: other processes may still read the rest, and nobody else locks it.
    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &from);
}

bool locked_elsewhere(const std::filesystem::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED from = {};
    const bool free =
        LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &from);
    if (free)
        UnlockFileEx(handle, 0, 1, 0, &from);
    CloseHandle(handle);
    return !free;
}

} // namespace orthavel::take_journal::platform
