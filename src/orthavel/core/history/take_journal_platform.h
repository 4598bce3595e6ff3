// The file calls of a take's text: take_journal_win.cpp on Windows, take_journal.cpp
// elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace orthavel::take_journal::platform {

// Creates (or empties) the file, whatever characters its path holds: in text mode for writing,
// a line end written as the platform's; otherwise for reading and writing, in binary. Null,
// with errno set, when it cannot.
std::FILE* open_new(const std::filesystem::path& path, bool text_mode);
// Puts what the system holds of the file on the storage device; false, with errno set, when
// it cannot.
bool sync(std::FILE* file);
// Cuts the file to `size` bytes; false, with errno set, when it cannot.
bool truncate(std::FILE* file, std::uint64_t size);
// Locks the open file for this process, as far as the system lets it (best effort).
void lock(std::FILE* file);
// Whether another process holds the file locked.
bool locked_elsewhere(const std::filesystem::path& path);

} // namespace orthavel::take_journal::platform
