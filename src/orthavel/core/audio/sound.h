// The start and end sounds of a recording: the system's own sounds, so nothing ships with
// the program. Where there are none (every system but Windows) they do nothing.
#pragma once

#include <string>

namespace orthavel::sound {

// The sound of a take that begins ("SystemAsterisk").
void started() noexcept;
// The sound of a take that has been handled ("SystemExclamation").
void stopped() noexcept;
// Plays the system sound registered under `alias`; never fails, never reports.
void _play(const std::string& alias) noexcept;

} // namespace orthavel::sound
