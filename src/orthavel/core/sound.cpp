#include "orthavel/core/sound.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orthavel::sound {

void started() noexcept {
    _play("SystemAsterisk");
}

void stopped() noexcept {
    _play("SystemExclamation");
}

void _play(const std::string& alias) noexcept {
#ifdef _WIN32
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
#else
    (void)alias;
#endif
}

} // namespace orthavel::sound
