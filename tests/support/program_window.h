// The built program through its window, as the tests of the whole program drive it: a private
// display and session bus (Desktop), settings in Russian with the synthetic model installed,
// the program started (under another program's words when asked: taskset, strace), driven with
// the mouse and the keyboard and read through accessibility. The sound server is the test's.
#pragma once

#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace orthavel::testkit {

// The environment the program starts in: this process's, with the desktop's changes and then
// those of `extra` ("NAME=value" sets a variable, a bare "NAME" removes it).
inline QProcessEnvironment program_environment(const std::vector<std::string>& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::vector<std::string> changes = Desktop::program_env();
    changes.insert(changes.end(), extra.begin(), extra.end());
    for (const std::string& change : changes) {
        const auto eq = change.find('=');
        if (eq == std::string::npos)
            env.remove(QString::fromStdString(change));
        else
            env.insert(QString::fromStdString(change.substr(0, eq)),
                       QString::fromStdString(change.substr(eq + 1)));
    }
    return env;
}

class ProgramWindow {
public:
    // Generous: the whole suite runs in parallel on a loaded machine.
    static constexpr std::chrono::seconds WAIT{60};

    ProgramWindow() {
        config::Config cfg;
        cfg.first_run = false;
        cfg.ui_lang = "ru";
        cfg.beep = false;
        cfg.save_audio = true;
        config::save_config(cfg, data() / "config.json");
        make_speech_model(data() / "models");
    }
    ~ProgramWindow() {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    static std::filesystem::path data() { return home() / ".talvoria"; }

    // The program, started by the words of `before` when there are any (taskset, strace),
    // with the changes of `extra_env` besides the desktop's.
    void start(const QStringList& before = {}, const std::vector<std::string>& extra_env = {}) {
        program.setProcessEnvironment(program_environment(extra_env));
        QStringList words = before;
        words.append(QString::fromStdString(testkit::program()));
        program.start(words.takeFirst(), words);
        ASSERT_TRUE(program.waitForStarted(20000));
    }

    std::optional<Accessible> find(const std::function<bool(const Accessible&)>& match,
                                   std::chrono::milliseconds limit = WAIT) {
        return desktop.wait_for({"Talvoria", "talvoria"}, match, limit);
    }
    // The record button of the main window, once the model is ready to listen.
    Accessible record_button() {
        const std::string ready = ru.t("status.warm_usually", {{"sec", "\x01"}});
        const std::string lead = ready.substr(0, ready.find('\x01'));
        EXPECT_TRUE(find([&](const Accessible& a) {
            return a.role == "label" && a.name.rfind(lead, 0) == 0;
        })) << "the model never became ready";
        const auto button = find([&](const Accessible& a) {
            return a.role == "push button" && a.name == ru.t("btn.record_tooltip");
        });
        EXPECT_TRUE(button);
        return button.value_or(Accessible{});
    }
    // Record, with both words spoken into the microphone, until the window shows them and its
    // recording clock has moved on from zero.
    void take_with_words() {
        const Accessible button = record_button();
        ASSERT_FALSE(::testing::Test::HasFailure());
        player.emplace(shared_speech_model().say({"привет", "мир"}, 0.5));
        desktop.click(button);
        ASSERT_TRUE(player->wait()) << "the take never opened the microphone";
        const std::regex running(R"(\d\d:\d\d)");
        ASSERT_TRUE(find([&](const Accessible& a) {
            return a.role == "label" && std::regex_match(a.name, running) && a.name != "00:00";
        })) << "the recording clock never moved";
        ASSERT_TRUE(find([](const Accessible& a) {
            return a.role == "text" && a.text && a.text->find("ривет") != std::string::npos &&
                   a.text->find("мир") != std::string::npos;
        })) << "the words never showed";
    }
    void stop_the_take() {
        const auto stop = find([&](const Accessible& a) {
            return a.role == "push button" && a.name == ru.t("btn.stop_tooltip") &&
                   a.has("enabled");
        });
        ASSERT_TRUE(stop) << "no Stop to press";
        desktop.click(*stop);
    }
    bool ended(std::chrono::milliseconds limit) {
        return program.waitForFinished(static_cast<int>(limit.count()));
    }
    // SIGTERM to the program (by default the process started, else `pid`), then its end.
    void end_with_sigterm(pid_t pid = 0) {
        if (pid == 0)
            pid = static_cast<pid_t>(program.processId());
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(ended(std::chrono::seconds(20))) << "SIGTERM did not end the program";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    }

    // File → History from the keyboard; whether its window showed within a few seconds.
    bool open_history() {
        if (!desktop.keys(ru.t("app.title"), {"ctrl+h"}))
            return false;
        const auto asked = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
            if (!desktop.window_id(history_title()).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Esc to the history window, then its end, so that the main window's buttons are clicked
    // again.
    void close_history() {
        ASSERT_TRUE(desktop.keys(history_title(), {"Escape"}));
        const auto asked = std::chrono::steady_clock::now();
        while (!desktop.window_id(history_title()).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now() - asked, WAIT) << "the history stayed";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string history_title() const { return ru.t("history.title") + "( — |$)"; }

    // The take's text file, once it holds both words; empty when it never did.
    static std::string saved_text(std::chrono::milliseconds limit = WAIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            std::error_code error;
            for (const auto& item : std::filesystem::directory_iterator(data(), error)) {
                const std::string name = item.path().filename().string();
                if (!name.starts_with("mic_") || !name.ends_with(".txt"))
                    continue;
                const std::string text = read_file(item.path());
                if (text.find("ривет") != std::string::npos &&
                    text.find("мир") != std::string::npos)
                    return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        } while (std::chrono::steady_clock::now() < end);
        return {};
    }

    Desktop desktop;
    QProcess program;
    std::optional<Player> player;
    const i18n::I18n ru{"ru"};
};

} // namespace orthavel::testkit
