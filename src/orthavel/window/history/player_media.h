// The media engine behind playback, in a module of its own that the window loads on the
// first playback: the toolkit's media library and the sound server's client come with it,
// so a window that plays nothing never maps them.
#pragma once

#include <QUrl>
#include <QtGlobal>

namespace orthavel::player_media {

inline constexpr int VERSION = 3;
// The function the module exports; it returns the module's Api.
inline constexpr const char* ENTRY_SYMBOL = "orthavel_media_entry";

// What the engine reports, on the thread that made it; `context` is handed back unchanged.
// States and statuses are the numbers of the toolkit's media player.
struct Callbacks {
    void* context = nullptr;
    void (*position)(void* context, qint64 ms) = nullptr;
    void (*duration)(void* context, qint64 ms) = nullptr;
    void (*state)(void* context, int state) = nullptr;
    void (*status)(void* context, int status) = nullptr;
};

// An engine is an opaque handle from `create`, given back to every other call.
struct Api {
    int version = 0;
    void* (*create)(const Callbacks& callbacks) = nullptr;
    void (*destroy)(void* engine) = nullptr;
    bool (*has_output)(void* engine) = nullptr;
    // Takes a sound device that has come since the engine was made, or, when the caller knows
    // the sound server answers, its default output though the toolkit lists none (it looks
    // for the server once per process, and a server started later stays unseen); whether
    // sound comes out.
    bool (*find_output)(void* engine, bool server_answers) = nullptr;
    void (*set_source)(void* engine, const QUrl& url) = nullptr;
    void (*play)(void* engine) = nullptr;
    void (*pause)(void* engine) = nullptr;
    void (*stop)(void* engine) = nullptr;
    qint64 (*position)(void* engine) = nullptr;
    void (*set_position)(void* engine, qint64 ms) = nullptr;
    qint64 (*duration)(void* engine) = nullptr;
    int (*media_status)(void* engine) = nullptr;
    int (*playback_state)(void* engine) = nullptr;
    void (*set_playback_rate)(void* engine, double rate) = nullptr;
    // Whether the system has a sound device to play through.
    bool (*audio_output_exists)() = nullptr;
};

} // namespace orthavel::player_media
