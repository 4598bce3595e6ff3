// The media module: the toolkit's media player with an audio output where a sound device
// exists, behind the plain interface of player_media.h.
#include "orthavel/window/history/player_media.h"

#include "orthavel/window/history/player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QObject>
#include <QTimer>

#include <utility>

namespace {

namespace pm = orthavel::player_media;
namespace pl = orthavel::player;

// The window reads states and statuses by these numbers.
static_assert(static_cast<int>(pl::PlaybackState::PausedState) == QMediaPlayer::PausedState);
static_assert(static_cast<int>(pl::PlaybackState::PlayingState) == QMediaPlayer::PlayingState);
static_assert(static_cast<int>(pl::MediaStatus::EndOfMedia) == QMediaPlayer::EndOfMedia);
static_assert(static_cast<int>(pl::MediaStatus::InvalidMedia) == QMediaPlayer::InvalidMedia);
static_assert(static_cast<int>(pl::MediaStatus::BufferedMedia) == QMediaPlayer::BufferedMedia);

bool audio_output_exists() {
    try {
        return !QMediaDevices::defaultAudioOutput().isNull();
    } catch (...) {
        return false;
    }
}

class Engine final : public QObject {
public:
    explicit Engine(const pm::Callbacks& callbacks) : _report(callbacks) {
        _media = new QMediaPlayer(this);
        // Creating an audio output where none exists brings the process down in the backend.
        if (audio_output_exists()) {
            _output = new QAudioOutput(this);
            _media->setAudioOutput(_output);
        }
        connect(_media, &QMediaPlayer::positionChanged, this,
                [this](qint64 ms) { _report.position(_report.context, ms); });
        connect(_media, &QMediaPlayer::durationChanged, this,
                [this](qint64 ms) { _report.duration(_report.context, ms); });
        connect(_media, &QMediaPlayer::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState state) {
                    _report.state(_report.context, static_cast<int>(state));
                });
        connect(_media, &QMediaPlayer::mediaStatusChanged, this,
                [this](QMediaPlayer::MediaStatus status) {
                    const bool outer =
                        std::exchange(_announcing_load, status == QMediaPlayer::LoadedMedia);
                    _report.status(_report.context, static_cast<int>(status));
                    _announcing_load = outer;
                });
    }

    bool has_output() const { return _output != nullptr; }
    bool find_output(bool server_answers) {
        // Only where something will take the sound: an output made with no server at all
        // brings the process down in the backend.
        if (!_output && (server_answers || audio_output_exists())) {
            _output = new QAudioOutput(this);
            _media->setAudioOutput(_output);
        }
        return _output != nullptr;
    }
    void set_source(const QUrl& url) {
        ++_source_serial;
        _media->setSource(url);
    }
    void set_position(qint64 ms) {
        if (!_announcing_load) {
            _media->setPosition(ms);
            return;
        }
        // The GStreamer backend of Qt 6.4 drops a position set while it announces the load
        // and takes it right afterwards, unless another file came in between.
        QTimer::singleShot(0, this, [this, ms, serial = _source_serial] {
            if (serial == _source_serial)
                _media->setPosition(ms);
        });
    }
    QMediaPlayer& media() { return *_media; }

private:
    pm::Callbacks _report;
    QMediaPlayer* _media = nullptr;
    QAudioOutput* _output = nullptr;
    bool _announcing_load = false;
    unsigned _source_serial = 0;
};

Engine& of(void* engine) {
    return *static_cast<Engine*>(engine);
}

const pm::Api api = [] {
    pm::Api a;
    a.version = pm::VERSION;
    a.create = [](const pm::Callbacks& callbacks) -> void* { return new Engine(callbacks); };
    a.destroy = [](void* engine) { delete &of(engine); };
    a.has_output = [](void* engine) { return of(engine).has_output(); };
    a.find_output = [](void* engine, bool server_answers) {
        return of(engine).find_output(server_answers);
    };
    a.set_source = [](void* engine, const QUrl& url) { of(engine).set_source(url); };
    a.play = [](void* engine) { of(engine).media().play(); };
    a.pause = [](void* engine) { of(engine).media().pause(); };
    a.stop = [](void* engine) { of(engine).media().stop(); };
    a.position = [](void* engine) { return of(engine).media().position(); };
    a.set_position = [](void* engine, qint64 ms) { of(engine).set_position(ms); };
    a.duration = [](void* engine) { return of(engine).media().duration(); };
    a.media_status = [](void* engine) {
        return static_cast<int>(of(engine).media().mediaStatus());
    };
    a.playback_state = [](void* engine) {
        return static_cast<int>(of(engine).media().playbackState());
    };
    a.set_playback_rate = [](void* engine, double rate) {
        of(engine).media().setPlaybackRate(rate);
    };
    a.audio_output_exists = audio_output_exists;
    return a;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) const orthavel::player_media::Api*
orthavel_media_entry() {
    return &api;
}
