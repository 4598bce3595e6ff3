// The taskbar identity, through which Windows groups the program's windows under its icon.
#include "orthavel/window/widgets/app_icon_platform.h"

#include <windows.h>

namespace orthavel::app_icon::platform {

bool set_app_user_model_id(const std::string& app_id) {
    // Looked up at run time so the program still starts on shells without the call.
    using SetId = HRESULT(WINAPI*)(PCWSTR);
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return false;
    auto set_id = reinterpret_cast<SetId>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    if (!set_id)
        return false;
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, app_id.data(), static_cast<int>(app_id.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, app_id.data(), static_cast<int>(app_id.size()), wide.data(), n);
    return SUCCEEDED(set_id(wide.c_str()));
}

} // namespace orthavel::app_icon::platform
