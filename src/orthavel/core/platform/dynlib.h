// Optional native libraries, opened on first use by absolute path only.
#pragma once

#include "orthavel/core/text/errors.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orthavel::dynlib {

// A library that could not be opened; carries the user's message with the install hint.
class LibraryMissing : public std::runtime_error, public errors::Error {
public:
    explicit LibraryMissing(const std::string& message,
                            errors::Cause cause = errors::Cause::library_missing)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "LibraryMissing"; }
};

// The running executable (resolved), or empty when it cannot be told.
std::filesystem::path program_file();

// Directory of the running executable (resolved), or empty when it cannot be told.
std::string program_dir();

// The file of the library (or program) that holds `address`; empty when none is known.
std::string file_of(const void* address);

// Where a library file is looked for, in order: beside the program, then the system's
// library directories. Never the working directory.
std::vector<std::string> candidate_paths(const std::string& file_name);

// An opened library; the handle stays open for the life of the process, because code
// and threads of the library may outlive any owner we could give it, unless its owner knows
// better and unloads it.
// When a library's calls to other libraries are bound: all at the open, so that a library
// missing some of what it calls does not open at all, or each at its first call, which costs
// far less for a library that brings in a large stack of its own and is built with the
// program, every call found when it was linked. Windows binds every call at the open.
enum class Binding { at_open, at_first_call };

class Library {
public:
    // Opens the first candidate that loads. Throws LibraryMissing with `hint` appended.
    Library(const std::string& file_name, const std::string& what, const std::string& hint,
            Binding binding = Binding::at_open);

    const std::string& path() const { return _path; }

    // Resolves a symbol; a missing one is a LibraryMissing naming it.
    void* symbol(const char* name) const;

    template <typename F> void bind(F& slot, const char* name) const {
        slot = reinterpret_cast<F>(symbol(name));
    }

    // Closes the handle, which lets the system unload the library and what it brought in.
    // Only for an owner that knows nothing of the library runs or is pointed to any more.
    void unload() noexcept;

private:
    void* _handle = nullptr;
    std::string _path;
    std::string _what;
};

} // namespace orthavel::dynlib
