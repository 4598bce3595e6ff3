// The file sound of Windows, the playback of a build without the media classes.
#include "orthavel/window/history/player_sound.h"

#include <windows.h>

#include <mmsystem.h>

namespace orthavel::player {

bool system_sound_exists() {
    return true;
}

bool system_sound_play(const char16_t* path) {
    // The wide form serves any file name.
    return PlaySoundW(reinterpret_cast<LPCWSTR>(path), nullptr, SND_FILENAME | SND_ASYNC) != FALSE;
}

void system_sound_silence() {
    PlaySoundW(nullptr, nullptr, 0);
}

} // namespace orthavel::player
