// Whether this system can record what it plays: system_capture_win.cpp on Windows,
// system_capture.cpp elsewhere.
#pragma once

namespace orthavel::system_capture::platform {

// Whether a loopback-capable build of the audio library (WASAPI) can exist here at all.
bool has_loopback();

} // namespace orthavel::system_capture::platform
