// The system calls of the identity unit: brand_win.cpp on Windows, brand.cpp elsewhere.
#pragma once

#include <filesystem>

namespace orthavel::brand::platform {

// Sets an environment variable of this process to a path, whatever its characters.
void set_environment(const char* name, const std::filesystem::path& value);

} // namespace orthavel::brand::platform
