// Times window starts by the X server: from the start of the process to the first drawing the
// server receives on a window the process mapped (its damage reports), for two commands in
// turn, each start preceded by a preparing shell command outside the time. Each process ends
// by itself once its first frame is drawn (ORTHAVEL_BENCH_FIRST_FRAME, bench_bare_window) and is
// waited for before the next start.
//   bench_first_frame RUNS WARMUPS 'PREPARE' OURS... -- LIMIT...
// Standard output: "ours,SECONDS" and "limit,SECONDS", one line a run (the bench's times file);
// standard error, last: "starts N drawn D unseen U", where a start that ended without drawing
// on its window, or whose window was mapped before the watch began, has no time.
#include "support/frame_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using orthavel::testkit::FrameWatch;
using Clock = FrameWatch::Clock;

struct Count {
    int starts = 0;
    int drawn = 0;
    int unseen = 0;
};

// One start: the seconds to the first drawing on a window it mapped, or none.
std::optional<double> start(const std::vector<char*>& argv, const char* prepare, Count& count) {
    if (std::system(prepare) != 0)
        throw std::runtime_error(std::string("the preparing command failed: ") + prepare);
    FrameWatch watch;
    const std::size_t before = watch.windows().size();
    const auto started = Clock::now();
    // What the command prints is no part of the measure, as with hyperfine.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
    ++count.starts;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto limit = started + std::chrono::seconds(60);
    for (;;) {
        pollfd fds[2] = {{watch.descriptor(), POLLIN, 0}, {ended, POLLIN, 0}};
        ::poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? 1000 : 1);
        watch.pump(std::chrono::milliseconds(0));
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (Clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "bench_first_frame: %s did not end within 60 s\n", argv[0]);
            break;
        }
    }
    if (ended >= 0)
        ::close(ended);
    watch.settle();
    std::optional<Clock::time_point> first;
    bool unseen = false;
    for (std::size_t i = before; i < watch.windows().size(); ++i) {
        const FrameWatch::Window& window = watch.windows()[i];
        if (!window.mapped)
            continue;
        unseen = unseen || !window.seen;
        if (window.seen && window.drawn && (!first || window.drawn_at < *first))
            first = window.drawn_at;
    }
    if (unseen) {
        ++count.unseen;
        return std::nullopt;
    }
    if (!first)
        return std::nullopt;
    ++count.drawn;
    return std::chrono::duration<double>(*first - started).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const int runs = std::atoi(argv[1]);
    const int warmups = std::atoi(argv[2]);
    const char* prepare = argv[3];
    std::vector<char*> sides[2];
    int side = 0;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && side == 0) {
            side = 1;
            continue;
        }
        sides[side].push_back(argv[i]);
    }
    if (sides[0].empty() || sides[1].empty())
        return 2;
    for (std::vector<char*>& command : sides)
        command.push_back(nullptr);
    const char* const names[2] = {"ours", "limit"};
    try {
        Count warm;
        for (int i = 0; i < warmups; ++i)
            for (const std::vector<char*>& command : sides)
                start(command, prepare, warm);
        Count count;
        // Ours and the limit take turns, so that a machine that changes speed moves both alike.
        for (int i = 0; i < runs; ++i)
            for (int s = 0; s < 2; ++s)
                if (const std::optional<double> seconds = start(sides[s], prepare, count))
                    std::printf("%s,%.6f\n", names[s], *seconds);
        std::fflush(stdout);
        std::fprintf(stderr, "starts %d drawn %d unseen %d\n", count.starts, count.drawn,
                     count.unseen);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_first_frame: %s\n", e.what());
        return 1;
    }
}
