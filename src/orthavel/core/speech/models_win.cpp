// The Windows side of the models unit: access checks, the process id, and the directory
// junctions through which the engine opens a model whose path holds other than ASCII.
#include "orthavel/core/speech/models_platform.h"

#include <windows.h>

#include <io.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orthavel::models::platform {

// Answers the models unit's questions about directories and processes through Windows calls, and
// makes and removes directory junctions. Making one takes a fixed order: create an empty
// directory, build the reparse record in memory, open the directory itself and attach the record.
// If opening or attaching fails, the directory is removed again before the exception leaves.
bool writable_directory(const fs::path& dir) {
    return _waccess(dir.c_str(), 2) == 0;
}

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

// A refused open still proves that the process exists; other open failures count as not running.
bool process_alive(int pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED; // one of another account
    // A process handle becomes signalled when the process exits, so a zero wait that times out
    // means it still runs.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

bool engine_needs_ascii_path() {
    return true;
}

namespace {

// Our own layout of a mount-point reparse record (the kind a directory junction is).
struct MountPointRecord {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    // Offsets and lengths are in bytes, offsets counting from the start of buffer; lengths leave
    // out the terminating zero.
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    WCHAR buffer[1];
};

} // namespace

void create_junction(const fs::path& link, const fs::path& target) {
    fs::create_directory(link);
    // The reparse point needs the target in the NT namespace form, hence the prefix; the print
    // name is the plain path for display.
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    // Two names, each with its zero. For "C:\m" that is 8 + 1 + 4 + 1 = 14 characters, so with the
    // 16-byte header the record takes 44 bytes.
    const size_t chars = substitute.size() + 1 + print.size() + 1;
    const size_t header = offsetof(MountPointRecord, buffer);
    std::vector<char> raw(header + chars * sizeof(WCHAR), 0);
    auto* rec = reinterpret_cast<MountPointRecord*>(raw.data());
    rec->tag = IO_REPARSE_TAG_MOUNT_POINT;
    // The length excludes the first 8 bytes (tag, data_length and reserved): 44 gives 36.
    rec->data_length = static_cast<WORD>(raw.size() - 8);
    rec->substitute_offset = 0;
    rec->substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    rec->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
    rec->print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(rec->buffer, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(rec->buffer + substitute.size() + 1, print.c_str(),
                (print.size() + 1) * sizeof(WCHAR));
    // Backup semantics are required to open a directory at all, and the reparse flag opens the
    // entry itself rather than following it.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved first, because the cleanup call may overwrite the last error.
        const DWORD err = GetLastError();
        RemoveDirectoryW(link.c_str());
        throw fs::filesystem_error("не удалось открыть каталог перехода", link,
                                   std::error_code(static_cast<int>(err), std::system_category()));
    }
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, raw.data(),
                                    static_cast<DWORD>(raw.size()), nullptr, 0, &returned, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
        RemoveDirectoryW(link.c_str());
        throw fs::filesystem_error("не удалось создать переход каталога", link, target,
                                   std::error_code(static_cast<int>(err), std::system_category()));
    }
}

// Also returns false for an ordinary folder with contents, in which case make_ascii_junction
// clears the place by other means.
bool remove_junction(const fs::path& link) {
    return RemoveDirectoryW(link.c_str()) != FALSE;
}

} // namespace orthavel::models::platform
