// The home directory and the environment of Windows.
#include "orthavel/core/brand.h"
#include "orthavel/core/brand_platform.h"

#include <cstdlib>

namespace orthavel::brand {

std::string user_home() {
    for (const char* name : {"USERPROFILE", "HOME"})
        if (const char* home = std::getenv(name); home && *home)
            return home;
    return {};
}

void platform::set_environment(const char* name, const std::filesystem::path& value) {
    // The wide form keeps characters outside the ANSI code page.
    const std::filesystem::path wide_name(name);
    _wputenv_s(wide_name.c_str(), value.c_str());
}

} // namespace orthavel::brand
