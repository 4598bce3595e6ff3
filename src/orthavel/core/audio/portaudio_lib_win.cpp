// The audio library on Windows: its file name, and back ends that print nothing.
#include "orthavel/core/audio/portaudio_lib_platform.h"

namespace orthavel::portaudio_lib {

const char* const LIBRARY_FILE = "portaudio.dll";

void platform::silence_back_ends() {}

// The system's audio service is no server a client reaches: a failure is the device's.
std::optional<bool> platform::sound_server_answers() {
    return std::nullopt;
}

} // namespace orthavel::portaudio_lib
