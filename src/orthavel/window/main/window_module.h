// The window half of the program lives in a module of its own, loaded only when a window or
// the toolkit is really needed, so that command-line runs start without the widget stack.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orthavel::launcher {

// What the module offers the entry. Both sides are built together, so C++ types may cross.
struct WindowEntry {
    int version;
    std::string (*qt_check)();
    std::string (*taskbar_identity)();
    // The window start; its status. No value: the process's own argument list.
    int (*main)(const std::optional<std::vector<std::string>>& argv);
};

inline constexpr int WINDOW_ENTRY_VERSION = 2;
inline constexpr const char* WINDOW_ENTRY_SYMBOL = "orthavel_window_entry";

// File name of the module beside the program: "lib" + exe + "-window.so".
std::string window_module_file();

// The module's entry; loads it on first use. Throws dynlib::LibraryMissing.
const WindowEntry& window_module();

} // namespace orthavel::launcher
