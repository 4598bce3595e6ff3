// The system calls of the models unit: models_win.cpp on Windows, models.cpp elsewhere.
#pragma once

#include <filesystem>

namespace orthavel::models::platform {

// Whether this account may create entries in the directory.
bool writable_directory(const std::filesystem::path& dir);
int process_id();
// Whether a process of that id runs (one of another account included).
bool process_alive(int pid);
// Whether the engine opens a model only by a path of ASCII characters (Windows), so that a
// junction with such a name stands in for any other; only there are junctions made.
bool engine_needs_ascii_path();
// Makes `link` a directory junction to `target`; throws std::filesystem::filesystem_error.
void create_junction(const std::filesystem::path& link, const std::filesystem::path& target);
// Removes the junction `link` without touching what it points to; false when that fails.
bool remove_junction(const std::filesystem::path& link);

} // namespace orthavel::models::platform
