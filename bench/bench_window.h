// What the window benchmarks share: a settled home with the test model, the program started
// with accessibility on under the private display, and its record and stop buttons found by
// what they are called in English.
#pragma once

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::bench {

using namespace std::chrono_literals;

// Settings that go straight to the main window in English, and the test model installed.
inline testkit::SpeechModel settle_home(bool history = true) {
    config::Config cfg;
    cfg.first_run = false;
    cfg.ui_lang = "en";
    cfg.lang = "ru";
    cfg.size = "small";
    cfg.history = history;
    config::save_config(cfg, testkit::home() / ".talvoria" / "config.json");
    return testkit::make_speech_model(testkit::home() / ".talvoria" / "models");
}

// The caller's environment, with the window on the private display and seen by accessibility.
inline QProcessEnvironment window_env() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

class Window {
public:
    explicit Window(testkit::Desktop& desktop) : _desktop(desktop) {}

    // The record button once the model is ready; none when either never came.
    std::optional<testkit::Accessible> wait_ready() {
        const std::string ready = _en.t("status.warm_usually", {{"sec", "\x01"}});
        const std::string lead = ready.substr(0, ready.find('\x01'));
        if (!_desktop.wait_for(
                _apps,
                [&](const testkit::Accessible& a) {
                    return a.role == "label" && a.name.rfind(lead, 0) == 0;
                },
                60s)) {
            ADD_FAILURE() << "the model never became ready";
            return std::nullopt;
        }
        return _desktop.wait_for(
            _apps,
            [&](const testkit::Accessible& a) {
                return a.role == "push button" && a.name == _en.t("btn.record_tooltip");
            },
            10s);
    }

    // Clicks Stop once it is enabled.
    void stop() {
        const auto button = _desktop.wait_for(
            _apps,
            [&](const testkit::Accessible& a) {
                return a.role == "push button" && a.name == _en.t("btn.stop_tooltip") &&
                       a.has("enabled");
            },
            10s);
        if (button)
            _desktop.click(*button);
    }

private:
    testkit::Desktop& _desktop;
    const i18n::I18n _en{"en"};
    const std::vector<std::string> _apps{brand::NAME()};
};

// Asks the program to end, then ends it.
inline void end_program(QProcess& program) {
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
    program.waitForFinished(5000);
}

} // namespace orthavel::bench
