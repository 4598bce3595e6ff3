// The live partial's way from the engine to the view, measured inside the program of the
// benchmark build over a one-minute take from the virtual microphone. Prints one line:
//   partials N median_ms X p99_ms Y
// Built on the test tooling: a private display, sound server and session bus.
#include "bench_window.h"

#include "support/sound_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto i = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(i, values.size() - 1)];
}

} // namespace

TEST(WindowTake, PartialToView) {
    testkit::Desktop desktop;
    const testkit::SpeechModel model = bench::settle_home();
    const fs::path samples = testkit::home() / "partials.txt";

    QProcess program;
    QProcessEnvironment env = bench::window_env();
    env.insert("ORTHAVEL_BENCH_PARTIALS", QString::fromStdString(samples.string()));
    program.setProcessEnvironment(env);
    program.start(QString::fromStdString(testkit::program()), {});
    ASSERT_TRUE(program.waitForStarted(20000));

    bench::Window window(desktop);
    const auto record = window.wait_ready();
    ASSERT_TRUE(record);

    // A minute of words, each followed by a pause long enough to end its phrase now and then.
    std::vector<std::string> words;
    while (words.size() < 66)
        for (const auto& w : model.words)
            words.push_back(w.word);
    words.resize(66);
    testkit::Player player(model.say(words, 0.5, 0.4, 0.5));
    desktop.click(*record);
    ASSERT_TRUE(player.wait()) << "the take never opened the microphone";
    window.stop();
    bench::end_program(program);

    std::vector<double> ms;
    std::ifstream in(samples);
    for (long long us; in >> us;)
        ms.push_back(static_cast<double>(us) / 1000.0);
    ASSERT_FALSE(ms.empty()) << "no partial reached the view";
    std::printf("partials %zu median_ms %.2f p99_ms %.2f\n", ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.99));
}
