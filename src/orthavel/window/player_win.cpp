// The file sound of Windows, the playback of a build without the media classes.
#include "orthavel/window/player.h"

#include <windows.h>

#include <mmsystem.h>

namespace orthavel::player {

SystemSound system_sound() {
    SystemSound sound;
    sound.play = [](const QString& path) {
        // The wide form serves any file name.
        return PlaySoundW(reinterpret_cast<LPCWSTR>(path.utf16()), nullptr,
                          SND_FILENAME | SND_ASYNC) != FALSE;
    };
    sound.silence = [] { PlaySoundW(nullptr, nullptr, 0); };
    return sound;
}

} // namespace orthavel::player
