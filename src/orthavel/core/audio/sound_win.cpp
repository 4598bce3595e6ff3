// The system sounds of Windows, played by their registered alias.
#include "orthavel/core/audio/sound.h"

#include <windows.h>

namespace orthavel::sound {

void _play(const std::string& alias) noexcept {
    // winmm is looked up at run time: a machine without it simply stays silent.
    try {
        using PlaySoundFn = BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD);
        static HMODULE winmm = LoadLibraryW(L"winmm.dll");
        if (!winmm)
            return;
        auto play = reinterpret_cast<PlaySoundFn>(
            reinterpret_cast<void*>(GetProcAddress(winmm, "PlaySoundW")));
        if (!play)
            return;
        const std::wstring wide(alias.begin(), alias.end());
        // Asynchronous, and silent rather than the default beep when the alias has no sound.
        play(wide.c_str(), nullptr, SND_ALIAS | SND_ASYNC | SND_NODEFAULT);
    } catch (...) {
    }
}

} // namespace orthavel::sound
