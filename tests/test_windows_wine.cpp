// The Windows halves of the units, cross-compiled with mingw-w64 (tests/windows), run under
// Wine on a display and in a prefix of the run's own: the program's own cases, and the steps
// whose result only shows outside it (bytes in a pipe, sound at the sound server, registry
// entries written by Wine's own tool).
#include "support/background.h"
#include "support/env.h"
#include "support/sound_server.h"
#include "support/wav.h"
#include "support/wine.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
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

    std::unique_ptr<testkit::Xvfb> _display;
};

TEST_F(WindowsProgram, TypingGoesIntoTheRememberedProgramsField) {
    expect_cases_pass("Typing.*:Focus.*:Keystrokes.*");
}

TEST_F(WindowsProgram, HotkeysAreRegisteredPressedAndRefused) {
    expect_cases_pass("Hotkeys.*");
}

TEST_F(WindowsProgram, PlacesFilesAndLibrariesFollowTheProfile) {
    expect_cases_pass("Places.*:Libraries.*:Taskbar.*");
}

TEST_F(WindowsProgram, ConsoleIsSwitchedToUtf8) {
    expect_cases_pass("Console.*");
}

TEST_F(WindowsProgram, ConsoleLinesReachARedirectedPipeAsUtf8) {
    const auto r = run({kProgram, "--pipe-lines"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Text mode ends the lines with CR LF; what is no UTF-8 becomes "?", byte by byte.
    EXPECT_EQ(r.out, "Привет, мир ✓ 你好\r\n?? broken\r\n");
    EXPECT_NE(r.err.find("ошибка\r\n"), std::string::npos) << r.err;
}

// The loudspeaker's sound while `what` runs, as 16-bit samples.
std::vector<std::int16_t> heard(const std::function<void()>& what) {
    const fs::path raw = testkit::make_temp_dir("heard") / "speaker.raw";
    testkit::Background recorder(
        {"sh", "-c",
         "exec parec --device=" + std::string(testkit::SoundServer::SPEAKER) +
             ".monitor --rate=16000 --channels=1 --format=s16le --raw > '" + raw.string() + "'"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    what();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.signal(SIGTERM);
    recorder.wait(std::chrono::seconds(10));
    const std::string bytes = testkit::read_file(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

struct Sounding {
    double seconds = 0; // how long it was loud
    double freq_hz = 0; // its pitch while loud, from the sign changes
};

Sounding measure(const std::vector<std::int16_t>& samples) {
    const std::size_t block = 800; // 50 ms
    // The pitch of each loud block, and their middle value: a block the sound only starts or
    // breaks off in (a busy machine's sound server drops a few) has fewer sign changes.
    std::vector<double> pitches;
    for (std::size_t b = 0; b + block <= samples.size(); b += block) {
        double energy = 0;
        for (std::size_t i = b; i < b + block; ++i)
            energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / block) < 1000)
            continue;
        std::size_t crossings = 0;
        for (std::size_t i = b + 1; i < b + block; ++i)
            crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        pitches.push_back(crossings / 2.0 / 0.05);
    }
    const double seconds = pitches.size() * 0.05;
    if (pitches.empty())
        return {seconds, 0};
    std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
    return {seconds, pitches[pitches.size() / 2]};
}

TEST_F(WindowsProgram, StartAndEndSoundsPlayTheirOwnSystemSound) {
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
        const auto samples = heard([&] {
            r = run({kProgram, "--sound", c.which, testkit::windows_path(start),
                     testkit::windows_path(end)});
        });
        ASSERT_GT(samples.size(), 16000u) << "the loudspeaker could not be recorded";
        const Sounding s = measure(samples);
        ASSERT_EQ(r.status, 0) << r.err;
        // Said with the stream's usual six digits, not every digit of the double.
        std::ostringstream seconds;
        seconds << s.seconds;
        if (s.seconds < 0.5)
            GTEST_SKIP() << "Wine's sound did not reach the private sound server here (heard "
                         << seconds.str() << " s)";
        EXPECT_NEAR(s.freq_hz, c.freq_hz, c.freq_hz * 0.1);
    }
    fs::remove_all(dir);
}

TEST_F(WindowsProgram, ThePlayersFileSoundPlaysAndFallsSilent) {
    const fs::path dir = testkit::wine_prefix() / "drive_c" / "orthavel-clip";
    const fs::path wav = dir / "запись 李.wav";
    fs::create_directories(dir);
    testkit::write_script_wav(wav, {{10.0, 660.0}});
    testkit::RunResult r;
    const Sounding s = measure(heard([&] {
        r = run({kProgram, "--player", testkit::windows_path(wav)});
    }));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("started: yes"), std::string::npos) << r.out;
    if (s.seconds < 0.5)
        GTEST_SKIP() << "Wine's sound did not reach the private sound server here";
    EXPECT_NEAR(s.freq_hz, 660.0, 66.0);
    // Silenced after 1.5 s of a 10 s clip, while the program stays 3 s longer.
    EXPECT_GT(s.seconds, 0.5);
    EXPECT_LT(s.seconds, 3.5);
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
