// The system calls of the recognition unit: transcribe_win.cpp on Windows, transcribe.cpp
// elsewhere.
#pragma once

#include <cstdint>

namespace orthavel::transcribe::platform {

// This process's number.
std::int64_t own_process();
// Whether a process of that number runs (one of another account counts too); true when it
// cannot be told.
bool process_runs(std::int64_t process);

} // namespace orthavel::transcribe::platform
