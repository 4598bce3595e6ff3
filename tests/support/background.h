// A program running beside the test: its output collected in files, so that the test can
// signal it while it runs and wait for its end with a limit. Whatever still runs when the
// object goes is killed and reaped.
#pragma once

#include "support/env.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::testkit {

class Background {
public:
    // Starts argv[0] with standard input closed and the environment changed by `env` ("NAME=VALUE"
    // sets, a bare "NAME" unsets), as run() does.
    explicit Background(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return _pid; }
    void signal(int sig) const;
    // Waits up to `limit` for the end: the exit status (128 + the signal for a program a signal
    // ended) and what it wrote; none while it still runs.
    std::optional<RunResult> wait(std::chrono::milliseconds limit);
    // What it wrote to standard output so far.
    std::string out_so_far() const;

private:
    pid_t _pid = -1;
    std::optional<RunResult> _result;
    std::filesystem::path _out, _err;
};

// The argument words that run a program as the unprivileged account "nobody" (the tests run
// as the superuser, whom file permissions do not bind).
std::vector<std::string> as_nobody(std::vector<std::string> argv);

} // namespace orthavel::testkit
