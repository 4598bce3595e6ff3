// Another process that holds a history database until it is let go (tools/hold_history_lock),
// and the longest time the event loop went without turning while a test waited.
#pragma once

#include "support/env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

namespace orthavel::testkit {

class HeldHistory {
public:
    enum class Mode { writers, everyone };

    HeldHistory(const std::filesystem::path& db, Mode mode = Mode::writers) {
        const std::filesystem::path marker = db.string() + ".held";
        std::filesystem::remove(marker);
        const std::string tool = std::string(ORTHAVEL_TEST_BIN_DIR) + "/hold_history_lock";
        const std::string how = mode == Mode::everyone ? "all" : "write";
        int fds[2];
        if (pipe(fds) != 0)
            return;
        _pid = fork();
        if (_pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            execl(tool.c_str(), tool.c_str(), db.c_str(), how.c_str(), marker.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        _input = fds[1];
        for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
            usleep(10000);
        held = std::filesystem::exists(marker) && read_file(marker) == "locked";
    }
    ~HeldHistory() {
        release();
        if (_pid > 0)
            waitpid(_pid, nullptr, 0);
    }
    HeldHistory(const HeldHistory&) = delete;
    HeldHistory& operator=(const HeldHistory&) = delete;

    // Lets go without waiting for the holder to end.
    void release() {
        if (_input >= 0)
            close(_input);
        _input = -1;
    }

    bool held = false;

private:
    pid_t _pid = -1;
    int _input = -1;
};

// The longest time the event loop went without turning while it lives: a 10 ms timer notes
// the gap between its ticks, so a call that holds up the thread it runs on shows as one gap.
class StallWatch {
public:
    StallWatch() {
        _since.start();
        _ticks.setInterval(10);
        QObject::connect(&_ticks, &QTimer::timeout,
                         [this] { _longest = std::max(_longest, _since.restart()); });
        _ticks.start();
    }
    qint64 longest_ms() const { return std::max(_longest, _since.elapsed()); }

private:
    QTimer _ticks;
    QElapsedTimer _since;
    qint64 _longest = 0;
};

} // namespace orthavel::testkit
