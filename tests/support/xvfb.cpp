/*
 * Starts Xvfb as a child process and learns its display number through a pipe, then ends and reaps
 * it in the destructor. The constructor returns only after a number has arrived, so display() can
 * be used at once.
 */
#include "support/xvfb.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orthavel::testkit {

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs; the child clears it on the write end
    // alone, which Xvfb has to inherit.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Xvfb: no pipe");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("Xvfb: fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // -displayfd lets the server pick a free number, so parallel runs never collide.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    _pid = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        // With the parent's write end closed, a server that dies early gives end of file here
        // instead of a full ten-second wait.
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    // No destructor runs for a constructor that throws, so the child must be killed and reaped
    // here.
    if (number.empty()) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    _display = ":" + number;
}

Xvfb::~Xvfb() {
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGTERM);
    // Up to 100 tries 20 ms apart give the server about two seconds to end before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(_pid, nullptr, WNOHANG) == _pid)
            return;
        ::usleep(20000);
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
}

} // namespace orthavel::testkit
