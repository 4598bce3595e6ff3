/*
 * Runs a private pulseaudio for the test program and plays into or listens to its virtual
 * loudspeaker. SetUp points ALSA and the Pulse clients at the server through environment
 * variables, which the pactl, paplay and parec processes started later rely on. Player waits for a
 * recording stream before it plays a script, and SpeakerMonitor reads the loudspeaker's monitor on
 * its own thread and turns the samples into one tone per window. Both need the server to be up
 * first.
 */
#include "support/sound_server.h"

#include "support/env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// The loudspeaker set-up: ALSA's default device is the server, whose default source is the
// loudspeaker's monitor.
const char* const kLoudspeakerAlsa = R"alsa(
pcm.!default { type pulse }
ctl.!default { type pulse }
)alsa";

} // namespace

SoundServer::SoundServer()
    : SoundServer(Setup{kLoudspeakerAlsa,
                        {std::string("module-null-sink sink_name=") + SPEAKER +
                         " rate=16000 channels=1 format=s16le"},
                        std::string(SPEAKER) + ".monitor"}) {}

SoundServer::SoundServer(Setup setup) : _setup(std::move(setup)) {}

void SoundServer::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "orthavel-sound-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    _dir = tmpl;
    fs::create_directories(_dir / "run");
    fs::permissions(_dir / "run", fs::perms::owner_all);
    // The first line includes the system's configuration, so the definitions after it can override
    // its defaults.
    write_file(_dir / "alsa.conf", "</usr/share/alsa/alsa.conf>\n" + _setup.alsa_devices);
    const std::string socket = (_dir / "pulse.sock").string();
    setenv("ALSA_CONFIG_PATH", (_dir / "alsa.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);

    // With -n the server skips its default start-up script, so it loads just the modules listed
    // here: the private socket and those of the set-up.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket +
                                         " auth-anonymous=1"};
    for (const std::string& module : _setup.modules) {
        args.push_back("-L");
        args.push_back(module);
    }
    std::vector<std::string> env = {
        "HOME=" + _dir.string(), "XDG_RUNTIME_DIR=" + (_dir / "run").string(),
        "TMPDIR=" + fs::temp_directory_path().string(), "PATH=/usr/bin:/bin"};
    // These arrays point into the strings of args and env, which must not change or go before the
    // spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (_dir / "pulse.log").string();
    // The actions run in order: stdout is opened on the log first, then stderr is made a copy of
    // it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "pulseaudio cannot be started";
    // Kept before the wait for an answer, so that TearDown ends the server even when SetUp fails
    // below.
    _pid = pid;
    // Ready once it answers on its socket.
    for (int i = 0; i < 200; ++i) {
        // Asking pactl is put off until the socket exists. The pauses alone add up to 10 seconds
        // (200 of 50 ms) before SetUp gives up.
        if (fs::exists(socket) && run({"pactl", "info"}).status == 0) {
            if (_setup.default_source) {
                const RunResult r = run({"pactl", "set-default-source", *_setup.default_source});
                ASSERT_EQ(r.status, 0) << r.err;
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "pulseaudio did not come up: " << read_file(log);
}

void SoundServer::TearDown() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        // The server is reaped before its directory is removed, so it no longer writes there.
        waitpid(_pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(_dir, ec);
}

namespace {

int count_lines(const std::string& text) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ++count;
    return count;
}

} // namespace

// Counts every recording stream on the server, so the parec of a live SpeakerMonitor is included
// and is enough to start a Player.
int SoundServer::open_recordings() {
    return count_lines(run({"pactl", "list", "short", "source-outputs"}).out);
}

int SoundServer::open_playbacks() {
    return count_lines(run({"pactl", "list", "short", "sink-inputs"}).out);
}

// The WAV is written before the thread starts, so playing can begin as soon as a stream is seen.
// Without a temporary directory the path stays empty and wait() returns false.
Player::Player(std::vector<Segment> script) {
    std::string tmpl = (fs::temp_directory_path() / "orthavel-play-XXXXXX").string();
    const char* dir = mkdtemp(tmpl.data());
    const fs::path wav = dir ? fs::path(dir) / "play.wav" : fs::path();
    if (dir)
        write_script_wav(wav, script);
    _thread = std::thread([this, wav] {
        if (wav.empty())
            return;
        bool listening = false;
        // Looks up to 400 times with 25 ms between, about 10 seconds at least; if nobody records
        // by then, nothing is played and _ok stays false.
        for (int i = 0; i < 400 && !listening; ++i) {
            listening = SoundServer::open_recordings() > 0;
            if (!listening)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (listening)
            _ok = run({"paplay", "-d", SoundServer::SPEAKER, wav.string()}).status == 0;
        std::error_code ec;
        fs::remove_all(wav.parent_path(), ec);
    });
}

bool Player::wait() {
    // The join makes the thread's write to _ok visible here without a lock. The flag lets a test
    // call wait() itself before the destructor does, as a second join would throw.
    if (!_joined) {
        _thread.join();
        _joined = true;
    }
    return _ok;
}

Player::~Player() {
    wait();
}

SpeakerMonitor::SpeakerMonitor() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return;
    const std::string device = std::string("--device=") + SoundServer::SPEAKER + ".monitor";
    std::vector<std::string> args = {"parec",
                                     device,
                                     "--raw",
                                     "--format=s16le",
                                     "--rate=16000",
                                     "--channels=1",
                                     "--latency-msec=10"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy onto stdout comes first; after it the child needs neither of the original
    // descriptors.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or read_loop would never see the end of the stream once
    // parec exits.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return;
    }
    _pid = pid;
    _thread = std::thread([this, fd = pipe_fds[0]] { read_loop(fd); });
    // Open once the server lists its stream and the first windows came in.
    for (int i = 0; i < 200 && heard() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

SpeakerMonitor::~SpeakerMonitor() {
    // Ending parec closes the pipe's last write end, which makes read_loop return; joining first
    // would wait forever.
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
    if (_thread.joinable())
        _thread.join();
}

void SpeakerMonitor::read_loop(int fd) {
    // Samples in one window: 16000 a second for 50 ms make 800.
    constexpr std::size_t WINDOW = WAV_RATE * WINDOW_MS / 1000;
    std::vector<std::int16_t> window;
    window.reserve(WINDOW);
    // A read may end in the middle of a sample; the odd byte waits here for the next one.
    std::string carry;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        carry.append(buffer, static_cast<std::size_t>(got));
        std::size_t at = 0;
        for (; at + 1 < carry.size(); at += 2) {
            std::int16_t sample;
            std::memcpy(&sample, carry.data() + at, 2);
            window.push_back(sample);
            if (window.size() < WINDOW)
                continue;
            double energy = 0.0;
            int crossings = 0;
            for (std::size_t i = 0; i < window.size(); ++i) {
                energy += static_cast<double>(window[i]) * window[i];
                // A crossing is a change of sign between neighbours, with zero counted as
                // positive.
                if (i > 0 && (window[i - 1] < 0) != (window[i] < 0))
                    ++crossings;
            }
            // Windows with an rms under 200 count as silence. For the others, a 440 Hz tone has 22
            // periods in 50 ms, hence about 44 crossings, and 44 * 1000 / 100 gives 440. One
            // crossing more or less shifts the result by 10 Hz.
            const double rms = std::sqrt(energy / static_cast<double>(window.size()));
            // Two crossings a period.
            const double tone = rms < 200.0 ? 0.0 : crossings * 1000.0 / (2.0 * WINDOW_MS);
            {
                // Held just for the push, so readers never wait for the arithmetic.
                std::lock_guard lock(_mutex);
                _tones.push_back(tone);
            }
            window.clear();
        }
        // Drops the samples used and keeps at most one byte.
        carry.erase(0, at);
    }
    close(fd);
}

bool SpeakerMonitor::listening() const {
    return _pid > 0 && heard() > 0;
}

std::size_t SpeakerMonitor::heard() const {
    std::lock_guard lock(_mutex);
    return _tones.size();
}

std::vector<double> SpeakerMonitor::tones(std::size_t from) const {
    std::lock_guard lock(_mutex);
    // A start at or past the end gives an empty list, so a test can pass an earlier heard() before
    // new windows have come.
    if (from >= _tones.size())
        return {};
    return {_tones.begin() + static_cast<std::ptrdiff_t>(from), _tones.end()};
}

// For 440 Hz this accepts 396 to 484. A silent window, reported as 0, matches no positive
// frequency.
bool same_tone(double heard, double hz) {
    return std::abs(heard - hz) <= hz / 10.0;
}

} // namespace orthavel::testkit
