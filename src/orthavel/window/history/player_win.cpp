// The file sound of Windows, the playback of a build without the media classes.
#include "orthavel/window/history/player_sound.h"

#include <windows.h>

#include <mmsystem.h>

#include <cstdint>
#include <cstring>

namespace orthavel::player {

namespace {

// The file playing now, mapped into memory. The system's file sound would open the file by a
// name in the ANSI code page, which cannot hold every name (a profile folder in Cyrillic):
// the sound is played from memory instead, which also tells a file that cannot be read.
struct Mapped {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    void* view = nullptr;
};

Mapped g_playing;

void release(Mapped& m) {
    if (m.view)
        UnmapViewOfFile(m.view);
    if (m.mapping)
        CloseHandle(m.mapping);
    if (m.file != INVALID_HANDLE_VALUE)
        CloseHandle(m.file);
    m = Mapped{};
}

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whether the mapped bytes are a WAVE file with its format and its sound. The system reads the
// sound from memory as far as the header says, with no end of its own: sizes that claim more
// than the file holds (a recording cut short) are cut to what is there, in this private copy.
bool fit_to_size(unsigned char* bytes, std::uint64_t size) {
    if (size < 12 || size > 0xFFFFFFFFu || std::memcmp(bytes, "RIFF", 4) != 0 ||
        std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return false;
    put_le32(bytes + 4, static_cast<std::uint32_t>(size - 8));
    bool format = false;
    for (std::uint64_t at = 12; at + 8 <= size;) {
        unsigned char* chunk = bytes + at;
        const std::uint64_t room = size - at - 8;
        std::uint64_t length = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || length > room)
                return false;
            format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (length > room) {
                length = room;
                put_le32(chunk + 4, static_cast<std::uint32_t>(length));
            }
            return format;
        } else if (length > room) {
            return false;
        }
        at += 8 + length + (length & 1);
    }
    return false;
}

} // namespace

bool system_sound_exists() {
    return true;
}

bool system_sound_play(const char16_t* path) {
    // What plays now stops (and returns once stopped) before its memory goes.
    system_sound_silence();
    Mapped m;
    m.file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (m.file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m.file, &size) || size.QuadPart < 12) {
        release(m);
        return false;
    }
    // Copy on write: the header's sizes may be mended here, never in the file.
    m.mapping = CreateFileMappingW(m.file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    if (m.mapping)
        m.view = MapViewOfFile(m.mapping, FILE_MAP_COPY, 0, 0, 0);
    if (!m.view ||
        !fit_to_size(static_cast<unsigned char*>(m.view),
                     static_cast<std::uint64_t>(size.QuadPart)) ||
        !PlaySoundW(static_cast<LPCWSTR>(m.view), nullptr,
                    SND_MEMORY | SND_ASYNC | SND_NODEFAULT)) {
        release(m);
        return false;
    }
    g_playing = m;
    return true;
}

void system_sound_silence() {
    PlaySoundW(nullptr, nullptr, 0);
    release(g_playing);
}

} // namespace orthavel::player
