// The memory of a long take, in the program of the benchmark build: one take of speech from
// the virtual microphone, heard by the window and by the command line at the same time, their
// resident memory read every few seconds. Prints one line:
//   take minutes M window_mib_per_min W cli_mib_per_min C window_start_mib S window_end_mib E
//        cli_start_mib T cli_end_mib F
// The growth per minute is the slope of the memory from the first minute to the end.
// BENCH_TAKE_MINUTES sets the length (default 10). Built on the test tooling: a private
// display, sound server and session bus.
#include "bench_window.h"

#include "support/sound_server.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Resident memory of a process in MiB; 0 when it is gone.
double rss_mib(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

struct Sample {
    double minutes;
    double mib;
};

// The least-squares slope in MiB per minute of the samples after the first minute.
double slope(const std::vector<Sample>& samples) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : samples) {
        if (s.minutes < 1.0)
            continue;
        n += 1;
        sx += s.minutes;
        sy += s.mib;
        sxx += s.minutes * s.minutes;
        sxy += s.minutes * s.mib;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
}

double minutes_wanted() {
    const char* text = std::getenv("BENCH_TAKE_MINUTES");
    const double m = text ? std::strtod(text, nullptr) : 10.0;
    return m > 0 ? m : 10.0;
}

} // namespace

TEST(TakeMemory, WindowAndCommandLine) {
    testkit::Desktop desktop;
    const testkit::SpeechModel model = bench::settle_home(false);
    const double minutes = minutes_wanted();

    // Dictation for the whole take: phrases of four words, each after a second's pause.
    std::vector<testkit::Segment> speech;
    std::size_t next = 0;
    for (double at = 0.0; at < minutes * 60.0 + 5.0; at += 1.0 + 4 * 0.85) {
        std::vector<std::string> phrase;
        for (int i = 0; i < 4; ++i)
            phrase.push_back(model.words[next++ % model.words.size()].word);
        const auto said = model.say(phrase, 1.0, 0.4, 0.45);
        speech.insert(speech.end(), said.begin(), said.end());
    }

    const QProcessEnvironment env = bench::window_env();
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(QString::fromStdString(testkit::program()), {});
    ASSERT_TRUE(window.waitForStarted(20000));

    bench::Window buttons(desktop);
    const auto record = buttons.wait_ready();
    ASSERT_TRUE(record);

    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const fs::path cli_out = testkit::home() / "cli.txt";
    cli.start(QString::fromStdString(testkit::program()),
              {"mic", "--lang", "ru", "--size", "small", "--model-dir",
               QString::fromStdString((testkit::home() / ".talvoria" / "models").string()), "-o",
               QString::fromStdString(cli_out.string()), "--no-history"});
    ASSERT_TRUE(cli.waitForStarted(20000));
    // The command line opens its microphone first, so the speech starts with it listening.
    while (testkit::SoundServer::open_recordings() < 1 && cli.state() == QProcess::Running)
        std::this_thread::sleep_for(50ms);
    desktop.click(*record);
    while (testkit::SoundServer::open_recordings() < 2 && window.state() == QProcess::Running)
        std::this_thread::sleep_for(50ms);

    testkit::Player player(std::move(speech));
    std::vector<Sample> at_window, at_cli;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
        at_window.push_back({elapsed, rss_mib(window.processId())});
        at_cli.push_back({elapsed, rss_mib(cli.processId())});
        if (elapsed >= minutes)
            break;
        std::this_thread::sleep_for(5s);
    }
    buttons.stop();
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    cli.waitForFinished(60000);
    player.wait();
    std::this_thread::sleep_for(3s);
    const double window_after = rss_mib(window.processId());
    bench::end_program(window);

    ASSERT_GE(at_window.size(), 3u);
    std::printf("take minutes %.1f window_mib_per_min %.3f cli_mib_per_min %.3f "
                "window_start_mib %.1f window_end_mib %.1f window_after_stop_mib %.1f "
                "cli_start_mib %.1f cli_end_mib %.1f\n",
                minutes, slope(at_window), slope(at_cli), at_window.front().mib,
                at_window.back().mib, window_after, at_cli.front().mib, at_cli.back().mib);
}
