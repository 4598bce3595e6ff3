#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/apart_platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orthavel::apart {

std::optional<std::string> run(const std::function<std::string()>& work,
                               std::chrono::milliseconds limit) {
    if (!work)
        return std::nullopt;
    return platform::run(work, limit);
}

#ifndef _WIN32
// A fork: the copy runs the work with this process's memory and libraries, writes a mark
// and the result to a pipe and ends without running any of this process's exit handlers.
std::optional<std::string> platform::run(const std::function<std::string()>& work,
                                         std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        char mark = 'x';
        try {
            out = work();
            mark = 'r';
        } catch (...) {
        }
        const auto put = [&](const char* data, std::size_t size) {
            while (size > 0) {
                const ssize_t n = ::write(pipe_fds[1], data, size);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        };
        put(&mark, 1);
        put(out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[65536];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty() || got[0] != 'r')
        return std::nullopt;
    return got.substr(1);
}
#endif

} // namespace orthavel::apart
