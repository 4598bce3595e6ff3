// Work in a short-lived process of the program: a process started anew with exec (never a copy
// of this one), whose result comes back whole; every way it can fail is said once on the
// console and leaves the caller to do the work itself. The jobs are the test tool apart_jobs's,
// named in the program's place; the program's own two jobs are tested with their units.
#include "orthavel/core/platform/apart.h"
#include "support/console_capture.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <locale.h>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

const std::string JOBS = ORTHAVEL_TEST_BIN_DIR "/apart_jobs";

class Apart : public ::testing::Test {
protected:
    void SetUp() override { apart::_set_program_for_tests(JOBS); }
    void TearDown() override { apart::_set_program_for_tests({}); }
};

// How many lines a text holds.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST_F(Apart, TheResultComesBackWholeFromAnotherProcess) {
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    const auto got = apart::run("big", {}, 20s);
    ASSERT_TRUE(got);
    const std::size_t bar = got->find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_NE(got->substr(0, bar), std::to_string(::getpid()));
    EXPECT_TRUE(got->substr(bar + 1) == big) << "the result came back changed";
    EXPECT_EQ(apart::run("empty", {}, 20s), std::string());
}

// The program itself, started with exec and the job's words, holding nothing of this process:
// not even a descriptor this process opened without closing it at exec.
TEST_F(Apart, TheJobRunsInTheProgramStartedAnewNotInACopy) {
    const int kept = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(kept, 0);
    const auto got = apart::run("self", {}, 20s);
    ::close(kept);
    ASSERT_TRUE(got);
    std::istringstream in(*got);
    std::string exe, cmdline, descriptors;
    std::getline(in, exe);
    std::getline(in, cmdline);
    std::getline(in, descriptors);
    EXPECT_EQ(fs::path(exe), fs::canonical(JOBS));
    EXPECT_EQ(cmdline, JOBS + " --apart self ");
    EXPECT_EQ(descriptors, "0 1 2");
}

// What the process loads stays in it.
TEST_F(Apart, LibrariesLoadedApartNeverReachThisProcess) {
    ASSERT_FALSE(mapped("libzip.so")) << "the test needs a library it has not loaded";
    EXPECT_EQ(apart::run("libzip", {}, 20s), std::string("loaded"));
    EXPECT_FALSE(mapped("libzip.so"));
}

// A copy of a process whose other threads are inside the loader or hold the locale's lock
// inherits the lock held, and a job that takes it again waits without end or trips the loader.
// A process started anew has no such lock: every job answers.
TEST_F(Apart, AJobStartedWhileOtherThreadsLoadLibrariesAndLocalesAnswers) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        while (!stop)
            if (void* lib = ::dlopen("libzip.so.4", RTLD_NOW))
                ::dlclose(lib);
    });
    busy.emplace_back([&] {
        while (!stop)
            if (const locale_t c = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr))
                ::freelocale(c);
    });
    testkit::ConsoleCapture console;
    int answered = 0;
    constexpr int JOBS_RUN = 40;
    for (int i = 0; i < JOBS_RUN; ++i)
        if (apart::run("locale-and-loader", {}, 10s) == std::string("ok"))
            ++answered;
    stop = true;
    for (std::thread& t : busy)
        t.join();
    EXPECT_EQ(answered, JOBS_RUN) << console.err();
    EXPECT_EQ(console.err(), "");
}

TEST_F(Apart, EveryFailureIsNoValueSaidOnceWithItsReason) {
    const fs::path pid_file = testkit::home() / "sleeper.pid";
    const struct {
        std::string job;
        std::vector<std::string> words;
        std::string said;
    } cases[] = {
        {"throw", {}, "процесс завершился с кодом 1 (нет ответа)"},
        {"abort", {}, "процесс завершён сигналом 6 (about to abort)"},
        {"exit3", {}, "процесс завершился с кодом 3"},
        {"noise", {}, "процесс завершился с кодом 4 (the last words)"},
        {"unknown", {}, "процесс завершился с кодом 2 (no such job: unknown)"},
        {"sleep", {pid_file.string()}, "нет ответа за 300 мс"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        testkit::ConsoleCapture console;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(apart::run(c.job, c.words, 300ms));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the late one was waited for";
        EXPECT_EQ(console.err(), "[отдельный процесс] задача «" + c.job + "» не выполнена: " +
                                     c.said + "; она выполняется в этом процессе\n");
        EXPECT_EQ(lines(console.err()), 1u);
        EXPECT_EQ(console.out(), "");
    }
    // The late one was ended, not left behind.
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the late process outlived its wait";

    testkit::ConsoleCapture console;
    apart::_set_program_for_tests(testkit::home() / "no-such-program");
    EXPECT_FALSE(apart::run("empty", {}, 20s));
    EXPECT_NE(console.err().find("задача «empty» не выполнена: "), std::string::npos)
        << console.err();
    EXPECT_NE(console.err().find("no-such-program не запущена: No such file or directory"),
              std::string::npos)
        << console.err();
    EXPECT_EQ(lines(console.err()), 1u);
}

// Without a test's choice the program beside the test programs serves; a job it does not know
// is refused with status 2, and a job it knows answers.
TEST(ApartProgram, TheProgramBesideServesItsOwnJobsOnly) {
    EXPECT_EQ(apart::program(), fs::path(testkit::program()));
    testkit::ConsoleCapture console;
    EXPECT_FALSE(apart::run("no-such-job", {}, 20s));
    EXPECT_NE(console.err().find("процесс завершился с кодом 2 (Неизвестная задача: no-such-job)"),
              std::string::npos)
        << console.err();
}
