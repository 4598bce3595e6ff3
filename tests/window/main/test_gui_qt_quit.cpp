// The built program ended from outside during a take, as logout, shutdown or a crash end it:
// a real signal to its process, then a new start that finds the take's text, recording and
// history row. A private display, session bus and sound server; the window is driven with the
// mouse and read through accessibility, in Russian.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/held_history.h"
#include "support/program_window.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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

class ProgramEnded : public ::testing::Test, protected testkit::ProgramWindow {
protected:
    // The program, with the changes of `extra_env` to its environment.
    void start(const std::vector<std::string>& extra_env = {}) {
        ProgramWindow::start({}, extra_env);
    }
    // Starts a take and waits until the window shows both words.
    void take_with_words() { take_saying({"привет", "мир"}); }
    // Starts a take saying `words` (`gap`: the pause after each) and waits until the window
    // shows the last one; what it shows.
    std::string take_saying(const std::vector<std::string>& words, double gap = 0.5) {
        const Accessible button = record_button();
        testkit::Player player(testkit::shared_speech_model().say(words, 0.5, 0.4, gap));
        desktop.click(button);
        EXPECT_TRUE(player.wait()) << "the take never opened the microphone";
        const std::string last = words.back().substr(words.back().size() > 4 ? 2 : 0);
        const auto shown = find([&](const Accessible& a) {
            return a.role == "text" && a.text && a.text->find("ривет") != std::string::npos &&
                   a.text->find(last) != std::string::npos;
        });
        EXPECT_TRUE(shown) << "the words never showed";
        return shown && shown->text ? *shown->text : std::string();
    }
    // Waits until the take's journal (in `dir`) holds `word`, closed or still heard: it is
    // on disk.
    static bool journalled(const std::string& word, const fs::path& dir = data()) {
        const auto end = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < end) {
            std::string all;
            for (const auto& item : fs::directory_iterator(dir))
                if (item.path().filename().string().ends_with(".txt.part"))
                    for (const std::string& phrase : take_journal::read_phrases(item.path()))
                        all += phrase + " ";
            if (all.find(word) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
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
    // Killed once the last word the window shows is in the journal.
    ASSERT_TRUE(journalled("мир"));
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
    // The scratch file is named before the converter starts: the kill waits for both.
    const auto scratch = [&] {
        return files(".wav").size() == 1 &&
               files(".wav")[0].find(".cleanup-") != std::string::npos && fs::exists(pid_file) &&
               testkit::read_file(pid_file).find('\n') != std::string::npos;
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

TEST_F(ProgramEnded, AKillDuringContinuousSpeechKeepsTheWordsTheWindowShowed) {
    start();
    const Accessible button = record_button();
    // Speech without a pause long enough to close a phrase, for longer than the test needs:
    // the program is killed while its words are still the phrase being heard.
    std::vector<std::string> words;
    for (int i = 0; i < 3; ++i)
        for (const char* word : {"привет", "мир", "да", "нет"})
            words.emplace_back(word);
    testkit::Player player(testkit::shared_speech_model().say(words, 0.5, 0.4, 0.05));
    desktop.click(button);
    // What the journal holds of the phrase being heard, when no phrase closed yet.
    const auto heard = [] {
        for (const std::string& name : files(".txt.part")) {
            const take_journal::Contents contents = take_journal::read_journal(data() / name);
            if (contents.phrases == 0 && contents.heard)
                return *contents.heard;
        }
        return std::string();
    };
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (heard().find("мир") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const std::string kept = heard();
    ASSERT_NE(kept.find("мир"), std::string::npos) << "the phrase being heard never reached the "
                                                      "journal";
    ASSERT_TRUE(find([&](const Accessible& a) {
        return a.role == "text" && a.text && a.text->find("мир") != std::string::npos;
    })) << "the window did not show the words the journal holds";
    program.kill();
    ASSERT_TRUE(ended(20s));

    start();
    ASSERT_FALSE(recovered_box().empty()) << "the next start said nothing";
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    const auto texts = files(".txt");
    ASSERT_EQ(texts.size(), 1u);
    const std::string text =
        QString::fromStdString(testkit::read_file(data() / texts[0])).toLower().toStdString();
    // Every word the journal held of the phrase the window showed.
    std::istringstream said(kept);
    for (std::string word; said >> word;)
        EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(files(".wav").size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
}

TEST_F(ProgramEnded, AnExitWhileAnotherProgramHoldsTheHistoryLeavesTheRowForTheNextStart) {
    start();
    take_with_words();
    std::optional<testkit::HeldHistory> held;
    held.emplace(data() / "history.db");
    ASSERT_TRUE(held->held);
    desktop.click(*find([&](const Accessible& a) {
        return a.role == "push button" && a.name == ru.t("btn.stop_tooltip");
    }));
    // The text is saved at once; the row waits for the history.
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (files(".txt").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(files(".txt").size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
    EXPECT_EQ(program.exitCode(), 0);
    // Nothing is lost: the row is in the take's journal.
    EXPECT_EQ(files(".txt.part").size(), 1u);
    held.reset();

    start();
    ASSERT_FALSE(recovered_box().empty()) << "the next start said nothing";
    const auto told = find([&](const Accessible& a) {
        return a.window == ru.t("recover.title") && a.role == "label" &&
               a.name.find(ru.t("recover.history")) != std::string::npos;
    });
    ASSERT_TRUE(told) << "the box does not name the row";
    EXPECT_NE(told->name.find(ru.t("recover.intro_unfinished")), std::string::npos) << told->name;
    EXPECT_EQ(told->name.find(ru.t("recover.intro")), std::string::npos)
        << "the take had ended: " << told->name;
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    expect_the_take_kept();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
}

TEST_F(ProgramEnded, ATakeCutInAnotherFolderIsFoundAfterTheSettingChanged) {
    const fs::path a = testkit::make_temp_dir("folder-a");
    config::Config cfg = config::load_config(data() / "config.json");
    cfg.output_dir = a.string();
    config::save_config(cfg, data() / "config.json");
    start();
    take_with_words();
    ASSERT_TRUE(journalled("мир", a));
    program.kill();
    ASSERT_TRUE(ended(20s));
    // The output folder is another one now.
    cfg.output_dir = testkit::make_temp_dir("folder-b").string();
    config::save_config(cfg, data() / "config.json");

    start();
    ASSERT_FALSE(recovered_box().empty()) << "the take in the other folder was not found";
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    std::vector<std::string> in_a;
    for (const auto& item : fs::directory_iterator(a))
        in_a.push_back(item.path().filename().string());
    std::sort(in_a.begin(), in_a.end());
    ASSERT_EQ(in_a.size(), 2u);
    EXPECT_TRUE(in_a[0].ends_with(".txt") && in_a[1].ends_with(".wav"))
        << in_a[0] << " " << in_a[1];
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].at("audio_path").get<std::string>(), (a / in_a[1]).string());
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
}

TEST_F(ProgramEnded, AnEndRequestBeforeTheWindowIsThereEndsTheStartQuietly) {
    // A first start (no settings yet): its language question is on the screen, the main
    // window is not built yet.
    fs::remove(data() / "config.json");
    start();
    const std::string question = i18n::I18n(i18n::detect_system_lang()).t("dialog.lang_title");
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (desktop.window_id(question).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(desktop.window_id(question).empty()) << "the language question never showed";
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(20s));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
    EXPECT_EQ(program.exitCode(), 0);
    const std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("[окно] система просит завершить программу (сигнал 15)"), std::string::npos)
        << out;
}

TEST_F(ProgramEnded, EndRequestsAreHeardFromTheStartAndASecondOneEndsAtOnceWithTheJournalKept) {
    // A journal of 64 MiB: the start's recovery runs a while.
    const fs::path journal = data() / "mic_20250309_140307.txt.part";
    {
        std::ofstream big(journal, std::ios::binary);
        const std::string line = std::string(200, 'a') + "\n";
        for (std::size_t written = 0; written < (64u << 20); written += line.size())
            big << line;
    }
    start();
    // Asked to end while the recovery runs: the program ends as asked, with status 0.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(30s));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // The next start finishes what that one may have cut short, and tells it.
    start();
    ASSERT_FALSE(recovered_box().empty()) << "the recovery cut short was never told";
    ASSERT_TRUE(desktop.keys(ru.t("recover.title"), {"Return"}));
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_EQ(files(".txt").size(), 1u);
    EXPECT_EQ(rows().size(), 1u);

    // A second request within seconds ends the program at once, the take's journal synced:
    // here the first one's end waits for a history another program holds.
    take_with_words();
    testkit::HeldHistory held(data() / "history.db");
    ASSERT_TRUE(held.held);
    std::string out;
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    const auto asked = std::chrono::steady_clock::now() + WAIT;
    while (out.find("[окно] система просит завершить программу") == std::string::npos &&
           std::chrono::steady_clock::now() < asked) {
        program.waitForReadyRead(100);
        out += program.readAllStandardOutput().toStdString();
    }
    ASSERT_NE(out.find("[окно] система просит завершить программу"), std::string::npos) << out;
    const auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(ended(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2500ms);
    out += program.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("[окно] система снова просит завершить программу"), std::string::npos)
        << out;
    EXPECT_EQ(program.exitCode(), 128 + SIGTERM);
    // What the window showed is in the journal, for the next start.
    ASSERT_EQ(files(".txt.part").size(), 1u);
    std::string kept;
    for (const std::string& phrase : take_journal::read_phrases(data() / files(".txt.part")[0]))
        kept += phrase + " ";
    EXPECT_NE(kept.find("мир"), std::string::npos) << kept;
}
