// Windows records what it plays through the WASAPI loopback of the program's own PortAudio.
#include "orthavel/core/audio/system_capture_platform.h"

namespace orthavel::system_capture {

bool platform::has_loopback() {
    return true;
}

} // namespace orthavel::system_capture
