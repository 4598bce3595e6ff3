// Recordings on Windows are opened by their wide path.
#include "orthavel/core/audio/audio_sink_platform.h"

namespace orthavel::audio_sink::platform {

std::FILE* open_for_writing(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"w+b");
}

} // namespace orthavel::audio_sink::platform
