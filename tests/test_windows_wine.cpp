// The Windows halves of the units, cross-compiled with mingw-w64 (tests/windows), run under
// Wine on a display and in a prefix of the run's own: the program's own cases, and the steps
// whose result only shows outside it (bytes in a pipe, sound at the sound server, registry
// entries written by Wine's own tool).
#include "support/env.h"
#include "support/sound_server.h"
#include "support/wav.h"
#include "support/wine.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel {
namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

const char* const kProgram = ORTHAVEL_WINDOWS_TESTS_X86_64;
const char* const kProgram32 = ORTHAVEL_WINDOWS_TESTS_I686;

// The program's output without its skip marks, which would make this test count as skipped.
std::string shown(std::string text) {
    for (std::size_t at; (at = text.find("[  SKIPPED ]")) != std::string::npos;)
        text.replace(at, 12, "[ skipped ]");
    return text;
}

class WindowsProgram : public testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = testkit::wine_missing())
            GTEST_SKIP() << *missing;
        if (!fs::exists(kProgram))
            GTEST_SKIP() << "the Windows test program was not built (mingw-w64 is missing)";
        _display = std::make_unique<testkit::Xvfb>();
    }
    void TearDown() override {
        if (_display)
            testkit::wine_stop();
        _display.reset();
    }

    testkit::RunResult run(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}) {
        return testkit::wine_run(_display->display(), argv, env);
    }

    // The program's own cases of that filter pass; the ones it skipped are named.
    void expect_cases_pass(const std::string& filter) {
        const auto r = run({kProgram, "--gtest_filter=" + filter});
        EXPECT_EQ(r.status, 0) << shown(r.out + r.err);
        EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << shown(r.out + r.err);
        EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << shown(r.out);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("[  SKIPPED ] "))
                std::cout << "under Wine, skipped: " << line.substr(13) << "\n";
    }

    // A second of 550 Hz from Wine's own wave output.
    testkit::RunResult control_tone() { return run({kProgram, "--control-tone", "1.0", "550"}); }

    std::unique_ptr<testkit::Xvfb> _display;
};

// The program's cases, one filter for each test below; together they reach every case, as
// EveryCaseOfTheProgramIsReachedByAFilter keeps.
const char* const kTypingCases = "Typing.*:Focus.*:Keystrokes.*";
const char* const kHotkeyCases = "Hotkeys.*";
const char* const kPlacesCases = "Places.*:Libraries.*:Taskbar.*";
const char* const kConsoleCases = "Console.*";
const char* const kApartCases = "Apart.*";
const char* const kFilters[] = {kTypingCases, kHotkeyCases, kPlacesCases, kConsoleCases,
                                kApartCases};

TEST_F(WindowsProgram, TypingGoesIntoTheRememberedProgramsField) {
    expect_cases_pass(kTypingCases);
}

TEST_F(WindowsProgram, HotkeysAreRegisteredPressedAndRefused) {
    expect_cases_pass(kHotkeyCases);
}

TEST_F(WindowsProgram, PlacesFilesAndLibrariesFollowTheProfile) {
    expect_cases_pass(kPlacesCases);
}

TEST_F(WindowsProgram, ConsoleIsSwitchedToUtf8) {
    expect_cases_pass(kConsoleCases);
}

TEST_F(WindowsProgram, WorkApartIsLeftToTheCaller) {
    expect_cases_pass(kApartCases);
}

// The cases as "Suite.Case", from GoogleTest's listing (a suite's line, then its cases
// indented, parameters after a "#").
std::set<std::string> listed_cases(const std::string& listing) {
    std::set<std::string> cases;
    std::string suite;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ' ')
            suite = line;
        else
            cases.insert(suite + line.substr(line.find_first_not_of(' ')));
    }
    return cases;
}

TEST_F(WindowsProgram, EveryCaseOfTheProgramIsReachedByAFilter) {
    const auto all = run({kProgram, "--gtest_list_tests"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::string joined;
    for (const char* filter : kFilters)
        joined += (joined.empty() ? "" : ":") + std::string(filter);
    const auto reached = run({kProgram, "--gtest_list_tests", "--gtest_filter=" + joined});
    ASSERT_EQ(reached.status, 0) << reached.err;
    const std::set<std::string> every = listed_cases(all.out);
    const std::set<std::string> filtered = listed_cases(reached.out);
    ASSERT_FALSE(every.empty()) << all.out;
    std::string unreached;
    for (const std::string& name : every)
        if (!filtered.count(name))
            unreached += "  " + name + "\n";
    EXPECT_EQ(unreached, "") << "cases that no test of this file runs";
}

TEST_F(WindowsProgram, ConsoleLinesReachARedirectedPipeAsUtf8) {
    const auto r = run({kProgram, "--pipe-lines"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Text mode ends the lines with CR LF; what is no UTF-8 becomes "?", byte by byte.
    EXPECT_EQ(r.out, "Привет, мир ✓ 你好\r\n?? broken\r\n");
    EXPECT_NE(r.err.find("ошибка\r\n"), std::string::npos) << r.err;
}

// What the loudspeaker sounded while a Windows program played.
struct Sounding {
    bool listened = false; // whether the loudspeaker could be recorded
    double seconds = 0;    // how long it was loud
    double freq_hz = 0;    // its pitch while loud
};

// The loudspeaker heard from before `what` runs until its sound has ended: after `what`
// returned, the recorder (one of low latency, which delivers as it hears) goes on until it has
// heard half a second of silence, so that no end of the sound is cut off.
Sounding heard(const std::function<void()>& what) {
    testkit::SpeakerMonitor monitor;
    if (!monitor.listening())
        return {};
    const std::size_t from = monitor.heard();
    what();
    const std::size_t ended = monitor.heard();
    constexpr std::size_t quiet_windows = 500 / testkit::SpeakerMonitor::WINDOW_MS;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::vector<double> after = monitor.tones(ended);
        std::size_t quiet = 0;
        while (quiet < after.size() && after[after.size() - 1 - quiet] == 0.0)
            ++quiet;
        if (quiet >= quiet_windows || std::chrono::steady_clock::now() > limit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(testkit::SpeakerMonitor::WINDOW_MS));
    }
    // The pitch of each loud window, and their middle value: a window the sound only starts or
    // breaks off in has fewer crossings.
    std::vector<double> pitches;
    for (const double tone : monitor.tones(from))
        if (tone > 0.0)
            pitches.push_back(tone);
    Sounding s{true, pitches.size() * testkit::SpeakerMonitor::WINDOW_MS / 1000.0, 0.0};
    if (!pitches.empty()) {
        std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
        s.freq_hz = pitches[pitches.size() / 2];
    }
    return s;
}

// Why no Windows program can be heard here, or none: a second of a tone that Wine plays
// itself, through its own wave output, must reach the loudspeaker.
std::optional<std::string> wine_is_silent(const std::function<testkit::RunResult()>& control) {
    testkit::RunResult r;
    const Sounding s = heard([&] { r = control(); });
    if (!s.listened) {
        ADD_FAILURE() << "the loudspeaker of the private sound server could not be recorded";
        return "no recording";
    }
    if (r.status == 0 && s.seconds >= 0.8 && testkit::same_tone(s.freq_hz, 550.0))
        return std::nullopt;
    std::ostringstream why;
    why << "Wine's own sound does not reach the private sound server here: of its one-second "
           "550 Hz control tone "
        << s.seconds << " s arrived, at " << std::lround(s.freq_hz) << " Hz (status " << r.status
        << ")";
    return why.str();
}

TEST_F(WindowsProgram, StartAndEndSoundsPlayTheirOwnSystemSound) {
    if (const auto why = wine_is_silent([&] { return control_tone(); }))
        GTEST_SKIP() << *why;
    // Inside the prefix's own drive, where an installed program's sounds lie.
    const fs::path dir = testkit::wine_prefix() / "drive_c" / "orthavel-tones";
    fs::create_directories(dir);
    const fs::path start = dir / "start.wav", end = dir / "end.wav";
    testkit::write_script_wav(start, {{1.0, 440.0}});
    testkit::write_script_wav(end, {{1.0, 880.0}});
    struct Case {
        const char* which;
        double freq_hz;
    };
    for (const Case& c : {Case{"start", 440.0}, Case{"stop", 880.0}}) {
        SCOPED_TRACE(c.which);
        testkit::RunResult r;
        const Sounding s = heard([&] {
            r = run({kProgram, "--sound", c.which, testkit::windows_path(start),
                     testkit::windows_path(end)});
        });
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole second of its own tone, and no other.
        EXPECT_NEAR(s.seconds, 1.0, 0.2);
        EXPECT_TRUE(testkit::same_tone(s.freq_hz, c.freq_hz)) << s.freq_hz;
    }
    fs::remove_all(dir);
}

TEST_F(WindowsProgram, ThePlayersFileSoundPlaysAndFallsSilent) {
    if (const auto why = wine_is_silent([&] { return control_tone(); }))
        GTEST_SKIP() << *why;
    const fs::path dir = testkit::wine_prefix() / "drive_c" / "orthavel-clip";
    const fs::path wav = dir / "запись 李.wav";
    fs::create_directories(dir);
    testkit::write_script_wav(wav, {{10.0, 660.0}});
    testkit::RunResult r;
    const Sounding s = heard([&] { r = run({kProgram, "--player", testkit::windows_path(wav)}); });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("started: yes"), std::string::npos) << r.out;
    EXPECT_TRUE(testkit::same_tone(s.freq_hz, 660.0)) << s.freq_hz;
    // Silenced after 1.5 s of a 10 s clip, while the program stays 3 s longer.
    EXPECT_GT(s.seconds, 1.0);
    EXPECT_LT(s.seconds, 2.5);
    fs::remove_all(dir);
}

TEST_F(WindowsProgram, ThePlayersFileSoundPlaysACutRecordingAndRefusesAMissingFile) {
    if (const auto why = wine_is_silent([&] { return control_tone(); }))
        GTEST_SKIP() << *why;
    const fs::path dir = testkit::wine_prefix() / "drive_c" / "orthavel-clip";
    fs::create_directories(dir);
    // A recording cut short: its header tells of ten seconds, the file holds one.
    const fs::path cut = dir / "обрезана 李.wav";
    testkit::write_script_wav(cut, {{10.0, 660.0}});
    fs::resize_file(cut, 44 + 16000 * 2);
    testkit::RunResult r;
    const Sounding s = heard([&] { r = run({kProgram, "--player", testkit::windows_path(cut)}); });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("started: yes"), std::string::npos) << r.out;
    EXPECT_TRUE(testkit::same_tone(s.freq_hz, 660.0)) << s.freq_hz;
    EXPECT_NEAR(s.seconds, 1.0, 0.3);
    // A file that is not there is not started, and says so.
    const auto missing = run({kProgram, "--player", testkit::windows_path(dir / "нет.wav")});
    EXPECT_EQ(missing.status, 4) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("started: no"), std::string::npos) << missing.out;
    fs::remove_all(dir);
}

TEST_F(WindowsProgram, UninstallEntriesAreReadFromBothViewsOfTheRegistry) {
    const fs::path drive = testkit::wine_prefix() / "drive_c";
    struct Entry {
        const char* key;
        const char* view; // "" for the user's list
        const char* name;
        const char* location;
        bool payload;
    };
    const Entry entries[] = {
        {"HKCU", "", "Talvoria 0.2.0", "C:\\Программы 李\\Talvoria", true},
        {"HKLM", "/reg:64", "Talvoria", "C:\\Program Files\\Talvoria", false},
        {"HKLM", "/reg:32", "Талвория 0.1", "C:\\Program Files (x86)\\Talvoria", true},
    };
    std::vector<fs::path> made;
    int n = 0;
    for (const Entry& e : entries) {
        const std::string key = std::string(e.key) +
                                "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                "{ORTHAVEL-TEST-" +
                                std::to_string(++n) + "}";
        for (const auto& [value, data] :
             {std::pair{"DisplayName", e.name}, std::pair{"InstallLocation", e.location}}) {
            std::vector<std::string> argv = {"reg", "add", key, "/v", value, "/d", data, "/f"};
            if (*e.view)
                argv.push_back(e.view);
            const auto r = run(argv);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        std::string unix_dir = std::string(e.location).substr(3);
        for (char& c : unix_dir)
            if (c == '\\')
                c = '/';
        made.push_back(drive / unix_dir);
        fs::create_directories(made.back());
        if (e.payload)
            testkit::write_file(made.back() / "talvoria-payload.zip", "PK");
    }
    const auto r = run({kProgram, "--uninstall-entries", "talvoria-payload.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const Entry& e : entries)
        expected += std::string(e.name) + "\t" + e.location + "\t" +
                    (e.payload ? "found" : "missing") + "\r\n";
    // The user's entries first, then the machine's in its 64-bit and its 32-bit view.
    std::string ours;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Talvoria") != std::string::npos)
            ours += line + "\n";
    EXPECT_EQ(ours, expected) << r.out;
    for (const fs::path& dir : made)
        fs::remove_all(dir);
}

TEST_F(WindowsProgram, The32BitProgramRunsWhereWineHasA32BitSide) {
    if (!fs::exists(kProgram32))
        GTEST_SKIP() << "the 32-bit Windows test program was not built";
    const auto r = run({kProgram32, "--gtest_filter=Keystrokes.*:Places.*"});
    if (r.out.find("[==========]") == std::string::npos && !fs::exists("/usr/lib/wine/wine"))
        GTEST_SKIP() << "Wine here has no 32-bit side (Debian's wine32 is not installed): the "
                        "32-bit program is built but cannot run";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
}

} // namespace
} // namespace orthavel
