// The built program opens its window on a private X display, started bare and with gui-qt,
// and ends through File → Exit; without any display it says so.
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/env.h"
#include "support/piped_graph.h"
#include "support/speech_model.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

struct Geometry {
    int width = 0;
    int height = 0;
};

class WindowStart : public ::testing::Test {
protected:
    // A settled machine: the interface language chosen once, the saved language's model
    // installed, so that the start goes straight to the window.
    void SetUp() override {
        config::Config cfg;
        cfg.first_run = false;
        cfg.ui_lang = "en";
        config::save_config(cfg, settings_path());
        testkit::make_speech_model(testkit::home() / ".talvoria" / "models");
    }
    static fs::path settings_path() { return testkit::home() / ".talvoria" / "config.json"; }

    testkit::RunResult x(const std::vector<std::string>& argv) {
        return testkit::run(argv, {"DISPLAY=" + xvfb.display()});
    }

    // The window's id, once one titled `title` is shown (`whole`: the title and nothing more).
    std::string find_window(const std::string& title, bool whole = true) {
        for (int i = 0; i < 100; ++i) {
            const auto found = x(
                {"xdotool", "search", "--onlyvisible", "--name", "^" + title + (whole ? "$" : "")});
            if (found.status == 0 && !found.out.empty())
                return found.out.substr(0, found.out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    Geometry geometry(const std::string& id) {
        const auto r = x({"xdotool", "getwindowgeometry", id});
        std::smatch m;
        const std::regex size(R"(Geometry: (\d+)x(\d+))");
        if (!std::regex_search(r.out, m, size))
            return {};
        return {std::stoi(m[1]), std::stoi(m[2])};
    }

    // Starts the program in a session bus of its own, so that no bus daemon outlives it.
    void start(QProcess& program, const QStringList& args,
               const std::vector<std::pair<QString, QString>>& extra = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : extra)
            env.insert(name, value);
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        program.setProcessEnvironment(env);
        program.setProgram("dbus-run-session");
        program.setArguments(QStringList{"--", QString::fromStdString(testkit::program())} + args);
        program.start();
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    // The File menu's last entry, through the mouse and the keyboard as a user would.
    void exit_through_the_menu(const std::string& id) {
        x({"xdotool", "windowfocus", "--sync", id});
        x({"xdotool", "mousemove", "--window", id, "28", "14", "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        x({"xdotool", "key", "Up", "Return"});
    }

    const fs::path state = testkit::home() / ".config" / "orthavel" / "Talvoria.conf";
    testkit::Xvfb xvfb;
};

// Whether a thread of that name runs in the process, within a few seconds.
bool has_thread(int pid, const std::string& name) {
    for (int i = 0; i < 50; ++i) {
        std::error_code ec;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
             !ec && it != end; it.increment(ec))
            if (testkit::read_file(it->path() / "comm") == name + "\n")
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const std::string& title() {
    static const std::string text = i18n::I18n("en").t("app.title");
    return text;
}

} // namespace

TEST_F(WindowStart, BareStartShowsTheWindowAndExitsThroughTheMenu) {
    // The language choice asked for on the command line is asked before the window opens.
    ASSERT_EQ(testkit::run({testkit::program(), "config", "--ask-language"}).status, 0);
    const fs::path marker = config::ask_language_path();
    ASSERT_TRUE(fs::exists(marker));

    QProcess program;
    start(program, {});
    const std::string question = find_window(i18n::I18n("en").t("dialog.lang_title"));
    ASSERT_FALSE(question.empty()) << program.readAllStandardError().toStdString();
    x({"xdotool", "windowfocus", "--sync", question});
    x({"xdotool", "key", "Return"});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
    const Geometry first = geometry(id);
    EXPECT_EQ(first.width, 1000);
    EXPECT_EQ(first.height, 760);
    // A window may rest for hours: its allocator gives freed pages back from a thread of its
    // own, which a command never starts.
    const auto pid = x({"xdotool", "getwindowpid", id});
    ASSERT_EQ(pid.status, 0) << pid.err;
    EXPECT_TRUE(has_thread(std::stoi(pid.out), "jemalloc_bg_thd"));

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const QString shot = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                             .filePath(QStringLiteral("main-window-xvfb.png"));
    const auto imported = x({"import", "-window", id, shot.toStdString()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(QImage(shot).size(), QSize(1000, 760));
    std::printf("screenshot: %s\n", qPrintable(shot));

    // Too small a size is refused by the window itself.
    x({"xdotool", "windowsize", "--sync", id, "400", "300"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Geometry shrunk = geometry(id);
    EXPECT_GE(shrunk.width, 780);
    EXPECT_GE(shrunk.height, 680);

    exit_through_the_menu(id);
    ASSERT_TRUE(program.waitForFinished(10000)) << "the window did not close";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // The window's hotkey manager said at its construction what this system offers.
    const std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("[горячие клавиши] система не отдаёт глобальные клавиши\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(state));
    const QSettings stored(QString::fromStdString(state.string()), QSettings::IniFormat);
    EXPECT_FALSE(stored.value("window/geometry").toByteArray().isEmpty());
    // Answered: the request is gone, the choice saved.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(config::load_config(settings_path()).ui_lang, "en");
}

TEST_F(WindowStart, AModelReadThatCannotStopDoesNotHoldTheExit) {
    // The model's graph is a pipe nobody feeds: the warm-up stays inside the engine's read.
    const testkit::PipedGraph graph(testkit::home() / ".talvoria" / "models" /
                                    testkit::DEFAULT_MODEL_NAME);
    QProcess program;
    start(program, {});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    exit_through_the_menu(id);
    const auto asked = std::chrono::steady_clock::now();
    // The window leaves the screen at once, though the read goes on inside the process.
    auto gone = std::chrono::steady_clock::duration::max();
    while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
        if (x({"xdotool", "search", "--onlyvisible", "--name", "^" + title() + "$"}).out.empty()) {
            gone = std::chrono::steady_clock::now() - asked;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(gone, std::chrono::milliseconds(1500)) << "the window stayed on the screen";
    ASSERT_TRUE(program.waitForFinished(20000)) << "the process outlived its window";
    // The process ends within its one wait for the pool, with a little to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const std::string out = program.readAllStandardOutput().toStdString();
    const std::string line =
        "Окно закрыто. Фоновая загрузка модели будет прервана при выходе из программы.\n";
    const auto first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "said twice: " << out;
    const QSettings stored(QString::fromStdString(state.string()), QSettings::IniFormat);
    EXPECT_FALSE(stored.value("window/geometry").toByteArray().isEmpty());
    // Given back before the end, so the next start finds it free.
    EXPECT_FALSE(fs::exists(single_instance::lock_dir() / single_instance::LOCK_FILE_NAME));
    single_instance::SingleInstance next;
    EXPECT_TRUE(next.acquire());
    next.release();
}

TEST_F(WindowStart, WithNothingRunningTheExitIsTheUsualOne) {
    QProcess program;
    start(program, {});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
    // The warm-up has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    exit_through_the_menu(id);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_EQ(out.find("Окно закрыто."), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(single_instance::lock_dir() / single_instance::LOCK_FILE_NAME));
}

TEST_F(WindowStart, TheWindowOnTheScreenHasLoadedNoImageFormatPlugin) {
    QProcess program;
    start(program, {});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
    // Its frame is on the screen, its drop-downs drawn: the window's ground shows in a shot.
    const QString shot =
        QDir(QString::fromStdString(testkit::home().string())).filePath(QStringLiteral("w.png"));
    const QColor ground(qt_style::token("bg"));
    bool drawn = false;
    for (int i = 0; i < 100 && !drawn; ++i) {
        drawn = x({"import", "-window", id, shot.toStdString()}).status == 0 &&
                QImage(shot).pixelColor(4, 40) == ground;
        if (!drawn)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(drawn) << "the window's frame never came";
    const auto pid = x({"xdotool", "getwindowpid", id});
    ASSERT_EQ(pid.status, 0) << pid.err;
    const std::string maps =
        testkit::read_file(fs::path("/proc") / std::to_string(std::stoi(pid.out)) / "maps");
    // The toolkit's plugins the window does need are there to be seen.
    EXPECT_NE(maps.find("/platforms/libqxcb.so"), std::string::npos);
    EXPECT_EQ(maps.find("/imageformats/"), std::string::npos);
    exit_through_the_menu(id);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST_F(WindowStart, WindowCommandOpensTheSameWindowWithItsStoredGeometry) {
    {
        QProcess first;
        start(first, {"gui-qt"});
        const std::string id = find_window(title());
        ASSERT_FALSE(id.empty()) << first.readAllStandardError().toStdString();
        x({"xdotool", "windowsize", "--sync", id, "900", "800"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exit_through_the_menu(id);
        ASSERT_TRUE(first.waitForFinished(10000));
        EXPECT_EQ(first.exitCode(), 0);
    }
    QProcess again;
    start(again, {"gui-qt"});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Geometry restored = geometry(id);
    EXPECT_EQ(restored.width, 900);
    EXPECT_EQ(restored.height, 800);
    exit_through_the_menu(id);
    ASSERT_TRUE(again.waitForFinished(10000));
    EXPECT_EQ(again.exitCode(), 0);
    const std::string out = again.readAllStandardOutput().toStdString();
    EXPECT_EQ(out.find("Программа остановлена"), std::string::npos) << out;
}

TEST_F(WindowStart, ABrokenSettingsFileStillOpensTheWindowAndIsKeptAsItWas) {
    const std::string broken = "{ \"lang\": ";
    testkit::write_file(settings_path(), broken);
    // The settings cannot say the language: the system's, Russian here.
    const i18n::I18n ru("ru");
    QProcess program;
    start(program, {}, {{"LC_ALL", "ru_RU.UTF-8"}});
    const std::string box = find_window(ru.t("settings.broken_title"));
    ASSERT_FALSE(box.empty()) << program.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QString shot = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                             .filePath(QStringLiteral("box-broken-settings-xvfb.png"));
    EXPECT_EQ(x({"import", "-window", box, shot.toStdString()}).status, 0);
    // Return takes the default answer: keep the file.
    x({"xdotool", "windowfocus", "--sync", box});
    x({"xdotool", "key", "Return"});
    const std::string id = find_window(ru.t("app.title"));
    ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exit_through_the_menu(id);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0);
    const std::string err = program.readAllStandardError().toStdString();
    EXPECT_EQ(err.find("Программа остановлена"), std::string::npos) << err;
    const std::string out = program.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("Файл настроек не читается (" + settings_path().string()), std::string::npos)
        << out;
    EXPECT_EQ(testkit::read_file(settings_path()), broken) << "the kept file was written";
    EXPECT_FALSE(fs::exists(single_instance::lock_dir() / single_instance::LOCK_FILE_NAME));

    // Mended, the next start opens its window straight away.
    SetUp();
    QProcess next;
    start(next, {});
    const std::string again = find_window(title());
    ASSERT_FALSE(again.empty()) << next.readAllStandardError().toStdString();
    exit_through_the_menu(again);
    ASSERT_TRUE(next.waitForFinished(10000));
    EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(WindowStart, ASecondStartSaysSoAndLeavesOneWindow) {
    QProcess first;
    start(first, {});
    const std::string id = find_window(title());
    ASSERT_FALSE(id.empty()) << first.readAllStandardError().toStdString();

    QProcess second;
    start(second, {});
    const std::string box = find_window(i18n::I18n("en").t("single.title"), false);
    ASSERT_FALSE(box.empty()) << second.readAllStandardError().toStdString();
    x({"xdotool", "windowfocus", "--sync", box});
    x({"xdotool", "key", "Return"});
    ASSERT_TRUE(second.waitForFinished(10000)) << "the box did not close";
    EXPECT_EQ(second.exitCode(), 0);
    const auto windows = x({"xdotool", "search", "--onlyvisible", "--name", "^" + title() + "$"});
    EXPECT_EQ(std::count(windows.out.begin(), windows.out.end(), '\n'), 1) << windows.out;

    exit_through_the_menu(id);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(WindowStart, AStartPrintsNothingToStandardErrorEvenWithoutFontsForSomeScripts) {
    // No model: the download dialog lists every language by its own name, in every script.
    fs::remove_all(testkit::home() / ".talvoria" / "models");
    // A machine whose only fonts lack Gujarati, Devanagari, Telugu and the CJK scripts.
    const fs::path fonts = testkit::home() / "fonts.conf";
    testkit::write_file(fonts, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
                               "\"fonts.dtd\">\n<fontconfig>\n"
                               "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                               "  <cachedir>" +
                                   (testkit::home() / "fc-cache").string() +
                                   "</cachedir>\n</fontconfig>\n");
    for (const bool lacking : {false, true}) {
        SCOPED_TRACE(lacking ? "fonts lacking some scripts" : "the fonts of this machine");
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        if (lacking)
            env.insert("FONTCONFIG_FILE", QString::fromStdString(fonts.string()));
        program.setProcessEnvironment(env);
        program.setProgram("dbus-run-session");
        program.setArguments(QStringList{"--", QString::fromStdString(testkit::program())});
        program.start();
        ASSERT_TRUE(program.waitForStarted(10000));
        const std::string dialog = find_window(i18n::I18n("en").t("models.required_title"));
        ASSERT_FALSE(dialog.empty()) << program.readAllStandardError().toStdString();
        // The list laid out and shown, as a user opening it sees it.
        x({"xdotool", "windowfocus", "--sync", dialog});
        x({"xdotool", "key", "Tab", "alt+Down"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        x({"xdotool", "key", "Escape"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        x({"xdotool", "key", "Escape"});
        const std::string id = find_window(title());
        ASSERT_FALSE(id.empty()) << program.readAllStandardError().toStdString();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        exit_through_the_menu(id);
        ASSERT_TRUE(program.waitForFinished(15000)) << "the window did not close";
        EXPECT_EQ(program.exitCode(), 0);
        // The session bus the test starts says its own line; the program says nothing.
        std::string said;
        for (const QByteArray& line : program.readAllStandardError().split('\n'))
            if (!line.isEmpty() && !line.startsWith("dbus-daemon["))
                said += line.toStdString() + "\n";
        EXPECT_EQ(said, "");
    }
}

TEST(WindowModule, LoadingItBindsNamesAndTouchesNothing) {
    // No display, no settings, no model: a home of its own that stays empty.
    const fs::path home = testkit::home() / "bare";
    fs::create_directories(home);
    const auto r = testkit::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                 "QT_QPA_PLATFORM", "HOME=" + home.string(),
                                 std::string(ORTHAVEL_TEST_BIN_DIR) + "/bind_window_module",
                                 std::string(ORTHAVEL_TEST_BIN_DIR) + "/libtalvoria-window.so"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bound\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(home))
        left.push_back(item.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}
