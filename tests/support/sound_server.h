// A private sound server for tests that capture real audio: a virtual loudspeaker whose
// sound is the default microphone, reached by PortAudio through ALSA's pulse plugin. What a
// test plays into the loudspeaker is what the program hears from the microphone, in real
// time; with nothing playing the microphone hears silence.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wav.h"

namespace orthavel::testkit {

class SoundServer : public ::testing::Environment {
public:
    // What the server offers and how ALSA reaches it.
    struct Setup {
        // ALSA definitions read after the system's own configuration.
        std::string alsa_devices;
        // Modules the server loads at its start, besides its private socket.
        std::vector<std::string> modules;
        // The source made the default once the server answers; none keeps the server's choice.
        std::optional<std::string> default_source;
    };

    // The virtual loudspeaker whose sound is the default microphone.
    SoundServer();
    // Another set-up: a test's own ALSA devices and sources.
    explicit SoundServer(Setup setup);

    // Sets the environment up before PortAudio's first use (which reads the device list
    // once per process); register it with ::testing::AddGlobalTestEnvironment.
    void SetUp() override;
    void TearDown() override;

    // The loudspeaker's name for players.
    static constexpr const char* SPEAKER = "vspeaker";

    // The server's process, for a test that ends it as a crash would; -1 before SetUp.
    int pid() const { return _pid; }

    // Number of recording streams the server has open now (microphones in use).
    static int open_recordings();
    // Number of playback streams the server has open now (players sounding into a sink).
    static int open_playbacks();

private:
    Setup _setup;
    std::filesystem::path _dir;
    int _pid = -1;
};

// Plays a script into the loudspeaker on a thread of its own, starting once a recording
// stream is open (so that nothing is played to nobody); joined by the destructor.
class Player {
public:
    explicit Player(std::vector<Segment> script);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Waits for the playing to end; whether it started and played to the end.
    bool wait();

private:
    std::thread _thread;
    bool _ok = false;
    bool _joined = false;
};

// Listens to the loudspeaker through its monitor (`parec`, 16 kHz mono) from construction on,
// and cuts what it hears into windows of WINDOW_MS: each window's tone in Hz, read from its
// zero crossings, or 0 where it is silent. Stopped (and its process ended) by the destructor.
class SpeakerMonitor {
public:
    static constexpr int WINDOW_MS = 50;

    SpeakerMonitor();
    ~SpeakerMonitor();
    SpeakerMonitor(const SpeakerMonitor&) = delete;
    SpeakerMonitor& operator=(const SpeakerMonitor&) = delete;

    // Whether the monitor's stream is open and delivering.
    bool listening() const;
    // Windows heard so far; a window's index is its place in time since the start.
    std::size_t heard() const;
    // The tones of the windows from `from` on.
    std::vector<double> tones(std::size_t from = 0) const;

private:
    void read_loop(int fd);

    int _pid = -1;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::vector<double> _tones;
};

// Whether a tone heard by the monitor is the one of `hz` (within a tenth).
bool same_tone(double heard, double hz);

} // namespace orthavel::testkit
