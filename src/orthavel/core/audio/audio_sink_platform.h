// The file call of the recording writer: audio_sink_win.cpp on Windows, audio_sink.cpp
// elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orthavel::audio_sink::platform {

// Creates (or empties) the file for binary writing (and reading), whatever characters its
// path holds.
std::FILE* open_for_writing(const std::filesystem::path& path);

} // namespace orthavel::audio_sink::platform
