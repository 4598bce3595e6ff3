// The taskbar identity of Windows: app_icon_win.cpp there, app_icon.cpp elsewhere. Free of
// the toolkit, so that the Windows half builds on its own.
#pragma once

#include <string>

namespace orthavel::app_icon::platform {

// Declares the process's identity (UTF-8) to the taskbar; whether the system took it.
bool set_app_user_model_id(const std::string& app_id);

} // namespace orthavel::app_icon::platform
