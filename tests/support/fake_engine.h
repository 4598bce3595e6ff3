// A scripted media engine for the player: it records every call, changes its status and state
// only when told (or, where a real engine does so at once, inside the call), and can report a
// stopped state from inside its own stop(), as some backends do.
#pragma once

#include "orthavel/window/history/player.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

namespace orthavel::testkit {

class FakeEngine : public player::Engine {
public:
    // How the engine behaves, set before or during a test.
    bool output = true;
    // stop() while playing or paused reports the stopped state before it returns.
    bool stop_reports_at_once = true;
    // play() reports the playing state at once; false: it stays as it was (still loading).
    bool play_reports_at_once = true;

    // What it was asked, in order: "source <url>", "play", "pause", "stop", "position <ms>",
    // "rate <r>".
    std::vector<std::string> calls;

    QUrl source;
    State state = State::StoppedState;
    Status status = Status::NoMedia;
    qint64 pos = 0;
    qint64 length = 0;
    double rate = 1.0;

    bool has_output() const override { return output; }
    void setSource(const QUrl& url) override {
        calls.push_back("source " + url.toString().toStdString());
        source = url;
        set_status(url.isEmpty() ? Status::NoMedia : Status::LoadingMedia);
    }
    void play() override {
        calls.push_back("play");
        if (play_reports_at_once)
            set_state(State::PlayingState);
    }
    void pause() override {
        calls.push_back("pause");
        set_state(State::PausedState);
    }
    void stop() override {
        calls.push_back("stop");
        if (state == State::StoppedState)
            return;
        state = State::StoppedState;
        if (stop_reports_at_once)
            Q_EMIT playbackStateChanged(state);
    }
    qint64 position() const override { return pos; }
    void setPosition(qint64 ms) override {
        calls.push_back("position " + std::to_string(ms));
        pos = ms;
    }
    qint64 duration() const override { return length; }
    Status mediaStatus() const override { return status; }
    State playbackState() const override { return state; }
    void setPlaybackRate(double r) override {
        calls.push_back("rate " + QString::number(r).toStdString());
        rate = r;
    }

    // Scripted reports of the engine.
    void set_status(Status s) {
        status = s;
        Q_EMIT mediaStatusChanged(s);
    }
    void set_state(State s) {
        state = s;
        Q_EMIT playbackStateChanged(s);
    }
    void report_position(qint64 ms) {
        pos = ms;
        Q_EMIT positionChanged(ms);
    }
    void report_duration(qint64 ms) {
        length = ms;
        Q_EMIT durationChanged(ms);
    }
    // The calls since the last look, and forgets them.
    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

// Every signal of a player as text, in order: "playing true", "playing false", "finished",
// "position <ms>", "duration <ms>".
class PlayerLog {
public:
    explicit PlayerLog(player::Player& player) {
        QObject::connect(&player, &player::Player::playingChanged, &_context, [this](bool on) {
            events.push_back(on ? "playing true" : "playing false");
        });
        QObject::connect(&player, &player::Player::finished, &_context,
                         [this] { events.push_back("finished"); });
        QObject::connect(&player, &player::Player::positionChanged, &_context,
                         [this](qint64 ms) { events.push_back("position " + std::to_string(ms)); });
        QObject::connect(&player, &player::Player::durationChanged, &_context,
                         [this](qint64 ms) { events.push_back("duration " + std::to_string(ms)); });
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;

private:
    QObject _context;
};

// A player over a scripted engine; the engine stays reachable through `engine`.
struct PlayerRig {
    FakeEngine* engine = new FakeEngine;
    player::Player player{std::unique_ptr<player::Engine>(engine), {}, {}};
    PlayerLog log{player};
};

} // namespace orthavel::testkit
