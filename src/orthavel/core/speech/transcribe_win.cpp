// The recognition unit's system calls on Windows.
#include "orthavel/core/speech/transcribe_platform.h"

#include <windows.h>

namespace orthavel::transcribe::platform {

std::int64_t own_process() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool process_runs(std::int64_t process) {
    // Access denied still proves the process exists, so it counts as running; any other failure to
    // open counts as not running.
    const HANDLE handle =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process));
    if (!handle)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides.
    const bool runs = GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
    CloseHandle(handle);
    return runs;
}

} // namespace orthavel::transcribe::platform
