// The system calls of the library loader: dynlib_win.cpp on Windows, dynlib.cpp elsewhere.
#pragma once

#include "orthavel/core/platform/dynlib.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::dynlib::platform {

// The running executable, resolved; empty when it cannot be told.
std::filesystem::path program_file();
// The system's own library directories, searched after the program's.
std::vector<std::string> system_library_dirs();
// Opens the library at `path`; null with the system's reason in `error` when it cannot.
void* open(const std::string& path, Binding binding, std::string& error);
// Closes a handle that open gave.
void close(void* handle);
// The symbol's address; null when the library has none.
void* symbol(void* handle, const char* name);
// The file of the library (or program) holding `address`; empty when none is known.
std::string file_of(const void* address);

} // namespace orthavel::dynlib::platform
