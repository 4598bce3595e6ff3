// The built program on a machine with one processor, and on one with two (taskset): a take
// starts, shows its clock and is saved at Stop or at SIGTERM, and with another program holding
// the history the window goes on answering while the history opens. Whether the window
// answers is asked from outside, as a desktop asks it: pings to its X window, sent back by its
// event loop (tools/ping_window). A private display, session bus and sound server; the window
// is driven with the mouse and the keyboard and read through accessibility, in Russian.
#include "orthavel/core/history/storage.h"
#include "support/held_history.h"
#include "support/program_window.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

struct Processors {
    const char* list; // for taskset -c
    const char* name;
};

void PrintTo(const Processors& cpus, std::ostream* out) {
    *out << cpus.name;
}

// Pings a window from outside until `finish` closes the pinger's input.
struct Pinger {
    QProcess process;

    bool start(const std::string& window) {
        process.start(QString::fromUtf8(ORTHAVEL_TEST_BIN_DIR "/ping_window"),
                      {QString::fromStdString(window)});
        if (!process.waitForStarted(10000))
            return false;
        // The first answer: the window answers before the case begins.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(30000))
                return false;
        return process.readLine().trimmed() == "answering";
    }
    // The longest wait for an answer, in ms; none when the pinger said nothing.
    std::optional<long long> finish() {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            return std::nullopt;
        long long longest = 0;
        long answered = 0;
        const std::string last = process.readAllStandardOutput().toStdString();
        if (std::sscanf(last.c_str(), "longest %lld answered %ld", &longest, &answered) != 2)
            return std::nullopt;
        return longest;
    }
};

class FewProcessors : public ::testing::TestWithParam<Processors> {
protected:
    // The program, on the processors of the case only.
    void start() { app.start({QStringLiteral("taskset"), QStringLiteral("-c"), GetParam().list}); }

    testkit::ProgramWindow app;
};

} // namespace

TEST_P(FewProcessors, ATakeShowsItsClockAndStopSavesItsText) {
    start();
    app.take_with_words();
    app.stop_the_take();
    EXPECT_FALSE(app.saved_text().empty()) << "the take's text was never saved";
    app.end_with_sigterm();
}

TEST_P(FewProcessors, SigtermDuringATakeEndsItWithStatusZeroAndItsTextSaved) {
    start();
    app.take_with_words();
    app.end_with_sigterm();
    EXPECT_FALSE(app.saved_text(1s).empty()) << "the take's text was not saved";
}

// The history window's reads wait for the other program, the window does not: the loop answers
// every ping within a bound that a wait for the database (seconds) overruns many times.
TEST_P(FewProcessors, TheWindowAnswersWhileTheHistoryHeldElsewhereOpensDuringATake) {
    // A history of the program's own, then held by another program against every reader and
    // writer.
    const fs::path db = testkit::ProgramWindow::data() / "history.db";
    storage::Storage(db).list();
    start();
    app.record_button();
    // Opened once before: the media engine the history window builds, and with it the sound
    // system's plugin registry of a new home, are made once per process, held or not.
    ASSERT_TRUE(app.open_history());
    app.close_history();
    testkit::HeldHistory held(db, testkit::HeldHistory::Mode::everyone);
    ASSERT_TRUE(held.held) << "the other program never held the history";
    app.take_with_words();
    const std::string main_window = app.desktop.window_id(app.ru.t("app.title"));
    ASSERT_FALSE(main_window.empty());
    Pinger pinger;
    ASSERT_TRUE(pinger.start(main_window)) << "the window never answered a ping";

    const bool opened = app.open_history();
    EXPECT_TRUE(opened) << "the history window did not open while the history was held";
    // The history window's reads are still waiting for the database meanwhile.
    std::this_thread::sleep_for(3s);
    const std::optional<long long> longest = pinger.finish();
    ASSERT_TRUE(longest) << "the pinger gave no measure";
    std::printf("longest wait for an answer on %s: %lld ms\n", GetParam().name, *longest);
    EXPECT_LT(*longest, 1000) << "the window stopped answering";
    if (opened) {
        EXPECT_TRUE(app.desktop.screenshot(
            app.ru.t("history.title"),
            fs::path(ORTHAVEL_TEST_BIN_DIR) /
                ("few-cpus-history-held-" + std::string(GetParam().name) + "-ru.png")));
        app.close_history();
    }

    held.release();
    app.stop_the_take();
    EXPECT_FALSE(app.saved_text().empty()) << "the take's text was never saved";
    app.end_with_sigterm();
}

INSTANTIATE_TEST_SUITE_P(Cpus, FewProcessors,
                         ::testing::Values(Processors{"0", "OneProcessor"},
                                           Processors{"0,1", "TwoProcessors"}),
                         [](const ::testing::TestParamInfo<Processors>& info) {
                             return std::string(info.param.name);
                         });
