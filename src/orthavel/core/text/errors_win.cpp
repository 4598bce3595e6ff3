// The system's own error codes on Windows, which the file system and the runtime report in
// the system's category.
#include "orthavel/core/text/errors_platform.h"

#include <windows.h>

namespace orthavel::errors {

namespace {
// ERROR_DISK_QUOTA_EXCEEDED, which not every set of Windows headers names.
constexpr int DISK_QUOTA_EXCEEDED = 1295;
} // namespace

std::optional<Cause> platform::cause_of_code(const std::error_code& code) {
    if (code.category() != std::system_category())
        return std::nullopt;
    switch (code.value()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return Cause::no_such_file;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return Cause::access_denied;
    case ERROR_WRITE_PROTECT:
        return Cause::read_only;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case DISK_QUOTA_EXCEEDED:
        return Cause::disk_full;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return Cause::busy;
    default:
        return std::nullopt;
    }
}

} // namespace orthavel::errors
