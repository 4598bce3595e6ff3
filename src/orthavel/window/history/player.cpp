#include "orthavel/window/history/player.h"

#include "orthavel/window/history/player_sound.h"

#include "orthavel/core/text/utf8text.h"

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/window/history/player_media.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace orthavel::player {

namespace {

using State = PlaybackState;
using Status = MediaStatus;

// The media module, loaded once on the first need; none when it cannot be.
const player_media::Api* media_module() {
    static const player_media::Api* const loaded = []() -> const player_media::Api* {
        try {
            const dynlib::Library lib("lib" + brand::EXE_NAME() + "-media.so",
                                      "модуль воспроизведения", "");
            using Entry = const player_media::Api* (*)();
            Entry entry = nullptr;
            lib.bind(entry, player_media::ENTRY_SYMBOL);
            const player_media::Api* api = entry();
            return api && api->version == player_media::VERSION ? api : nullptr;
        } catch (const dynlib::LibraryMissing&) {
            return nullptr;
        }
    }();
    return loaded;
}

class MediaEngine final : public Engine {
public:
    explicit MediaEngine(const player_media::Api& api) : _api(api) {
        player_media::Callbacks report;
        report.context = this;
        report.position = [](void* self, qint64 ms) {
            Q_EMIT static_cast<MediaEngine*>(self)->positionChanged(ms);
        };
        report.duration = [](void* self, qint64 ms) {
            Q_EMIT static_cast<MediaEngine*>(self)->durationChanged(ms);
        };
        report.state = [](void* self, int state) {
            Q_EMIT static_cast<MediaEngine*>(self)->playbackStateChanged(static_cast<State>(state));
        };
        report.status = [](void* self, int status) {
            Q_EMIT static_cast<MediaEngine*>(self)->mediaStatusChanged(static_cast<Status>(status));
        };
        _engine = _api.create(report);
    }
    ~MediaEngine() override { _api.destroy(_engine); }

    bool has_output() const override { return _api.has_output(_engine); }
    bool find_output() override {
        // The server asked only while there is no output yet.
        return has_output() || _api.find_output(_engine, portaudio_lib::sound_server() ==
                                                             portaudio_lib::Server::answers);
    }
    void setSource(const QUrl& url) override { _api.set_source(_engine, url); }
    void play() override { _api.play(_engine); }
    void pause() override { _api.pause(_engine); }
    void stop() override { _api.stop(_engine); }
    qint64 position() const override { return _api.position(_engine); }
    void setPosition(qint64 ms) override { _api.set_position(_engine, ms); }
    qint64 duration() const override { return _api.duration(_engine); }
    Status mediaStatus() const override { return static_cast<Status>(_api.media_status(_engine)); }
    State playbackState() const override {
        return static_cast<State>(_api.playback_state(_engine));
    }
    void setPlaybackRate(double rate) override { _api.set_playback_rate(_engine, rate); }

private:
    const player_media::Api& _api;
    void* _engine = nullptr;
};

// Milliseconds of a number of seconds, the fraction dropped, never below 0.
qint64 whole_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0))
        return 0;
    return static_cast<qint64>(std::min(ms, 9.0e18));
}

} // namespace

std::unique_ptr<Engine> make_media_engine() {
    const player_media::Api* api = media_module();
    if (!api)
        return nullptr;
    return std::make_unique<MediaEngine>(*api);
}

#ifndef _WIN32
// Only Windows has a file sound of its own (player_win.cpp).
bool system_sound_exists() {
    return false;
}

bool system_sound_play(const char16_t*) {
    return false;
}

void system_sound_silence() {}
#endif

SystemSound system_sound() {
    if (!system_sound_exists())
        return {};
    SystemSound sound;
    sound.play = [](const QString& path) {
        const std::u16string text = path.toStdU16String();
        return system_sound_play(text.c_str());
    };
    sound.silence = [] { system_sound_silence(); };
    return sound;
}

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool available() {
    return HAVE_QT_MEDIA || static_cast<bool>(system_sound());
}

bool has_audio_output() {
    if (!HAVE_QT_MEDIA)
        return false;
    const player_media::Api* api = media_module();
    return api && api->audio_output_exists();
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(utf8text::from_path(path));
}

QUrl file_url(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec)
        full = path;
    const fs::path resolved = fs::weakly_canonical(full, ec);
    return QUrl::fromLocalFile(path_text(ec ? full : resolved));
}

bool file_on_disk(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// ---- Player --------------------------------------------------------------------------------

Player::Player(QObject* parent)
    : Player(HAVE_QT_MEDIA ? make_media_engine() : nullptr, system_sound(), monotonic_seconds,
             parent) {}

Player::Player(std::unique_ptr<Engine> engine, SystemSound sound, Clock clock, QObject* parent)
    : QObject(parent), _sound(std::move(sound)), _clock(std::move(clock)) {
    _fallback_timer = new QTimer(this);
    _fallback_timer->setInterval(FALLBACK_TICK_MS);
    connect(_fallback_timer, &QTimer::timeout, this, &Player::_on_fallback_tick);
    _may_start = [] { return true; };
    if (!_clock)
        _clock = monotonic_seconds;
    if (engine) {
        _media = engine.release();
        _media->setParent(this);
        connect(_media, &Engine::positionChanged, this, &Player::_on_position);
        connect(_media, &Engine::durationChanged, this, &Player::durationChanged);
        connect(_media, &Engine::playbackStateChanged, this, &Player::_on_state);
        connect(_media, &Engine::mediaStatusChanged, this, &Player::_on_status);
    }
}

bool Player::has_output() const {
    return _media && _media->has_output();
}

bool Player::is_playing() const {
    return _media && _media->playbackState() == State::PlayingState;
}

bool Player::is_paused() const {
    if (_mode == Mode::paused)
        return true;
    return _media && _media->playbackState() == State::PausedState;
}

void Player::set_may_start(std::function<bool()> predicate) {
    _may_start = std::move(predicate);
}

bool Player::toggle(const std::optional<fs::path>& path, qint64 duration_ms) {
    if (!path) {
        stop();
        return false;
    }
    // A copy: the caller may hand in our own current path, which a stop clears.
    const fs::path target = *path;
    // Decided on what was last asked for: right after play the engine still reports stopped.
    if (_path && *_path == target) {
        if (_mode == Mode::paused) {
            resume();
            return true;
        }
        if (_mode == Mode::playing) {
            pause();
            return false;
        }
    }
    // The veto stands only before a start; an empty one vetoes nothing.
    if (_may_start && !_may_start())
        return _path.has_value();
    if (!file_on_disk(target)) {
        stop();
        return false;
    }
    return play(target, duration_ms);
}

void Player::setSourceQuietly(const fs::path& path, qint64 duration_ms) {
    const fs::path target = path;
    _fallback_duration_ms = std::max<qint64>(duration_ms, 0);
    if (!_media)
        return;
    _media->stop();
    _media->setSource(file_url(target));
}

bool Player::play(const fs::path& path, qint64 duration_ms) {
    const fs::path target = path;
    // The engine would decode in silence and report itself playing.
    if (_media && !_media->find_output())
        return false;
    _release();
    _path = target;
    _mode = Mode::playing;
    if (!_media)
        return _play_fallback(target, duration_ms);
    _media->setSource(file_url(target));
    _media->play();
    Q_EMIT playingChanged(true);
    return true;
}

bool Player::play_from(const fs::path& path, double seconds, qint64 duration_ms) {
    if (!_media || std::isnan(seconds) || !_media->find_output())
        return false;
    const fs::path target = path;
    // The stop of the start before is no end of the clip.
    _path.reset();
    _release();
    _path = target;
    _mode = Mode::playing;
    _fallback_duration_ms = std::max<qint64>(duration_ms, 0);
    // Loaded first, moved, then started (_on_status): a start before the move would sound the
    // clip's beginning first.
    _pending_position_ms = whole_ms(seconds);
    _start_when_loaded = true;
    _media->setSource(file_url(target));
    Q_EMIT playingChanged(true);
    return true;
}

void Player::pause() {
    if (!_media) {
        // The file sound can only play or be silent.
        stop();
        return;
    }
    _media->pause();
    _start_when_loaded = false;
    _mode = Mode::paused;
    Q_EMIT playingChanged(false);
}

void Player::resume() {
    if (!_media)
        return;
    _media->play();
    _mode = Mode::playing;
    Q_EMIT playingChanged(true);
}

void Player::stop() {
    _release();
    _pending_position_ms.reset();
    if (_path) {
        _path.reset();
        Q_EMIT playingChanged(false);
    }
}

void Player::_release() {
    ++_clip;
    _start_when_loaded = false;
    _fallback_timer->stop();
    _fallback_started_at.reset();
    if (_media) {
        // A stopped state reported from inside this call still finds the clip current.
        _media->stop();
        _media->setSource(QUrl());
    }
    _silence();
    _mode = Mode::none;
}

void Player::finish() {
    _path.reset();
    _mode = Mode::none;
    _pending_position_ms.reset();
    Q_EMIT playingChanged(false);
    Q_EMIT finished();
}

void Player::_on_state(PlaybackState state) {
    if (state == State::StoppedState && _path && _mode != Mode::paused)
        finish();
}

void Player::_silence() {
    if (!_sound.silence)
        return;
    try {
        _sound.silence();
    } catch (...) {
        // Nothing more can be done about a sound that will not stop.
    }
}

// ---- Position, seeking and speed -----------------------------------------------------------

qint64 Player::position_ms() const {
    if (_media)
        return _media->position();
    if (!_fallback_started_at)
        return 0;
    return whole_ms(std::max(0.0, _clock() - *_fallback_started_at));
}

qint64 Player::duration_ms() const {
    return _media ? _media->duration() : _fallback_duration_ms;
}

bool Player::can_scrub() const {
    return _media != nullptr;
}

bool Player::_can_be_moved() const {
    if (!_media)
        return false;
    switch (_media->mediaStatus()) {
    case Status::LoadedMedia:
    case Status::BufferedMedia:
    case Status::BufferingMedia:
    case Status::EndOfMedia:
        return true;
    default:
        return false;
    }
}

void Player::seek_to(double seconds) {
    if (!_media || std::isnan(seconds))
        return;
    const qint64 position = whole_ms(seconds);
    if (!_can_be_moved()) {
        _pending_position_ms = position;
        // Nothing current: the clock and the slider show where the next start begins. A clip
        // that is starting reports its position once it is moved there.
        if (!_path)
            Q_EMIT positionChanged(position);
        return;
    }
    // With nothing current the engine holds the file only quietly, and the next play loads
    // it anew: keep the position for that start.
    if (_path)
        _pending_position_ms.reset();
    else
        _pending_position_ms = position;
    _media->setPosition(position);
    Q_EMIT positionChanged(position);
}

void Player::_on_status(MediaStatus status) {
    if (!_pending_position_ms || !_media)
        return;
    if (status != Status::LoadedMedia && status != Status::BufferedMedia &&
        status != Status::BufferingMedia)
        return;
    const qint64 value = *_pending_position_ms;
    if (_path)
        _pending_position_ms.reset();
    if (!std::exchange(_start_when_loaded, false)) {
        _media->setPosition(value);
        return;
    }
    // Once the engine's report of the load is over, which is when it takes a position; a
    // pause meanwhile keeps the position and starts nothing, a stop or another file drops both.
    QTimer::singleShot(0, this, [this, value, clip = _clip] {
        if (clip != _clip || !_media)
            return;
        _media->setPosition(value);
        if (_mode == Mode::playing)
            _media->play();
    });
}

void Player::seek_fraction(double fraction) {
    const qint64 total = duration_ms();
    if (total <= 0)
        return;
    fraction = std::max(0.0, std::min(1.0, fraction));
    seek_to(fraction * static_cast<double>(total) / 1000.0);
}

void Player::set_rate(double rate) {
    if (_media)
        _media->setPlaybackRate(std::max(rate, MIN_RATE));
}

void Player::announce_duration(qint64 ms) {
    Q_EMIT durationChanged(ms);
}

void Player::_on_position(qint64 ms) {
    Q_EMIT positionChanged(ms);
}

// ---- Fallback clock ------------------------------------------------------------------------

bool Player::_play_fallback(const fs::path& target, qint64 duration_ms) {
    if (!_sound)
        return false;
    bool started = false;
    try {
        started = _sound.play(path_text(target));
    } catch (...) {
        started = false;
    }
    if (!started)
        return false;
    _fallback_duration_ms = std::max<qint64>(duration_ms, 0);
    _fallback_started_at = _clock();
    _fallback_timer->start();
    Q_EMIT playingChanged(true);
    return true;
}

void Player::_on_fallback_tick() {
    // Read from the clock every time, so late ticks never make the position drift.
    const qint64 elapsed = position_ms();
    Q_EMIT positionChanged(elapsed);
    const qint64 total = _fallback_duration_ms;
    if (total > 0 && elapsed >= total) {
        _fallback_timer->stop();
        _fallback_started_at.reset();
        _silence();
        finish();
    }
}

} // namespace orthavel::player
