// The file calls of durable files: durable_win.cpp on Windows, durable.cpp elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orthavel::durable::platform {

bool sync_folder(const std::filesystem::path& dir) noexcept;
bool still_named(std::FILE* file, const std::filesystem::path& path) noexcept;
// Creates (or empties) the file for reading and writing, whatever characters its path holds.
// Null, with errno set, when it cannot.
std::FILE* open_fresh(const std::filesystem::path& path);
// Opens an existing file for reading and writing, whatever characters its path holds. Null,
// with errno set, when it cannot.
std::FILE* open_existing(const std::filesystem::path& path);
// Copies everything `from` holds, from its start, to the end of `to`; false, with errno
// set, when a read or a write fails.
bool copy_all(std::FILE* from, std::FILE* to);
// Puts what the system holds of the file on the storage device.
bool sync(std::FILE* file);

} // namespace orthavel::durable::platform
