// One whole use of the built program through its window, as a person goes through it: a fresh
// home with nothing installed, a private display, sound server and HTTPS host; the program is
// driven with the mouse and the keyboard (xdotool) and read through accessibility. Each step
// saves a screenshot (bin/e2e-NN-<step>.png); a failing step names itself.
#include "orthavel/core/brand.h"
#include "orthavel/core/i18n.h"
#include "orthavel/core/updater.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/model_host.h"
#include "support/sound_server.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
                               (a.text ? " text \"" + *a.text + "\"" : std::string()) + "\n";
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const std::string& change : testkit::Desktop::program_env()) {
            const auto eq = change.find('=');
            if (eq == std::string::npos)
                env.remove(QString::fromStdString(change));
            else
                env.insert(QString::fromStdString(change.substr(0, eq)),
                           QString::fromStdString(change.substr(eq + 1)));
        }
        process.setProcessEnvironment(env);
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

    bool finished(QProcess& process, std::chrono::milliseconds limit) {
        return process.waitForFinished(static_cast<int>(limit.count()));
    }

    testkit::Desktop desktop;
    testkit::ModelHost host;
    QProcess program;
    const i18n::I18n en{"en"};
    const i18n::I18n ru{"ru"};

private:
    int _step = 0;
    fs::path _shot;
    bool _shot_taken = false;
};

} // namespace

TEST_F(WindowEndToEnd, AFirstStartThroughTheWholeWindow) {
    const std::string archive = testkit::DEFAULT_MODEL_NAME;
    host.serve_model(archive);
    const std::string release_path = "/repos/" + brand::PUBLIC_REPO_SLUG() + "/releases/latest";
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

    if (!step("main-window-ready", [&] {
            need("check box", en.t("btn.record_tooltip"), main_title);
            const std::string ready = lead_of(en, "status.warm_usually", "sec");
            need_where("the status \"" + ready + "…\"", [&](const Accessible& a) {
                return a.window == main_title && a.role == "label" && a.name.rfind(ready, 0) == 0;
            });
        }))
        return;

    if (!step("history", [&] {
            menu(en.t("menu.file"), en.t("menu.history"));
            const std::string window = en.t("history.title");
            need("dialog", window, window);
            snap();
            ASSERT_TRUE(desktop.keys(window, {"Escape"}));
            gone(window);
        }))
        return;

    if (!step("second-start", [&] {
            QProcess second;
            start(second);
            const std::string box = en.t("single.title");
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

    if (!step("exit", [&] {
            desktop.click(need("menu item", en.t("menu.file")));
            const Accessible exit = need("menu item", en.t("menu.exit"));
            snap();
            desktop.click(exit);
            ASSERT_TRUE(finished(program, 20s)) << "the program did not end";
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), 0);
        }))
        return;
}
