/*
 * Drives the console layer through files put in place of descriptors 1 and 2, through swapped
 * stream buffers, and through sinks that record what they are given. Text enters by printf,
 * std::cout and std::cerr, Qt messages or the console's own write and line calls, and the tests
 * compare the exact bytes that come out. Output sent to a redirected descriptor is read back after
 * the Redirect scope closes, because its destructor flushes. Descriptors, buffers and sinks are
 * process-wide state, so they are put back before a test ends.
 */
#include "orthavel/core/platform/console.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Points a standard descriptor at a file (or closes it) for the scope.
class Redirect {
public:
    // The duplicate in _saved is taken before fd is touched, since it is the sole way back to the
    // old target. Flushing first sends text that is already buffered to that old target instead of
    // into the new file.
    Redirect(int fd, const fs::path* file) : _fd(fd), _saved(dup(fd)) {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        if (file) {
            const int f = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // After dup2, fd itself refers to the file, so the extra descriptor f can be closed
            // without ending the redirection.
            dup2(f, fd);
            close(f);
        } else {
            close(fd);
        }
    }
    ~Redirect() {
        // Flushes while the descriptor still points at the file; after the dup2 below, leftover
        // buffered text would land in the restored target and be missing from the file.
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        dup2(_saved, _fd);
        close(_saved);
    }

private:
    int _fd;
    int _saved;
};

} // namespace

TEST(Console, RussianReachesBothStreamsAsUtf8WhateverTheLocale) {
    const fs::path dir = testkit::make_temp_dir("console");
    const fs::path out = dir / "out", err = dir / "err";
    testkit::ScopedEnv lc("LC_ALL", "C");
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // setlocale call, and the name is needed to restore the locale at the end.
    const std::string old_locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    {
        Redirect o(1, &out), e(2, &err);
        // Called twice to show that repeating the setup neither doubles the output nor encodes it
        // a second time.
        console::setup_console();
        console::setup_console();
        std::printf("Сохранено: %s\n", "файл.txt");
        std::cout << "ёжик" << std::endl;
        std::fprintf(stderr, "Ошибка\n");
        std::cerr << "ещё" << std::endl;
    }
    std::setlocale(LC_ALL, old_locale.c_str());
    // Matching the whole file also fixes the order of the printf text and the std::cout text that
    // share descriptor 1.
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

TEST(Console, StandardStreamsWriteUtf8WithReplacement) {
    std::ostringstream out, err;
    // rdbuf(new) returns the previous buffer, so one initializer both installs the string buffer
    // and remembers the old one. The guards are declared after out and err and so are destroyed
    // first, which detaches the streams before those buffers die.
    struct Keep {
        std::ostream& stream;
        std::streambuf* old;
        ~Keep() { stream.rdbuf(old); }
    } keep_out{std::cout, std::cout.rdbuf(out.rdbuf())},
        keep_err{std::cerr, std::cerr.rdbuf(err.rdbuf())};
    console::setup_console();
    console::setup_console();
    // The byte ff cannot occur in UTF-8, so it becomes a single question mark and the text around
    // it survives.
    std::cout << "файл\xff.wav ";
    // A character cut between two writes arrives whole; one that a flush cuts does not.
    std::cout << "\xd0"
              << "\x96 ";
    std::cout << "\xe2\x82" << std::flush;
    std::cout << "\xac";
    console::line(console::Stream::out, " x\xfe");
    // c0 80 is an overlong encoding, which UTF-8 forbids, and each of its two bytes is replaced
    // separately.
    std::cerr << "ошибка \xc0\x80" << std::endl;
    EXPECT_EQ(out.str(), "файл?.wav Ж ??? x?\n");
    EXPECT_EQ(err.str(), "ошибка ??\n");
}

// ---- The sink ---------------------------------------------------------------------------

namespace {

// Every call a sink receives, and whether two ever overlapped.
class RecordingSink : public console::Sink {
public:
    // exchange returns the earlier value, so true means another call is still inside. That test
    // stands outside the mutex, which would otherwise serialize the callers and hide the overlap;
    // the mutex just keeps the vector intact if calls do collide.
    void write(console::Stream stream, std::string_view text) override {
        if (_inside.exchange(true))
            overlapped = true;
        {
            const std::lock_guard guard(_mutex);
            calls.emplace_back(stream == console::Stream::out ? "out:" : "err:");
            calls.back().append(text);
        }
        _inside = false;
    }
    std::vector<std::string> calls;
    std::atomic<bool> overlapped{false};

private:
    std::atomic<bool> _inside{false};
    std::mutex _mutex;
};

// A stream buffer that keeps what it gets and counts the flushes.
class CountingBuf : public std::stringbuf {
public:
    int flushes = 0;

protected:
    // std::ostream reaches this through pubsync when it flushes, which makes the counter a record
    // of flush requests.
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

} // namespace

TEST(ConsoleSink, ScopedSinksNestAndPutTheOneBeforeBack) {
    RecordingSink first, second;
    {
        const console::ScopedSink a(first);
        console::write(console::Stream::out, "a");
        {
            const console::ScopedSink b(second);
            console::line(console::Stream::err, "b");
            // An empty write is still passed on, which shows up as the bare "out:" entry in the
            // second sink.
            console::write(console::Stream::out, "");
        }
        // line adds one newline and hands over text and newline in a single call; the newline
        // inside the text does not split it.
        console::line(console::Stream::out, "c\nd");
    }
    EXPECT_EQ(first.calls, (std::vector<std::string>{"out:a", "out:c\nd\n"}));
    EXPECT_EQ(second.calls, (std::vector<std::string>{"err:b\n", "out:"}));

    // Back to the standard streams.
    CountingBuf out;
    std::streambuf* old = std::cout.rdbuf(&out);
    console::line(console::Stream::out, "e");
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), "e\n");
}

TEST(ConsoleSink, StandardStreamsGetEachWriteFlushedAndInOrderWithTheirOwn) {
    CountingBuf out, err;
    std::streambuf* old_out = std::cout.rdbuf(&out);
    std::streambuf* old_err = std::cerr.rdbuf(&err);
    std::cout << "команда ";
    console::write(console::Stream::out, "\r  42%");
    // The counts are sampled right after each call. The plain std::cout text before them asks for
    // no flush, so exactly one flush belongs to write and the second to line.
    const int after_write = out.flushes;
    console::line(console::Stream::out, " ядро");
    const int after_line = out.flushes;
    std::cout << "команда\n";
    console::line(console::Stream::err, "ошибка");
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    EXPECT_EQ(out.str(), "команда \r  42% ядро\nкоманда\n");
    EXPECT_EQ(err.str(), "ошибка\n");
    EXPECT_EQ(after_write, 1);
    EXPECT_EQ(after_line, 2);
    // std::cerr normally flushes after each output operation by itself, so a lower bound is
    // checked, not an exact count.
    EXPECT_GE(err.flushes, 1);
}

// stdio normally buffers fully when stdout is a file, so the numbered lines stay in sequence just
// when text pending from one route goes out before another route writes.
TEST(ConsoleSink, LinesKeepTheirPlaceAmongStdioAndStreamWritesOnTheDescriptors) {
    const fs::path dir = testkit::make_temp_dir("console");
    const fs::path out = dir / "out", err = dir / "err";
    {
        Redirect o(1, &out), e(2, &err);
        std::printf("1 stdio\n");
        std::cout << "2 stream\n";
        console::line(console::Stream::out, "3 ядро");
        std::printf("4 stdio\n");
        console::write(console::Stream::out, "5 ");
        std::cout << "stream" << std::endl;
        std::fprintf(stderr, "e1\n");
        console::line(console::Stream::err, "e2");
        std::cerr << "e3\n";
    }
    EXPECT_EQ(testkit::read_file(out), "1 stdio\n2 stream\n3 ядро\n4 stdio\n5 stream\n");
    EXPECT_EQ(testkit::read_file(err), "e1\ne2\ne3\n");
}

TEST(ConsoleSink, LinesFromManyThreadsArriveWholeAndOneAtATime) {
    RecordingSink sink;
    const console::ScopedSink scope(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                console::line(console::Stream::out,
                              "поток " + std::to_string(t) + " строка " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(sink.overlapped);
    ASSERT_EQ(sink.calls.size(), 2000u);
    // Threads may interleave freely, but the lines of one thread must stay in order, so the next
    // expected row is tracked per thread.
    std::vector<int> next(4, 0);
    for (const std::string& call : sink.calls) {
        // The prefix length is counted in bytes, as the Cyrillic letters take two each; the
        // character after it is the thread's single digit.
        const int t = call[std::string("out:поток ").size()] - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << call;
        EXPECT_EQ(call,
                  "out:поток " + std::to_string(t) + " строка " + std::to_string(next[t]++) + "\n");
    }
}

TEST(Console, HiddenSubprocessOptionsAreEmptyAndFreshOnLinux) {
    auto first = console::hidden_subprocess_kwargs();
    EXPECT_TRUE(first.empty());
    // Changing the first result must not show in the next call, which proves that callers do not
    // share one map.
    first["creationflags"] = 1;
    EXPECT_TRUE(console::hidden_subprocess_kwargs().empty());
}

TEST(Console, ChildProcessStartsWithTheOptions) {
    for (const auto& options : {console::hidden_subprocess_kwargs(),
                                console::SubprocessOptions{{"creationflags", 0x08000000UL}}}) {
        QProcess process;
        console::apply_subprocess_options(process, options);
        process.start("/bin/sh", {"-c", "printf 'ребёнок'"});
        // -1 waits without a time limit, so a slow machine cannot fail the test by timeout.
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
        // This notice is dropped, while the next warning with the same "QStandardPaths:" prefix is
        // kept, so filtering by the prefix alone would lose a real problem.
        qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'");
        qWarning(
            "QStandardPaths: wrong permissions on runtime directory /run/x, 0755 instead of 0700");
        qCritical("Cannot open the audio device");
        // A null handler gives Qt its default one back while the sink is still in scope, so later
        // messages do not go through the console.
        qInstallMessageHandler(nullptr);
    }
    EXPECT_EQ(sink.out, "");
    EXPECT_EQ(sink.err, "QStandardPaths: wrong permissions on runtime directory /run/x, 0755 "
                        "instead of 0700\nCannot open the audio device\n");
}
