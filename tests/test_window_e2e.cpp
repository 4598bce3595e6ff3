// One whole use of the built program through its window, as a person goes through it: a fresh
// home with nothing installed, a private display, sound server and HTTPS host; the program is
// driven with the mouse and the keyboard (xdotool) and read through accessibility. Each step
// saves a screenshot (bin/e2e-NN-<step>.png); a failing step names itself.
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/model_host.h"
#include "support/program_window.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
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

// A step's visible result that never came.
struct Missing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A text of the dictionary up to where the value `name` goes in.
std::string lead_of(const i18n::I18n& tr, const std::string& key, const std::string& name) {
    const std::string text = tr.t(key, {{name, "\x01"}});
    return text.substr(0, text.find('\x01'));
}

// Whether the text holds every word, whatever their case (the text is written as sentences).
bool holds_words(const std::string& text, const std::vector<std::string>& words) {
    const QString lower = QString::fromStdString(text).toLower();
    for (const std::string& w : words)
        if (!lower.contains(QString::fromStdString(w).toLower()))
            return false;
    return true;
}

// A text's stretches of one colour, when it has more than one.
std::string runs_of(const Accessible& a) {
    if (a.runs.size() < 2)
        return {};
    std::string text;
    for (const Accessible::Run& run : a.runs)
        text += " [" + run.colour + "] \"" + run.text + "\"";
    return text;
}

// Generous: the whole suite runs in parallel on a loaded machine.
constexpr auto WAIT = 60s;

class WindowEndToEnd : public ::testing::Test {
protected:
    // The program names itself to accessibility once its start has read the product's name;
    // a start that ends early goes by the executable's name.
    static std::vector<std::string> app_names() { return {brand::NAME(), brand::EXE_NAME()}; }

    // Runs one step and saves its screenshot (the one the step took of its result, or the
    // screen as the step left it); false (the test then ends) when it failed.
    bool step(const std::string& name, const std::function<void()>& body) {
        ++_step;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "e2e-%02d-", _step);
        _shot = fs::path(ORTHAVEL_TEST_BIN_DIR) / (prefix + name + ".png");
        _shot_taken = false;
        SCOPED_TRACE("step " + std::to_string(_step) + " \"" + name + "\"");
        try {
            body();
        } catch (const Missing& e) {
            ADD_FAILURE() << "not shown: " << e.what();
        }
        if (HasFailure()) {
            const bool saved = desktop.screenshot(_shot);
            // What was on the screen instead, as accessibility saw it.
            fs::path seen = _shot;
            seen.replace_extension(".txt");
            std::string objects;
            for (const Accessible& a : desktop.tree(app_names()))
                if (a.visible())
                    objects += a.role + " \"" + a.name + "\" in \"" + a.window + "\"" +
                               (a.text ? " text \"" + *a.text + "\"" : std::string()) + runs_of(a) +
                               "\n";
            testkit::write_file(seen, objects);
            ADD_FAILURE() << "step " << _step << " \"" << name << "\" failed; its screenshot: "
                          << (saved ? _shot.string() : std::string("none"))
                          << ", what it showed: " << seen.string()
                          << "\nprogram's errors: " << program.readAllStandardError().toStdString();
            return false;
        }
        if (!_shot_taken)
            snap();
        std::printf("step %d \"%s\": %s\n", _step, name.c_str(), _shot.c_str());
        return true;
    }
    // The step's screenshot, taken now: the screen showing the step's result.
    void snap() {
        _shot_taken = desktop.screenshot(_shot);
        EXPECT_TRUE(_shot_taken) << "no screenshot " << _shot;
    }

    void start(QProcess& process, const QStringList& args = {}) {
        process.setProcessEnvironment(testkit::program_environment());
        process.start(QString::fromStdString(testkit::program()), args);
        if (!process.waitForStarted(20000))
            throw Missing("the program did not start");
    }

    // The first visible object of the program with this role and name (in the window whose
    // title is `window`, when given).
    Accessible need(const std::string& role, const std::string& name,
                    const std::string& window = {}, std::chrono::milliseconds limit = WAIT) {
        const auto found = desktop.wait_for(
            app_names(),
            [&](const Accessible& a) {
                return a.role == role && a.name == name && (window.empty() || a.window == window);
            },
            limit);
        if (!found)
            throw Missing(role + " \"" + name + "\"" +
                          (window.empty() ? std::string() : " in \"" + window + "\""));
        return *found;
    }
    Accessible need_where(const std::string& what,
                          const std::function<bool(const Accessible&)>& match,
                          std::chrono::milliseconds limit = WAIT) {
        const auto found = desktop.wait_for(app_names(), match, limit);
        if (!found)
            throw Missing(what);
        return *found;
    }
    // Waits for the window titled `title` to be gone.
    void gone(const std::string& title, std::chrono::milliseconds limit = WAIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!desktop.window_id(title + "( — |$)").empty()) {
            if (std::chrono::steady_clock::now() > end)
                throw Missing("the window \"" + title + "\" closing");
            std::this_thread::sleep_for(150ms);
        }
    }

    // Waits for a window titled `title` on the display; its X id.
    std::string window(const std::string& title, std::chrono::milliseconds limit = WAIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string id = desktop.window_id(title + "$");
            if (!id.empty())
                return id;
            if (std::chrono::steady_clock::now() > end)
                throw Missing("the window \"" + title + "\"");
            std::this_thread::sleep_for(150ms);
        }
    }

    // A menu of the main window's bar, then one of its entries.
    void menu(const std::string& title, const std::string& entry) {
        desktop.click(need("menu item", title));
        desktop.click(need("menu item", entry));
    }

    bool eventually(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = WAIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(150ms);
        }
        return true;
    }

    // Where a screenshot for the README goes (scripts/screenshots copies them into docs/).
    static fs::path readme_shot(const std::string& name) {
        return fs::path(ORTHAVEL_TEST_BIN_DIR) / ("readme-" + name + ".png");
    }

    static std::set<fs::path> files_below(const fs::path& dir) {
        std::set<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file())
                files.insert(entry.path());
        return files;
    }
    static std::vector<fs::path> new_files(const std::set<fs::path>& before, const fs::path& dir) {
        std::vector<fs::path> made;
        for (const fs::path& file : files_below(dir))
            if (!before.count(file))
                made.push_back(file);
        return made;
    }
    // Whether one of `files` ends with `extension` and holds the words.
    static bool any_file(const std::vector<fs::path>& files, const std::string& extension,
                         const std::vector<std::string>& words = {}) {
        for (const fs::path& file : files)
            if (file.extension() == extension && holds_words(testkit::read_file(file), words))
                return true;
        return false;
    }
    static std::string listing(const std::vector<fs::path>& files) {
        std::string text = "new files:";
        for (const fs::path& file : files)
            text += "\n  " + file.string();
        return text;
    }

    size_t release_requests() const {
        size_t count = 0;
        for (const auto& request : host.server.requests())
            if (request.path == release_path)
                ++count;
        return count;
    }

    bool finished(QProcess& process, std::chrono::milliseconds limit) {
        return process.waitForFinished(static_cast<int>(limit.count()));
    }

    testkit::Desktop desktop;
    testkit::ModelHost host;
    QProcess program;
    const i18n::I18n en{"en"};
    const i18n::I18n ru{"ru"};
    const std::string release_path = "/repos/" + brand::PUBLIC_REPO_SLUG() + "/releases/latest";

private:
    int _step = 0;
    fs::path _shot;
    bool _shot_taken = false;
};

} // namespace

TEST_F(WindowEndToEnd, AFirstStartThroughTheWholeWindow) {
    const std::string archive = testkit::DEFAULT_MODEL_NAME;
    host.serve_model(archive);
    host.server.route(release_path, {200,
                                     {{"Content-Type", "application/json"}},
                                     R"({"tag_name":"v99.0.0","html_url":"https://127.0.0.1/r",)"
                                     R"("body":"- Faster start\n- Fewer clicks"})"});
    const testkit::ScopedEnv release_host(updater::RELEASE_HOST_ENV, host.server.url(""));
    const std::string main_title = en.t("app.title");

    if (!step("language", [&] {
            start(program);
            const std::string dialog = en.t("dialog.lang_title");
            desktop.click(need("list item", en.t("lang.en"), dialog));
            need_where("English chosen", [&](const Accessible& a) {
                return a.window == dialog && a.name == en.t("lang.en") && a.has("selected");
            });
            snap();
            desktop.click(need("push button", en.t("btn.apply"), dialog));
            gone(dialog);
        }))
        return;

    if (!step("model-download", [&] {
            const std::string dialog = en.t("models.required_title");
            // The dialog offers the archive the host serves.
            need_where("the offered size names " + archive, [&](const Accessible& a) {
                return a.window == dialog && a.role == "combo box" &&
                       a.name.find(archive) != std::string::npos;
            });
            snap();
            desktop.click(need("push button", en.t("models.download"), dialog));
            gone(dialog, 120s);
            const fs::path installed = testkit::home() / ".talvoria" / "models" / archive;
            EXPECT_TRUE(fs::exists(installed / "am" / "final.mdl")) << installed;
            EXPECT_TRUE(fs::exists(installed / "graph" / "HCLG.fst")) << installed;
        }))
        return;

    // The record pill as a screen reader meets it: a button that is pressed, checked exactly
    // while a take runs.
    const auto pill = [&](bool taking) {
        return [&, taking](const Accessible& a) {
            const auto named = [&](const std::string& word) {
                return std::any_of(a.actions.begin(), a.actions.end(), [&](std::string name) {
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    return name == word;
                });
            };
            return a.window == main_title && a.role == "push button" &&
                   a.name == en.t("btn.record_tooltip") && a.has("checked") == taking &&
                   named("press") && !named("toggle");
        };
    };
    if (!step("main-window-ready", [&] {
            need_where("the record pill, idle", pill(false));
            const std::string ready = lead_of(en, "status.warm_usually", "sec");
            need_where("the status \"" + ready + "…\"", [&](const Accessible& a) {
                return a.window == main_title && a.role == "label" && a.name.rfind(ready, 0) == 0;
            });
        }))
        return;

    const testkit::SpeechModel& model = testkit::shared_speech_model();
    const auto transcript_has = [&](const std::vector<std::string>& words) {
        return [&, words](const Accessible& a) {
            return a.window == main_title && a.role == "text" && a.text &&
                   holds_words(*a.text, words);
        };
    };
    const auto status_is = [&](const i18n::I18n& tr, const std::string& key) {
        return [&, key](const Accessible& a) {
            return a.window == main_title && a.role == "label" && a.name == tr.t(key);
        };
    };

    if (!step("settings-recordings", [&] {
            menu(en.t("menu.settings"), en.t("menu.preferences"));
            const std::string dialog = en.t("menu.settings");
            need("dialog", dialog, dialog);
            desktop.click(need("page tab", en.t("tab.output"), dialog));
            const auto option = [&](bool checked) {
                return [&, checked](const Accessible& a) {
                    return a.window == dialog && a.role == "check box" &&
                           (a.name == en.t("label.save_audio") ||
                            a.name == en.t("label.save_audio_tip")) &&
                           a.has("checked") == checked;
                };
            };
            desktop.click(need_where("the recordings option, off", option(false)));
            need_where("the recordings option, on", option(true));
            snap();
            desktop.click(need("push button", en.t("btn.apply"), dialog));
            gone(dialog);
        }))
        return;

    if (!step("take", [&] {
            const auto before = files_below(testkit::home());
            // A first phrase of several seconds, its words too close for the phrase to end, so
            // that its live partial stays on the screen long enough to be seen however slowly
            // the screen is read; then a pause that ends it, and a second phrase: two timed
            // lines.
            std::vector<testkit::Segment> script =
                model.say({"hello", "world", "hello", "world", "hello", "world", "hello", "world",
                           "hello", "world"},
                          0.5, 0.4, 0.25);
            for (testkit::Segment& segment : model.say({"world"}, 1.5, 0.4, 1.5))
                script.push_back(std::move(segment));
            testkit::Player player(std::move(script));
            desktop.click(need_where("the record pill, idle", pill(false)));
            // The phrase still being heard shows, in the muted colour, before the take ends.
            const QColor muted(qt_style::token("muted"));
            const std::string grey = std::to_string(muted.red()) + "," +
                                     std::to_string(muted.green()) + "," +
                                     std::to_string(muted.blue());
            need_where("the live partial \"hello\" in " + grey, [&](const Accessible& a) {
                if (a.window != main_title || a.role != "text")
                    return false;
                for (const Accessible::Run& run : a.runs)
                    if (run.colour == grey && holds_words(run.text, {"hello"}))
                        return true;
                return false;
            });
            snap();
            ASSERT_TRUE(desktop.screenshot(main_title + "$", readme_shot("main-window")));
            ASSERT_TRUE(player.wait()) << "the take never opened the microphone";
            need_where("the record pill, checked during the take", [&](const Accessible& a) {
                return a.window == main_title && a.role == "push button" &&
                       a.name == en.t("btn.record_tooltip") && a.has("checked");
            });
            desktop.click(need("push button", en.t("btn.stop_tooltip"), main_title));
            need_where("the status \"" + en.t("status.finished") + "\"",
                       status_is(en, "status.finished"));
            need_where("the transcript with both words", transcript_has({"hello", "world"}));
            need_where("the record pill, idle after the take", pill(false));
            const auto made = new_files(before, testkit::home());
            EXPECT_TRUE(any_file(made, ".txt", {"hello", "world"})) << listing(made);
            EXPECT_TRUE(any_file(made, ".wav")) << listing(made);
        }))
        return;

    // Two files through the file button, its dialog answered with the keyboard.
    const fs::path audio = testkit::make_temp_dir("audio");
    const fs::path wav =
        testkit::write_script_wav(audio / "meeting.wav", model.say({"low", "high"}));
    const fs::path mp3 = audio / "interview.mp3";
    const fs::path spoken =
        testkit::write_script_wav(audio / "interview.wav", model.say({"привет", "мир"}));
    ASSERT_EQ(
        testkit::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", spoken.string(), "-ar",
                      "16000", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "128k", mp3.string()})
            .status,
        0);
    const auto transcribe_file = [&](const fs::path& file, const std::vector<std::string>& words) {
        desktop.click(need("push button", en.t("btn.file"), main_title));
        const std::string dialog = en.t("menu.open_file");
        window(dialog);
        ASSERT_TRUE(desktop.type(dialog, file.string()));
        ASSERT_TRUE(desktop.keys(dialog, {"Return"}));
        gone(dialog);
        need_where("the transcript of " + file.filename().string(), transcript_has(words));
        need_where("the status \"" + en.t("status.finished") + "\"",
                   status_is(en, "status.finished"));
        // Idle again: the next job may start.
        need_where("the file button enabled", [&](const Accessible& a) {
            return a.window == main_title && a.role == "push button" &&
                   a.name == en.t("btn.file") && a.has("enabled");
        });
    };
    if (!step("file-wav", [&] { transcribe_file(wav, {"low", "high"}); }))
        return;
    if (!step("file-mp3", [&] { transcribe_file(mp3, {"привет", "мир"}); }))
        return;

    if (!step("history", [&] {
            menu(en.t("menu.file"), en.t("menu.history"));
            const std::string window_title = en.t("history.title");
            need("dialog", window_title, window_title);
            // The take's row, then its text with the words' times.
            desktop.click(need_where("the take's row", [&](const Accessible& a) {
                return a.window == window_title && a.role == "table cell" &&
                       holds_words(a.name, {"hello", "world"});
            }));
            need_where("the timed text", [&](const Accessible& a) {
                return a.window == window_title && a.role == "text" && a.text &&
                       std::regex_search(*a.text, std::regex(R"(\d\d:\d\d[^\n]*[Hh]ello)")) &&
                       holds_words(*a.text, {"world"});
            });
            snap();
            ASSERT_TRUE(desktop.screenshot(window_title, readme_shot("history")));

            desktop.click(need("push button", "Play", window_title));
            EXPECT_TRUE(eventually([] { return testkit::SoundServer::open_playbacks() > 0; }))
                << "no playback stream opened on the sound server";

            const fs::path srt = testkit::home() / "take.srt";
            desktop.click(need("push button", en.t("history.export_srt"), window_title));
            const std::string save = en.t("history.export_srt");
            window(save);
            ASSERT_TRUE(desktop.type(save, srt.string()));
            ASSERT_TRUE(desktop.keys(save, {"Return"}));
            ASSERT_TRUE(eventually([&] { return fs::exists(srt) && fs::file_size(srt) > 0; }))
                << srt;
            const auto probed = testkit::run({"ffprobe", "-v", "error", "-show_entries",
                                              "stream=codec_name", "-of", "csv=p=0", srt.string()});
            EXPECT_EQ(probed.status, 0) << probed.err;
            EXPECT_EQ(probed.out, "subrip\n");

            desktop.click(need("push button", en.t("history.delete"), window_title));
            desktop.click(need("push button", "Yes", en.t("history.delete")));
            ASSERT_TRUE(eventually([&] {
                for (const Accessible& a : desktop.tree(app_names()))
                    if (a.role == "table cell" && holds_words(a.name, {"hello", "world"}))
                        return false;
                return true;
            })) << "the deleted row is still listed";
            ASSERT_TRUE(desktop.keys(window_title, {"Escape"}));
            gone(window_title);
        }))
        return;

    if (!step("settings-russian", [&] {
            menu(en.t("menu.settings"), en.t("menu.preferences"));
            const std::string dialog = en.t("menu.settings");
            need("dialog", dialog, dialog);
            // The microphone test hears the tones.
            {
                desktop.click(need("page tab", en.t("tab.device"), dialog));
                testkit::Player player(model.say({"hello", "world"}, 0.3, 0.4, 0.4));
                desktop.click(need("push button", en.t("btn.test_mic"), dialog));
                need_where("the microphone test's words", [&](const Accessible& a) {
                    return a.window == dialog && a.role == "label" &&
                           a.name.find("hello") != std::string::npos;
                });
                ASSERT_TRUE(desktop.screenshot(dialog, readme_shot("settings")));
                player.wait();
            }
            desktop.click(need("page tab", en.t("tab.interface"), dialog));
            const Accessible label = need("label", en.t("label.ui_lang"), dialog);
            // The field on the label's row.
            const Accessible box =
                need_where("the interface language field", [&](const Accessible& a) {
                    return a.window == dialog && a.role == "combo box" &&
                           a.y < label.y + label.height && a.y + a.height > label.y;
                });
            desktop.click(box);
            desktop.click(need("list item", en.t("lang.ru"), dialog));
            need_where("Russian chosen", [&](const Accessible& a) {
                return a.window == dialog && a.role == "combo box" && a.name == en.t("lang.ru");
            });
            snap();
            desktop.click(need("push button", en.t("btn.apply"), dialog));
            gone(dialog);
            // The window speaks Russian now.
            need("push button", ru.t("btn.record_tooltip"), main_title);
            need("menu item", ru.t("menu.file"), main_title);
        }))
        return;

    if (!step("about-update", [&] {
            desktop.click(need("menu item", ru.t("menu.help"), main_title));
            // The check at the start may have found the release already and says so here.
            desktop.click(need_where("the About entry", [&](const Accessible& a) {
                return a.role == "menu item" &&
                       (a.name == ru.t("menu.about") ||
                        a.name == ru.t("menu.about_update", {{"version", "99.0.0"}}));
            }));
            const std::string dialog = ru.t("about.title");
            need("dialog", dialog, dialog);
            const size_t asked = release_requests();
            desktop.click(need("push button", ru.t("about.update_check"), dialog));
            ASSERT_TRUE(eventually([&] { return release_requests() > asked; }))
                << "the check never reached the release host";
            need("label", ru.t("about.update_available", {{"version", "99.0.0"}}), dialog);
            snap();
            ASSERT_TRUE(desktop.keys(dialog, {"Escape"}));
            gone(dialog);
        }))
        return;

    if (!step("second-start", [&] {
            QProcess second;
            start(second);
            // In the language the settings hold since the Russian step.
            const std::string box = ru.t("single.title");
            // The box belongs to a process that never gets as far as naming itself to
            // accessibility: it is found by its title on the display.
            window(box);
            snap();
            ASSERT_TRUE(desktop.keys(box, {"Return"}));
            ASSERT_TRUE(finished(second, 20s)) << "the second start did not end";
            EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(second.exitCode(), 0);
            EXPECT_EQ(program.state(), QProcess::Running);
        }))
        return;

    if (!step("sigterm-take", [&] {
            const auto before = files_below(testkit::home());
            testkit::Player player(model.say({"hello", "world"}, 0.5, 0.4, 1.5));
            desktop.click(need("push button", ru.t("btn.record_tooltip"), main_title));
            ASSERT_TRUE(player.wait()) << "the take never opened the microphone";
            need_where("the transcript with both words", transcript_has({"hello", "world"}));
            // What logout and shutdown send: the take ends as Stop ends it, then the program.
            ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
            ASSERT_TRUE(finished(program, 20s)) << "the program did not end";
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), 0);
            const auto made = new_files(before, testkit::home());
            EXPECT_TRUE(any_file(made, ".txt", {"hello", "world"})) << listing(made);
            EXPECT_TRUE(any_file(made, ".wav")) << listing(made);
            EXPECT_FALSE(any_file(made, ".part")) << listing(made);

            // Started again: the take is in the history.
            start(program);
            menu(ru.t("menu.file"), ru.t("menu.history"));
            const std::string window_title = ru.t("history.title");
            need("dialog", window_title, window_title);
            need_where("the take's row", [&](const Accessible& a) {
                return a.window == window_title && a.role == "table cell" &&
                       holds_words(a.name, {"hello", "world"});
            });
            snap();
            ASSERT_TRUE(desktop.keys(window_title, {"Escape"}));
            gone(window_title);
        }))
        return;

    if (!step("kill-during-speech", [&] {
            const auto before = files_below(testkit::home());
            // Speech without a pause long enough to close a phrase, longer than the step needs:
            // the program is killed while what the window shows is still being heard.
            std::vector<std::string> words;
            for (int i = 0; i < 4; ++i)
                for (const char* word : {"hello", "world", "low"})
                    words.emplace_back(word);
            testkit::Player player(model.say(words, 0.5, 0.4, 0.05));
            desktop.click(need("push button", ru.t("btn.record_tooltip"), main_title));
            const auto heard = [&] {
                for (const fs::path& file : new_files(before, testkit::home()))
                    if (file.string().ends_with(".txt.part")) {
                        const take_journal::Contents contents = take_journal::read_journal(file);
                        if (contents.phrases == 0 && contents.heard)
                            return *contents.heard;
                    }
                return std::string();
            };
            // Killed once the words on the screen are in the journal as the phrase being heard.
            ASSERT_TRUE(eventually([&] {
                return holds_words(heard(), {"hello", "world"});
            })) << "the phrase being heard never reached the journal";
            const std::string kept = heard();
            need_where("the words on the screen", transcript_has({"hello", "world"}));
            program.kill();
            ASSERT_TRUE(finished(program, 20s));

            // The next start finds them again and says so.
            start(program);
            const std::string box = ru.t("recover.title");
            window(box);
            need_where("the recovered text named", [&](const Accessible& a) {
                return a.window == box && a.role == "label" &&
                       a.name.find(ru.t("recover.intro")) != std::string::npos;
            });
            snap();
            ASSERT_TRUE(desktop.keys(box, {"Return"}));
            const auto made = new_files(before, testkit::home());
            std::vector<std::string> kept_words;
            std::istringstream said(kept);
            for (std::string word; said >> word;)
                kept_words.push_back(word);
            EXPECT_TRUE(any_file(made, ".txt", kept_words)) << listing(made) << "\nkept: " << kept;
            EXPECT_TRUE(any_file(made, ".wav")) << listing(made);
            EXPECT_FALSE(any_file(made, ".part")) << listing(made);
        }))
        return;

    if (!step("exit", [&] {
            desktop.click(need("menu item", ru.t("menu.file")));
            const Accessible exit = need("menu item", ru.t("menu.exit"));
            snap();
            desktop.click(exit);
            // Every result is saved: nothing to confirm, the program just ends.
            ASSERT_TRUE(finished(program, 20s)) << "the program did not end";
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), 0);
        }))
        return;
}
