// The file calls of a take's text: take_journal_win.cpp on Windows, take_journal.cpp
// elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orthavel::take_journal::platform {

// Creates (or empties) the file for writing, whatever characters its path holds; in text
// mode a line end is written as the platform's. Null, with errno set, when it cannot.
std::FILE* open_new(const std::filesystem::path& path, bool text_mode);
// Puts what the system holds of the file on the storage device; false, with errno set, when
// it cannot.
bool sync(std::FILE* file);

} // namespace orthavel::take_journal::platform
