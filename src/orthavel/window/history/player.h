// Playback of one saved recording at a time with a real position: the media engine where the
// toolkit has one, else the system's own file sound with a clock that estimates the position.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace orthavel::player {

// Whether this build has the media classes; one fact for the whole process.
inline constexpr bool HAVE_QT_MEDIA = true;

// Length of one tick of the fallback clock.
inline constexpr int FALLBACK_TICK_MS = 200;

// The slowest speed the engine is asked for.
inline constexpr double MIN_RATE = 0.25;

// The states and load statuses of a media engine, named and numbered as the toolkit's media
// player names them (its library is loaded with the first engine, player_media.h).
enum class PlaybackState { StoppedState, PlayingState, PausedState };
enum class MediaStatus {
    NoMedia,
    LoadingMedia,
    LoadedMedia,
    StalledMedia,
    BufferingMedia,
    BufferedMedia,
    EndOfMedia,
    InvalidMedia
};

// What the player needs of a media engine. The real one wraps QMediaPlayer; tests drive a
// scripted one. Every call and signal happens on the player's thread.
class Engine : public QObject {
    Q_OBJECT

public:
    using State = PlaybackState;
    using Status = MediaStatus;

    explicit Engine(QObject* parent = nullptr) : QObject(parent) {}

    // Whether sound comes out, as opposed to decoding in silence.
    virtual bool has_output() const = 0;
    // Takes a sound device that has come since the engine was made; whether sound comes out.
    virtual bool find_output() { return has_output(); }
    virtual void setSource(const QUrl& url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual qint64 position() const = 0;
    virtual void setPosition(qint64 ms) = 0;
    virtual qint64 duration() const = 0;
    virtual Status mediaStatus() const = 0;
    virtual State playbackState() const = 0;
    virtual void setPlaybackRate(double rate) = 0;

Q_SIGNALS:
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void playbackStateChanged(orthavel::player::PlaybackState state);
    void mediaStatusChanged(orthavel::player::MediaStatus status);
};

// The engine over QMediaPlayer, with a QAudioOutput only where a sound device exists; none
// when the media module cannot be loaded.
std::unique_ptr<Engine> make_media_engine();

// The system's file sound: start a file without waiting, or silence whatever it plays.
// Empty where the system has none (everywhere but Windows).
struct SystemSound {
    std::function<bool(const QString& path)> play;
    std::function<void()> silence;
    explicit operator bool() const { return static_cast<bool>(play); }
};

// This system's file sound; the one place where the platform decides.
SystemSound system_sound();

// A clock that never goes back, in seconds.
using Clock = std::function<double()>;
double monotonic_seconds();

// Whether anything can play in this build: the media classes, or the system's file sound.
bool available();

// Whether there is a sound device to play through. Creating an audio output where none
// exists brings the process down inside the media backend, so this is asked first.
bool has_audio_output();

// Path helpers shared by the window's playback code.
QString path_text(const std::filesystem::path& path);
// The file URL of the path made absolute with its links resolved.
QUrl file_url(const std::filesystem::path& path);
// A regular file (or a link to one) exists there; never fails.
bool file_on_disk(const std::filesystem::path& path);

class Player : public QObject {
    Q_OBJECT

public:
    enum class Mode { none, playing, paused };

    // The engine of this build (when it has the media classes) and the system's file sound.
    explicit Player(QObject* parent = nullptr);
    // A given engine (none: the branch of a build without media classes), file sound and
    // clock.
    Player(std::unique_ptr<Engine> engine, SystemSound sound, Clock clock,
           QObject* parent = nullptr);

    bool has_output() const;
    // The current recording: what play started and neither stop nor finish has cleared.
    const std::optional<std::filesystem::path>& playing() const { return _path; }
    bool is_playing() const;
    bool is_paused() const;
    Mode mode() const { return _mode; }
    const std::optional<qint64>& pending_position_ms() const { return _pending_position_ms; }
    Engine* engine() const { return _media; }

    void set_may_start(std::function<bool()> predicate);
    // Play, pause when running, resume when paused; whether something plays afterwards.
    bool toggle(const std::optional<std::filesystem::path>& path = std::nullopt,
                qint64 duration_ms = 0);
    // Loads a file so its length becomes known, without playing it or making it current.
    void setSourceQuietly(const std::filesystem::path& path, qint64 duration_ms = 0);
    // Starts the file; false, and nothing changes, when no sound output is there to hear it.
    bool play(const std::filesystem::path& path, qint64 duration_ms = 0);
    // Starts the file afresh at `seconds`, as a click on a line of a started clip does: the
    // engine's own move of a running or paused clip now and then leaves it silent or frozen,
    // and a start at a held position does not. False, with nothing changed, without an output.
    bool play_from(const std::filesystem::path& path, double seconds, qint64 duration_ms = 0);
    void pause();
    void resume();
    void stop();
    // The clip ended on its own: clear the state and report it.
    void finish();

    qint64 position_ms() const;
    qint64 duration_ms() const;
    bool can_scrub() const;
    void seek_to(double seconds);
    void seek_fraction(double fraction);
    void set_rate(double rate);
    void announce_duration(qint64 ms);

    // The fallback clock's tick, public so that tests can step it.
    void _on_fallback_tick();
    QTimer* fallback_timer() const { return _fallback_timer; }

Q_SIGNALS:
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void playingChanged(bool playing);
    void finished();

private:
    void _release();
    void _on_state(PlaybackState state);
    void _on_position(qint64 ms);
    void _on_status(MediaStatus status);
    bool _can_be_moved() const;
    bool _play_fallback(const std::filesystem::path& target, qint64 duration_ms);
    void _silence();

    std::optional<std::filesystem::path> _path;
    Mode _mode = Mode::none;
    std::optional<double> _fallback_started_at;
    qint64 _fallback_duration_ms = 0;
    QTimer* _fallback_timer = nullptr;
    std::function<bool()> _may_start;
    std::optional<qint64> _pending_position_ms;
    // play_from's start waits for the load and the move.
    bool _start_when_loaded = false;
    // Counts the releases: a deferred start of a clip that has gone does nothing.
    unsigned _clip = 0;
    Engine* _media = nullptr;
    SystemSound _sound;
    Clock _clock;
};

} // namespace orthavel::player
