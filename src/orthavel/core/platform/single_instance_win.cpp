// Windows keeps a user's run-time files under the local application data.
#include "orthavel/core/platform/single_instance_platform.h"

#include <cstdlib>

namespace orthavel::single_instance::platform {

std::filesystem::path lock_base() {
    // The wide form: a profile name outside the ANSI code page would come back as "?".
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local)
        return std::filesystem::path(local);
    return std::filesystem::temp_directory_path();
}

} // namespace orthavel::single_instance::platform
