// The system's own file sound, the player's playback where the media classes are missing:
// Windows has one (player_win.cpp), every other system reports it absent. Free of the toolkit,
// so that the Windows half builds on its own.
#pragma once

namespace orthavel::player {

// Whether this system has a file sound at all.
bool system_sound_exists();
// Starts the file without waiting; whether the system accepted it.
bool system_sound_play(const char16_t* path);
// Silences whatever the file sound plays; never fails.
void system_sound_silence();

} // namespace orthavel::player
