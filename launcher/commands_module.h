// The command line's toolkit half: the takes (file, mic, system) and two checks of the
// self-test (the model load, the single-instance lock) call the toolkit's core library, which
// the program's own process does not load for its other commands. They live in a module of
// their own, bound to the program's own units, so that both share one state.
#pragma once

#include "orthavel/cli/cli.h"

#include <string>

namespace orthavel::launcher {

// What the module offers the entry. Both sides are built together, so C++ types may cross.
struct CommandsEntry {
    int version;
    cli::Handler file;
    cli::Handler mic;
    cli::Handler system;
    std::string (*model_load)();
    std::string (*lock_state)();
};

inline constexpr int COMMANDS_ENTRY_VERSION = 1;
inline constexpr const char* COMMANDS_ENTRY_SYMBOL = "orthavel_commands_entry";

// File name of the module beside the program: "lib" + exe + "-commands.so".
std::string commands_module_file();

// The module's entry; loads it on first use. Throws dynlib::LibraryMissing.
const CommandsEntry& commands_module();

} // namespace orthavel::launcher
