// What differs by system in the audio library's binding: portaudio_lib_win.cpp on Windows,
// portaudio_lib.cpp elsewhere.
#pragma once

namespace orthavel::portaudio_lib {

extern const char* const LIBRARY_FILE;

namespace platform {

// Quiets the messages the sound system's back ends print while the library probes them.
void silence_back_ends();

} // namespace platform

} // namespace orthavel::portaudio_lib
