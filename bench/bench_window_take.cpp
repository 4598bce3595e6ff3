// The live partial's way from the engine to the view, measured inside the program of the
// benchmark build over a one-minute take from the virtual microphone. Prints one line:
//   partials N median_ms X p99_ms Y
// Built on the test tooling: a private display, sound server and session bus.
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/sound_server.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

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
    config::Config cfg;
    cfg.first_run = false;
    cfg.ui_lang = "en";
    cfg.lang = "ru";
    cfg.size = "small";
    config::save_config(cfg, testkit::home() / ".talvoria" / "config.json");
    const testkit::SpeechModel model =
        testkit::make_speech_model(testkit::home() / ".talvoria" / "models");
    const fs::path samples = testkit::home() / "partials.txt";

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.remove("QT_QPA_PLATFORM");
    env.insert("ORTHAVEL_BENCH_PARTIALS", QString::fromStdString(samples.string()));
    program.setProcessEnvironment(env);
    program.start(QString::fromStdString(testkit::program()), {});
    ASSERT_TRUE(program.waitForStarted(20000));

    const i18n::I18n en("en");
    const std::vector<std::string> apps = {brand::NAME()};
    const std::string ready = en.t("status.warm_usually", {{"sec", "\x01"}});
    const auto ready_shown = desktop.wait_for(
        apps,
        [&](const testkit::Accessible& a) {
            return a.role == "label" && a.name.rfind(ready.substr(0, ready.find('\x01')), 0) == 0;
        },
        60s);
    ASSERT_TRUE(ready_shown) << "the model never became ready";
    const auto record = desktop.wait_for(
        apps,
        [&](const testkit::Accessible& a) {
            return a.role == "push button" && a.name == en.t("btn.record_tooltip");
        },
        10s);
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
    const auto stop = desktop.wait_for(
        apps,
        [&](const testkit::Accessible& a) {
            return a.role == "push button" && a.name == en.t("btn.stop_tooltip") &&
                   a.has("enabled");
        },
        10s);
    if (stop)
        desktop.click(*stop);
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
    program.waitForFinished(5000);

    std::vector<double> ms;
    std::ifstream in(samples);
    for (long long us; in >> us;)
        ms.push_back(static_cast<double>(us) / 1000.0);
    ASSERT_FALSE(ms.empty()) << "no partial reached the view";
    std::printf("partials %zu median_ms %.2f p99_ms %.2f\n", ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.99));
}
