// The file calls of the settings unit: config_win.cpp on Windows, config.cpp elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orthavel::config::platform {

// Opens a file by any path; `mode` as for std::fopen ("rb", "wb").
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Puts what was written to the open file on the disk; false with errno set on failure.
bool sync_file(std::FILE* file);
// Puts the directory's entries on the disk (after a rename in it); failures are ignored.
void sync_directory(const std::filesystem::path& dir);
int process_id();

} // namespace orthavel::config::platform
