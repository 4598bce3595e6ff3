// Windows keeps a user's run-time files under the local application data.
#include "orthavel/core/single_instance_platform.h"

#include <cstdlib>

namespace orthavel::single_instance::platform {

std::filesystem::path lock_base() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        return std::filesystem::path(local);
    return std::filesystem::temp_directory_path();
}

} // namespace orthavel::single_instance::platform
