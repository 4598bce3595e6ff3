// The built program ended from outside during a take, as logout, shutdown or a crash end it:
// a real signal to its process, then a new start that finds the take's text, recording and
// history row. A private display, session bus and sound server; the window is driven with the
// mouse and read through accessibility, in Russian.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;
using testkit::Accessible;

namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Generous: the whole suite runs in parallel on a loaded machine.
constexpr auto WAIT = 60s;

class ProgramEnded : public ::testing::Test {
protected:
    void SetUp() override {
        config::Config cfg;
        cfg.first_run = false;
        cfg.ui_lang = "ru";
        cfg.beep = false;
        cfg.save_audio = true;
        config::save_config(cfg, data() / "config.json");
        testkit::make_speech_model(data() / "models");
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }

    static fs::path data() { return testkit::home() / ".talvoria"; }

    void start(const std::vector<std::string>& extra_env = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        std::vector<std::string> changes = testkit::Desktop::program_env();
        changes.insert(changes.end(), extra_env.begin(), extra_env.end());
        for (const std::string& change : changes) {
            const auto eq = change.find('=');
            if (eq == std::string::npos)
                env.remove(QString::fromStdString(change));
            else
                env.insert(QString::fromStdString(change.substr(0, eq)),
                           QString::fromStdString(change.substr(eq + 1)));
        }
        program.setProcessEnvironment(env);
        program.start(QString::fromStdString(testkit::program()), {});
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
    // Starts a take and waits until the window shows both words.
    void take_with_words() {
        const Accessible button = record_button();
        testkit::Player player(testkit::shared_speech_model().say({"привет", "мир"}, 0.5));
        desktop.click(button);
        ASSERT_TRUE(player.wait()) << "the take never opened the microphone";
        ASSERT_TRUE(find([](const Accessible& a) {
            return a.role == "text" && a.text && a.text->find("ривет") != std::string::npos &&
                   a.text->find("мир") != std::string::npos;
        })) << "the words never showed";
    }
    bool ended(std::chrono::milliseconds limit) {
        return program.waitForFinished(static_cast<int>(limit.count()));
    }
    // The box that says what was recovered, once shown; its X id.
    std::string recovered_box(std::chrono::milliseconds limit = WAIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string id = desktop.window_id(ru.t("recover.title"));
            if (!id.empty())
                return id;
            std::this_thread::sleep_for(150ms);
        }
        return {};
    }

    static std::vector<std::string> files(const std::string& ending) {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(data()))
            if (item.path().filename().string().ends_with(ending))
                found.push_back(item.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::vector<storage::Row> rows() {
        return storage::Storage(data() / "history.db").list();
    }

    // The one take's text, recording and row, all there and pointing at each other.
    static void expect_the_take_kept() {
        const auto texts = files(".txt");
        ASSERT_EQ(texts.size(), 1u);
        const std::string text = testkit::read_file(data() / texts[0]);
        EXPECT_NE(text.find("ривет"), std::string::npos) << text;
        const auto sounds = files(".wav");
        ASSERT_EQ(sounds.size(), 1u);
        EXPECT_EQ(testkit::read_wav(data() / sounds[0]).rate, 16000);
        EXPECT_TRUE(files(".part").empty());
        EXPECT_TRUE(files(".saving").empty());
        const auto all = rows();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].at("text").get<std::string>() + "\n", text);
        EXPECT_EQ(all[0].at("output_path").get<std::string>(), (data() / texts[0]).string());
        EXPECT_EQ(all[0].at("audio_path").get<std::string>(), (data() / sounds[0]).string());
    }

    testkit::Desktop desktop;
    QProcess program;
    const i18n::I18n ru{"ru"};
};

} // namespace

TEST_F(ProgramEnded, SigtermDuringATakeEndsItAsStopDoesAndThenExits) {
    start();
    take_with_words();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s)) << "the program did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("[окно] система просит завершить программу (сигнал 15)"), std::string::npos)
        << out;
    expect_the_take_kept();

    // Nothing was left to recover: the next start says nothing.
    start();
    record_button();
    EXPECT_TRUE(recovered_box(3s).empty());
}

TEST_F(ProgramEnded, AKillDuringATakeLosesNothingTheNextStartCannotComplete) {
    start();
    take_with_words();
    // The journal is synced at each phrase; give the last one its moment to close.
    std::this_thread::sleep_for(1500ms);
    program.kill();
    ASSERT_TRUE(ended(20s));
    ASSERT_EQ(files(".txt.part").size(), 1u);
    ASSERT_EQ(files(".wav.part").size(), 1u);

    start();
    const std::string box = recovered_box();
    ASSERT_FALSE(box.empty()) << "the next start said nothing";
    EXPECT_TRUE(desktop.screenshot(ru.t("recover.title"),
                                   fs::path(ORTHAVEL_TEST_BIN_DIR) / "program-recovered-ru.png"));
    const auto text = find([&](const Accessible& a) {
        return a.window == ru.t("recover.title") && a.role == "label" &&
               a.name.find(ru.t("recover.history")) != std::string::npos;
    });
    ASSERT_TRUE(text) << "the box does not say what was recovered";
    EXPECT_NE(text->name.find(ru.t(
                  "recover.text", {{"path", i18n::isolate((data() / files(".txt")[0]).string())}})),
              std::string::npos)
        << text->name;
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    expect_the_take_kept();

    // Told once.
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
    start();
    record_button();
    EXPECT_TRUE(recovered_box(3s).empty());
}

TEST_F(ProgramEnded, AKillDuringTheCleanUpLeavesNoScratchFileAfterTheNextStart) {
    // A converter that writes its output slowly; its process notes itself.
    const fs::path bin = testkit::make_temp_dir("bin");
    const fs::path pid_file = testkit::make_temp_dir("pid") / "converter";
    testkit::write_file(bin / "ffmpeg",
                        "#!/bin/sh\nfor target; do :; done\necho $$ > '" + pid_file.string() +
                            "'\nprintf 'RIFF-half' > \"$target\"\nexec /bin/sleep 120\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    start({"PATH=" + bin.string() + ":/usr/bin:/bin"});
    take_with_words();
    desktop.click(*find([&](const Accessible& a) {
        return a.role == "push button" && a.name == ru.t("btn.stop_tooltip");
    }));
    const auto scratch = [] {
        return files(".wav").size() == 1 && files(".wav")[0].find(".cleanup-") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (!scratch() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(scratch()) << "the clean-up never began";
    program.kill();
    ASSERT_TRUE(ended(20s));
    // The converter ended with the program.
    const std::string converter =
        "/proc/" + testkit::read_file(pid_file).substr(0, testkit::read_file(pid_file).find('\n'));
    for (int i = 0; i < 100 && fs::exists(converter + "/exe"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(converter + "/exe")) << "the converter outlived the program";

    start();
    ASSERT_FALSE(recovered_box().empty());
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    expect_the_take_kept();
    EXPECT_EQ(files(".wav").size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
}
