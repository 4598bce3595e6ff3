// What differs by system in the audio library's binding: portaudio_lib_win.cpp on Windows,
// portaudio_lib.cpp elsewhere.
#pragma once

#include <optional>

namespace orthavel::portaudio_lib {

extern const char* const LIBRARY_FILE;

namespace platform {

// Quiets the messages the sound system's back ends print while the library probes them.
void silence_back_ends();
// Whether the sound server answers (portaudio_lib::sound_server); no value when no server is
// known here.
std::optional<bool> sound_server_answers();

} // namespace platform

} // namespace orthavel::portaudio_lib
