// The home directory and the environment of Windows.
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/brand_platform.h"

#include <cstdlib>

namespace orthavel::brand {

std::string user_home() {
    // The wide form: a profile name outside the ANSI code page would come back as "?".
    for (const wchar_t* name : {L"USERPROFILE", L"HOME"})
        if (const wchar_t* home = _wgetenv(name); home && *home) {
            const std::u8string text = std::filesystem::path(home).u8string();
            return std::string(text.begin(), text.end());
        }
    return {};
}

void platform::set_environment(const char* name, const std::filesystem::path& value) {
    // The wide form keeps characters outside the ANSI code page.
    const std::filesystem::path wide_name(name);
    _wputenv_s(wide_name.c_str(), value.c_str());
}

} // namespace orthavel::brand
