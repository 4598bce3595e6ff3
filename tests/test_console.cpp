/*
 * Checks console output by swapping the process's real descriptors 1 and 2 for files and reading
 * those files back once the swap is undone. Reading must wait for the end of the inner scope,
 * because the destructors flush what is still buffered. The Qt message test works a level higher:
 * a sink collects the text in memory, and the handler is taken out before the sink goes. Locale,
 * descriptors and message handler belong to the whole process, so a test that changes one puts it
 * back.
 */
#include "orthavel/core/console.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Points a standard descriptor at a file (or closes it) for the scope.
class Redirect {
public:
    Redirect(int fd, const fs::path* file) : _fd(fd), _saved(dup(fd)) {
        // Text buffered so far belongs to the old target; without the flush it would land in the
        // file.
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        if (file) {
            const int f = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(f, fd);
            // After dup2 the standard number refers to the file by itself, so the extra descriptor
            // can go.
            close(f);
        } else {
            close(fd);
        }
    }
    ~Redirect() {
        // Flush before the descriptor is switched back, or the captured text would go to the
        // original stream and be absent from the file.
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        dup2(_saved, _fd);
        close(_saved);
    }

private:
    int _fd;
    // Duplicate of the descriptor as it was, kept open so that the destructor can restore it.
    int _saved;
};

} // namespace

TEST(Console, RussianReachesBothStreamsAsUtf8WhateverTheLocale) {
    const fs::path dir = testkit::make_temp_dir("console");
    const fs::path out = dir / "out", err = dir / "err";
    testkit::ScopedEnv lc("LC_ALL", "C");
    // Copied into a string because a later setlocale call may overwrite the buffer it returns.
    const std::string old_locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    {
        Redirect o(1, &out), e(2, &err);
        console::setup_console();
        // A second setup must change nothing: the texts below are still expected once.
        console::setup_console();
        std::printf("Сохранено: %s\n", "файл.txt");
        std::cout << "ёжик" << std::endl;
        std::fprintf(stderr, "Ошибка\n");
        std::cerr << "ещё" << std::endl;
    }
    std::setlocale(LC_ALL, old_locale.c_str());
    // printf and std::cout share descriptor 1, so this also checks that their texts keep the order
    // of writing.
    EXPECT_EQ(testkit::read_file(out), "Сохранено: файл.txt\nёжик\n");
    EXPECT_EQ(testkit::read_file(err), "Ошибка\nещё\n");
}

TEST(Console, WithoutStandardOutputStandardErrorStillWorks) {
    const fs::path err = testkit::make_temp_dir("console") / "err";
    {
        Redirect o(1, nullptr), e(2, &err);
        console::setup_console();
        std::fprintf(stderr, "только ошибки\n");
    }
    EXPECT_EQ(testkit::read_file(err), "только ошибки\n");
    {
        Redirect o(1, nullptr), e(2, nullptr);
        console::setup_console();
    }
    SUCCEED() << "no stream at all is no error";
}

TEST(Console, HiddenSubprocessOptionsAreEmptyAndFreshOnLinux) {
    auto first = console::hidden_subprocess_kwargs();
    EXPECT_TRUE(first.empty());
    // A change to one result must not show in the next one.
    first["creationflags"] = 1;
    EXPECT_TRUE(console::hidden_subprocess_kwargs().empty());
}

TEST(Console, ChildProcessStartsWithTheOptions) {
    // The second set carries a flag value, and the child must start and print just the same.
    for (const auto& options : {console::hidden_subprocess_kwargs(),
                                console::SubprocessOptions{{"creationflags", 0x08000000UL}}}) {
        QProcess process;
        console::apply_subprocess_options(process, options);
        process.start("/bin/sh", {"-c", "printf 'ребёнок'"});
        ASSERT_TRUE(process.waitForFinished(-1));
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_EQ(process.readAllStandardOutput().toStdString(), "ребёнок");
    }
}

namespace {

// Keeps what reaches the sink, stream by stream.
class Collect final : public console::Sink {
public:
    void write(console::Stream stream, std::string_view text) override {
        (stream == console::Stream::out ? out : err) += text;
    }
    std::string out, err;
};

} // namespace

TEST(Console, QtMessagesKeepRealProblemsOnlyAndAsWholeLines) {
    Collect sink;
    {
        const console::ScopedSink scope(sink);
        console::install_qt_message_handler();
        qDebug("a note for developers");
        qInfo("starting up");
        // Dropped although it is a warning, while the next one from QStandardPaths passes: the
        // category prefix alone does not decide.
        qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'");
        qWarning(
            "QStandardPaths: wrong permissions on runtime directory /run/x, 0755 instead of 0700");
        qCritical("Cannot open the audio device");
        // A null handler brings back Qt's default one, before the sink leaves its scope.
        qInstallMessageHandler(nullptr);
    }
    EXPECT_EQ(sink.out, "");
    EXPECT_EQ(sink.err, "QStandardPaths: wrong permissions on runtime directory /run/x, 0755 "
                        "instead of 0700\nCannot open the audio device\n");
}
