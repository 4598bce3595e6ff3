// Where this system keeps a user's run-time files: single_instance_win.cpp on Windows,
// single_instance.cpp elsewhere.
#pragma once

#include <filesystem>

namespace orthavel::single_instance::platform {

// The directory under which the program's lock directory lies.
std::filesystem::path lock_base();

} // namespace orthavel::single_instance::platform
