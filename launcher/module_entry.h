// The program's modules (the window, the commands) are built with it and each offers one entry
// function that returns a table of its calls, versioned.
#pragma once

#include "orthavel/core/platform/dynlib.h"

#include <string>

namespace orthavel::launcher {

// Opens the module beside the program and returns its entry, which lives as long as the
// process. Throws dynlib::LibraryMissing: the module is missing, or of another version
// (`other_version` before its path).
template <typename Entry>
const Entry* open_module_entry(const std::string& file, const std::string& what, const char* symbol,
                               int version, const std::string& other_version,
                               dynlib::Binding binding) {
    const dynlib::Library lib(file, what,
                              "Переустановите программу: файл должен лежать рядом с ней.", binding);
    using EntryFn = const Entry* (*)();
    EntryFn get = nullptr;
    lib.bind(get, symbol);
    const Entry* entry = get();
    if (!entry || entry->version != version)
        throw dynlib::LibraryMissing(other_version + lib.path());
    return entry;
}

} // namespace orthavel::launcher
