#include "orthavel/core/audio/sound.h"

namespace orthavel::sound {

void started() noexcept {
    _play("SystemAsterisk");
}

void stopped() noexcept {
    _play("SystemExclamation");
}

#ifndef _WIN32
// Only Windows has sounds of its own (sound_win.cpp).
void _play(const std::string&) noexcept {}
#endif

} // namespace orthavel::sound
