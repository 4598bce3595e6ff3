// The installed-programs list of Windows: payload_win.cpp there, payload.cpp elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orthavel::payload::platform {

// Every entry of the Uninstall keys (the user's, then the machine's) that names both: its
// display name as UTF-8 and its install location. Empty where the system keeps no such list.
std::vector<std::pair<std::string, std::filesystem::path>> uninstall_entries();

} // namespace orthavel::payload::platform
